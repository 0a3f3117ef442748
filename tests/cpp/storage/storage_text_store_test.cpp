/*
 * Tests the text store, which maps pack ids to UTF-8 texts in memory, loaded from an append-only
 * file of records (an 8-byte id, a 4-byte length, then the text bytes). Puts append a batch and
 * sync it before the map changes; remove touches only memory; reload rebuilds the map from the
 * file. The fixture opens stores through a fault-injecting file system, so single stat, open,
 * read, write or sync calls can be made to fail, and it checks the file's bytes through the real
 * file system. Other tests cover torn tails, invalid UTF-8, directory sync on creation, a power
 * cut and lock-free reads.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "core/fs.h"
#include "fault_injecting_file_system.h"
#include "file_support.h"
#include "power_loss_file_system.h"
#include "storage/cut_note.h"
#include "storage/text_store.h"
#include "wait_support.h"

using namespace cdw_storage;
namespace cfs = cdw_core::fs;

namespace {

// Builds the expected on-disk bytes by copying the id and length in host byte order; for example
// `record(5, "ab")` is 8 + 4 + 2 = 14 bytes.
std::vector<uint8_t> record(uint64_t id, std::string_view text) {
  std::vector<uint8_t> out(12 + text.size());
  std::memcpy(out.data(), &id, 8);
  const auto len = static_cast<uint32_t>(text.size());
  std::memcpy(out.data() + 8, &len, 4);
  std::memcpy(out.data() + 12, text.data(), text.size());
  return out;
}

std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

class TextStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = scratch_.path();
    path_ = cfs::join(dir_, TEXT_STORE_FILE);
  }
  // On a failed open the expectation is flagged and a null store is returned, so a later
  // dereference stops that test rather than hiding the error.
  std::shared_ptr<TextStore> open() {
    auto store = TextStore::open(dir_, disk_);
    EXPECT_TRUE(store.has_value()) << store.error().message();
    return store ? *store : nullptr;
  }
  void write_file(const std::vector<uint8_t>& bytes) const { cdw_test::write_bytes(path_, bytes); }
  std::vector<uint8_t> file_bytes() const { return *cfs::real_file_system().read_file(path_); }
  static void put(TextStore& store, std::initializer_list<TextEntry> entries) {
    auto r = store.put_batch(std::vector<TextEntry>(entries));
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }

  cdw_test::TempDir scratch_{"text"};
  cdw_test::FaultInjectingFileSystem disk_;
  std::string dir_;
  std::string path_;
};

TEST_F(TextStoreTest, FirstPutCreatesTheFileWithExactRecords) {
  auto store = open();
  EXPECT_EQ(store->get(5), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(path_)) << "opening must not create the file";

  // The third id is above 32 bits, so all 8 bytes of the id field are compared, and the two-byte
  // text checks that the length counts bytes, not characters.
  put(*store, {{5, "ab"}, {7, ""}, {1ull << 40, "\xC3\xA9"}});
  EXPECT_EQ(file_bytes(), concat({record(5, "ab"), record(7, ""), record(1ull << 40, "\xC3\xA9")}));
  EXPECT_EQ(store->get(5), "ab");
  EXPECT_EQ(store->get(7), "") << "an empty text is a text, not a missing one";
  EXPECT_EQ(store->get(1ull << 40), "\xC3\xA9");

  ASSERT_TRUE(store->put_batch({}).has_value());
  // The three records above are 14, 12 and 14 bytes, so 40 in all; any write from the empty batch
  // would change that.
  EXPECT_EQ(file_bytes().size(), 14u + 12u + 14u) << "an empty batch writes nothing";
}

TEST_F(TextStoreTest, LaterTextForAPackWinsInMemoryAndAfterReload) {
  auto store = open();
  // Within one batch the later entry for an id wins, and a record appended later wins again, both
  // in memory and when the file is read back.
  put(*store, {{5, "first"}, {5, "second"}});
  EXPECT_EQ(store->get(5), "second");
  put(*store, {{5, "third"}, {6, "x"}});
  EXPECT_EQ(store->get(5), "third");
  ASSERT_TRUE(store->reload().has_value());
  EXPECT_EQ(store->get(5), "third");
  EXPECT_EQ(open()->get(5), "third");
}

TEST_F(TextStoreTest, RemoveIsMemoryOnlyAndReloadBringsTheTextBack) {
  auto store = open();
  put(*store, {{1, "a"}, {2, "b"}, {3, "c"}});
  store->remove(1);
  // `remove_many` is given id 99, which was never stored, to show that unknown ids are skipped
  // without error.
  const PackId more[] = {2, 99};
  store->remove_many(more);
  EXPECT_EQ(store->get(1), std::nullopt);
  EXPECT_EQ(store->get(2), std::nullopt);
  EXPECT_EQ(store->get(3), "c");
  ASSERT_TRUE(store->reload().has_value());
  EXPECT_EQ(store->get(1), "a");
  EXPECT_EQ(store->get(2), "b");
}

TEST_F(TextStoreTest, ReloadWithoutLeavesDroppedPacksOut) {
  auto store = open();
  put(*store, {{1, "a"}, {2, "b"}, {3, "c"}});
  // Ids 2 and 3 are left out of the reloaded map and 42 matches nothing; the file itself is not
  // rewritten.
  const std::unordered_set<PackId> dropped = {2, 3, 42};
  ASSERT_TRUE(store->reload_without([&](PackId pack) { return dropped.contains(pack); }).has_value());
  EXPECT_EQ(store->get(1), "a");
  EXPECT_EQ(store->get(2), std::nullopt);
  EXPECT_EQ(store->get(3), std::nullopt);
  EXPECT_EQ(file_bytes(), concat({record(1, "a"), record(2, "b"), record(3, "c")})) << "the file keeps them";
  ASSERT_TRUE(store->reload().has_value());
  EXPECT_EQ(store->get(2), "b");
}

TEST_F(TextStoreTest, LoadSkipsRecordsThatAreNotUtf8) {
  // Records 2 and 3 are not valid UTF-8 (stray bytes and an encoded surrogate), yet record 4 after
  // them still loads, so a bad text drops only its own record.
  write_file(concat({record(1, "ok"), record(2, "\xFF\xFE"), record(3, "\xED\xA0\x80"), record(4, "after")}));
  auto store = open();
  EXPECT_EQ(store->get(1), "ok");
  EXPECT_EQ(store->get(2), std::nullopt);
  EXPECT_EQ(store->get(3), std::nullopt) << "an encoded surrogate is not UTF-8";
  EXPECT_EQ(store->get(4), "after");
}

// A torn tail keeps every complete record before it, and is cut off before
// the next append so the new record is not read from a wrong position.
TEST_F(TextStoreTest, TornTailsAreIgnoredAndCutBeforeTheNextAppend) {
  const auto good = concat({record(1, "one"), record(2, "two")});
  auto torn_record = record(3, "three");
  torn_record.resize(torn_record.size() - 2);
  auto header_only = record(3, "three");
  header_only.resize(12);
  // Three ways a tail can be torn: fewer bytes than the 12-byte header, a length claiming 5 bytes
  // of which 3 are present, and a header with none of its text.
  const struct {
    const char* name;
    std::vector<uint8_t> tail;
  } tails[] = {
      {"11 stray bytes", std::vector<uint8_t>(11, 0xAB)},
      {"length past the end", torn_record},
      {"header only", header_only},
  };
  for (const auto& t : tails) {
    SCOPED_TRACE(t.name);
    write_file(concat({good, t.tail}));
    // Both the load at open and an explicit reload must stop at the last whole record.
    for (bool via_reload : {false, true}) {
      auto store = open();
      if (via_reload) {
        ASSERT_TRUE(store->reload().has_value());
      }
      EXPECT_EQ(store->get(1), "one");
      EXPECT_EQ(store->get(2), "two");
      EXPECT_EQ(store->get(3), std::nullopt);
    }
    auto store = open();
    put(*store, {{4, "four"}});
    // The new record follows the good bytes directly, so the torn tail was cut before the append.
    EXPECT_EQ(file_bytes(), concat({good, record(4, "four")}));
    auto reopened = open();
    EXPECT_EQ(reopened->get(2), "two");
    EXPECT_EQ(reopened->get(4), "four");
  }
}

TEST_F(TextStoreTest, OnlyAMissingFileIsAnEmptyStore) {
  auto store = open();
  put(*store, {{1, "kept"}});

  {
    auto armed = disk_.inject({.op = cdw_test::Op::Stat});
    auto failed_open = TextStore::open(dir_, disk_);
    ASSERT_FALSE(failed_open.has_value());
    EXPECT_EQ(failed_open.error().os_code(), EIO);
  }
  // Only a missing file may be read as an empty store; any other error at open or reload is
  // reported, and the old map stays published.
  auto armed = disk_.inject({.op = cdw_test::Op::Open, .os_error = EACCES});
  auto failed_reload = store->reload();
  ASSERT_FALSE(failed_reload.has_value());
  EXPECT_EQ(failed_reload.error().os_code(), EACCES);
  EXPECT_EQ(store->get(1), "kept") << "a failed reload publishes nothing";
}

// A failed append whose file then went leaves its note behind; the first
// put recreates the file, and the note must go before it, or a reopen would
// cut the acknowledged text off.
TEST_F(TextStoreTest, ANoteOutlivingItsFileGoesBeforeTheFirstPut) {
  // Asking to undo an append at offset 0 on a missing file leaves a cut note; a put that then
  // recreated the file without removing the note would see its acknowledged record cut off at the
  // next open.
  ASSERT_EQ(cdw_storage::undo_append(disk_, path_, 0), cdw_storage::UndoOutcome::Noted);
  put(*open(), {{1, "acknowledged"}});
  EXPECT_FALSE(std::filesystem::exists(cdw_storage::cut_note_path(path_)));
  EXPECT_EQ(open()->get(1), "acknowledged");
}

TEST_F(TextStoreTest, AFailedPutPublishesNothingAndLeavesNoPartialRecord) {
  auto store = open();
  put(*store, {{1, "one"}});
  const auto before = file_bytes();
  for (auto op : {cdw_test::Op::Write, cdw_test::Op::Sync}) {
    auto armed = disk_.inject({.op = op});
    // The batch both adds id 2 and replaces id 1, so a failed write or sync must leave both
    // changes unpublished and the file bytes as they were.
    auto r = store->put_batch(std::vector<TextEntry>{{2, "two"}, {1, "replaced"}});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().os_code(), EIO);
    EXPECT_EQ(store->get(1), "one");
    EXPECT_EQ(store->get(2), std::nullopt);
    EXPECT_EQ(file_bytes(), before);
  }
  put(*store, {{3, "three"}});
  EXPECT_EQ(file_bytes(), concat({before, record(3, "three")}));
}

// Creating the file syncs the directory too (the second sync of the first
// put); later puts sync only the file.
TEST_F(TextStoreTest, CreatingTheFileSyncsTheDirectory) {
  auto store = open();
  {
    // The first put that creates the file syncs twice, once for the file and once for the
    // directory; failing the second fails the put, and nothing is published.
    auto armed = disk_.inject({.op = cdw_test::Op::Sync, .nth = 2});
    ASSERT_FALSE(store->put_batch(std::vector<TextEntry>{{1, "a"}}).has_value());
    EXPECT_EQ(store->get(1), std::nullopt);
  }
  put(*store, {{1, "a"}});
  // This put only appends to an existing file, so it syncs once and the armed second-sync failure
  // never fires.
  auto armed = disk_.inject({.op = cdw_test::Op::Sync, .nth = 2});
  put(*store, {{2, "b"}});
  EXPECT_EQ(file_bytes(), concat({record(1, "a"), record(2, "b")}));
}

// A put that created the file but failed before the directory sync leaves
// a file whose name is not durable: the next put syncs the directory, so
// what it acknowledges survives a power cut.
TEST(TextStorePowerLoss, APutAfterAFailedCreationMakesTheFileNameDurable) {
  cdw_test::TempDir scratch("text_power");
  {
    cdw_test::PowerLossFileSystem disk(scratch.path());
    cdw_test::FaultInjectingFileSystem faulty(disk);
    auto store = TextStore::open(scratch.path(), faulty);
    ASSERT_TRUE(store.has_value());
    {
      // The file is created, but its name is never made durable because the directory sync fails;
      // the retry must sync the directory so the power cut keeps the file.
      auto armed = faulty.inject({.op = cdw_test::Op::Sync, .nth = 2});  // the directory's
      ASSERT_FALSE((*store)->put_batch(std::vector<TextEntry>{{1, "a"}}).has_value());
    }
    ASSERT_TRUE((*store)->put_batch(std::vector<TextEntry>{{1, "a"}}).has_value());
    disk.apply_power_cut();
  }
  auto reopened = TextStore::open(scratch.path(), cdw_core::fs::real_file_system());
  ASSERT_TRUE(reopened.has_value());
  EXPECT_EQ((*reopened)->get(1), "a");
}

TEST_F(TextStoreTest, ATextBeyondU32FailsTheWholeBatchBeforeWriting) {
  // One byte over what the 4-byte length field can hold, mapped read-only with no reserve so no
  // memory is committed; the whole batch, including the small text, is refused before the file is
  // created.
  const size_t huge = (size_t{1} << 32) + 1;
  void* region = ::mmap(nullptr, huge, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(region, MAP_FAILED);
  auto store = open();
  auto r =
      store->put_batch(std::vector<TextEntry>{{1, "small"}, {2, std::string_view(static_cast<char*>(region), huge)}});
  ::munmap(region, huge);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "text record exceeds u32::MAX bytes");
  EXPECT_EQ(store->get(1), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(path_));
}

// Readers take no lock while writers put, replace and remove: every read sees
// a whole old or new text, never a torn one.
TEST_F(TextStoreTest, LockFreeReadsRacingWithWritersSeeWholeTexts) {
  auto store = open();
  constexpr uint64_t kIds = 64;
  // For example, version 40 gives 1 + 40 % 37 = 4 copies of 'o' (40 % 26 = 14), so id 7 gets
  // "oooo:7".
  auto text_for = [](uint64_t id, uint64_t version) {
    // Length and content both depend on the version, so a mix of two texts
    // cannot pass the check below.
    return std::string(1 + (version % 37), static_cast<char>('a' + version % 26)) + ":" + std::to_string(id);
  };
  // Accepts only a run of one letter, a colon and then the id, so a read that mixed two versions'
  // bytes or lengths is counted as bad.
  auto well_formed = [](uint64_t id, const std::string& t) {
    auto colon = t.find(':');
    if (colon == std::string::npos || colon == 0 || t.substr(colon + 1) != std::to_string(id)) return false;
    for (size_t i = 0; i < colon; ++i) {
      if (t[i] != t[0]) return false;
    }
    uint64_t version_mod = colon - 1;
    return static_cast<uint64_t>(t[0] - 'a') < 26 && version_mod < 37;
  };

  std::atomic<bool> stop{false};
  std::atomic<uint64_t> bad{0}, seen{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        for (uint64_t id = 1; id <= kIds; ++id) {
          if (auto t = store->get(id)) {
            seen.fetch_add(1);
            if (!well_formed(id, *t)) bad.fetch_add(1);
          }
        }
      }
    });
  }
  std::thread writer([&] {
    for (uint64_t version = 0; version < 150; ++version) {
      std::vector<std::string> texts;
      std::vector<TextEntry> batch;
      // The texts are built before any entry points into them, so pushing further texts cannot
      // move strings that the batch already refers to.
      for (uint64_t id = 1 + version % 3; id <= kIds; id += 3) texts.push_back(text_for(id, version));
      size_t k = 0;
      for (uint64_t id = 1 + version % 3; id <= kIds; id += 3) batch.push_back({id, texts[k++]});
      ASSERT_TRUE(store->put_batch(batch).has_value());
      // At version 149 id 22 is removed, and no later put writes it; the reload at 149 % 50 == 49
      // brings it back from the file, which is why every id is present at the end.
      if (version % 10 == 9) store->remove(1 + version % kIds);
      if (version % 50 == 49) {
        ASSERT_TRUE(store->reload().has_value());
      }
      // Halfway, the readers must have seen texts: the rest of the writes
      // race reads however the threads are scheduled.
      if (version == 75) {
        EXPECT_TRUE(cdw_test::wait_until([&] { return seen.load() > 0; }));
      }
    }
  });
  writer.join();
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0u);
  EXPECT_GT(seen.load(), 0u);
  for (uint64_t id = 1; id <= kIds; ++id) EXPECT_TRUE(store->get(id).has_value());
}

}  // namespace
