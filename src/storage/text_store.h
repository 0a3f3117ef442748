// The optional text of each pack, in the append-only file "text_store.bin".
//
// File layout (no header; records back to back, little-endian):
//   u64 pack id | u32 byte length L | L bytes of UTF-8 text, no terminator
// A later record for the same pack replaces an earlier one. A record that is
// not UTF-8 is skipped at load. No put writes a record for pack 0: such
// records (a run of zeros reads as empty ones) are read past and never kept,
// as earlier builds did. A record cut short (a torn tail) ends the load; it,
// and any pack-0 records that reach the end of the file, are cut off before
// the next append. A load holds one text per pack, however many records the
// file has, and reads no further than a cut note beside the file allows
// (cut_note.h).
//
// Readers take no lock: `get` reads an immutable snapshot published by one
// atomic pointer swap, so it sees the old or the new texts, never a mixture.
// Writers (put_batch, remove, reload) serialise on the store's write lock.
// The snapshot is split into shards that share their strings, so publishing
// a change copies one shard's pointers, not every stored text.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/ids.h"
#include "core/mutex.h"
#include "storage/append_tail.h"

namespace cdw_storage {

using cdw_core::IoResult;
using cdw_core::PackId;

inline constexpr const char* TEXT_STORE_FILE = "text_store.bin";

// One text to store: the view must stay valid for the duration of the call.
struct TextEntry {
  PackId pack_id = 0;
  std::string_view text;
};

// An immutable view of every stored text: a two-level table of shards. The
// levels and the texts are shared between snapshots, so the next snapshot
// copies one group's and one shard's pointers and leaves the rest shared.
class TextSnapshot {
 public:
  static constexpr size_t kFanout = 64;  // groups per snapshot, shards per group
  using SharedText = std::shared_ptr<const std::string>;
  // Sorted by pack id: one allocation to copy, and a binary search to read.
  using Shard = std::vector<std::pair<PackId, SharedText>>;
  using Group = std::array<std::shared_ptr<const Shard>, kFanout>;

  // An empty snapshot: every slot shares one empty group of one empty shard.
  TextSnapshot();

  std::optional<std::string> get(PackId pack_id) const;
  bool contains(PackId pack_id) const;
  size_t size() const { return size_; }

 private:
  friend class TextStore;
  struct Slot {
    size_t group;
    size_t shard;
  };
  // Fibonacci hashing: the top bits of the product spread sequential ids.
  static Slot slot_of(PackId pack_id) {
    const uint64_t h = pack_id * 0x9E3779B97F4A7C15ull;
    return {static_cast<size_t>(h >> 58), static_cast<size_t>((h >> 52) & (kFanout - 1))};
  }
  const Shard& shard(Slot slot) const { return *(*groups_[slot.group])[slot.shard]; }

  std::array<std::shared_ptr<const Group>, kFanout> groups_;
  size_t size_ = 0;
};

// What a load of "text_store.bin" found.
struct LoadedTexts {
  std::shared_ptr<const TextSnapshot> texts;
  uint64_t complete_len = 0;  // the file's length up to its last complete record
  uint64_t file_len = 0;
  std::optional<uint64_t> noted_cut;  // what a cut note beside the file said
};

class TextStore {
 public:
  // Which packs' texts a load leaves out (those of deleted packs): they are
  // skipped as the file is read, so a load holds only the texts it keeps.
  using DroppedPacks = std::function<bool(PackId)>;

  // Opens the store of directory `dir` (which must exist). A missing file is
  // an empty store and is not created here; any other error reading it is
  // returned.
  static IoResult<std::shared_ptr<TextStore>> open(const std::string& dir, cdw_core::fs::FileSystem& fs);
  // Opens the store of directory `dir` without reading its file: it holds no
  // text until a reload, so a caller that reloads at once reads it once.
  static std::shared_ptr<TextStore> open_unread(const std::string& dir, cdw_core::fs::FileSystem& fs);

  // Appends every entry with one write and one fsync, then publishes them (a
  // later entry for the same pack wins). A text longer than u32::MAX bytes
  // fails the whole call before anything is written ("text record exceeds
  // u32::MAX bytes"), and so does pack 0 ("pack id 0 names no pack"). A
  // failed write publishes nothing and leaves no partial record in the file.
  // An empty list does nothing.
  IoResult<void> put_batch(std::span<const TextEntry> entries);

  // A copy of the pack's text, or nothing. Takes no lock.
  std::optional<std::string> get(PackId pack_id) const;

  // Forgets texts in memory only; the file keeps them, so they come back at
  // the next reload unless dropped again.
  void remove(PackId pack_id);
  void remove_many(std::span<const PackId> pack_ids);

  // Re-reads the file and publishes what it holds (empty when the file is
  // missing). A read error is returned and publishes nothing.
  IoResult<void> reload();
  // Like reload, but the texts of packs `dropped` accepts are left out of the
  // map it publishes, so no lock-free reader ever sees them (the engine's
  // refresh drops the texts of deleted packs this way); they are skipped as
  // the file is read, never held. `dropped` is called under this store's
  // lock: it must not call back into it. A reader reads no further than
  // `limit` bytes (reader_boundary.h); no load reads past a cut note or a cut
  // owed.
  IoResult<void> reload_without(const DroppedPacks& dropped, uint64_t limit = UINT64_MAX);

  // Rewrites the file with one record per text this store holds, leaving
  // out the texts of packs `dropped` accepts, when that makes it shorter:
  // written to a temporary file, synced, renamed over the old one and the
  // directory synced, so a crash leaves the old file or the new one whole.
  // What is in memory does not change. Returns the bytes reclaimed (0 when
  // nothing was rewritten). A failure leaves the old file in place.
  // `before_replace`, when given, runs before the file is replaced (only
  // when it is), under this store's lock: it must not call back into it.
  IoResult<uint64_t> compact(const std::function<bool(PackId)>& dropped,
                             const std::function<void()>& before_replace = {});

  // A reader's: reads only the records appended since its last open or
  // reload (to `limit`) and publishes them over the texts it holds, leaving
  // out those of `dropped` packs. A read error publishes nothing.
  IoResult<void> read_appended(uint64_t limit, const DroppedPacks& dropped);

  // Reads and parses a file (which must exist) up to its torn or damaged
  // tail, if any, and no further than `limit` bytes, beginning at `from`, a
  // record boundary (where an earlier load's complete records ended). The
  // texts read are put over those of `base` (an empty snapshot when null).
  static IoResult<LoadedTexts> load(const std::string& path, cdw_core::fs::FileSystem& fs, uint64_t limit = UINT64_MAX,
                                    const DroppedPacks& dropped = {}, uint64_t from = 0,
                                    std::shared_ptr<const TextSnapshot> base = nullptr);

  // Where the acknowledged records end (after compact(), the new file's
  // length).
  uint64_t end() const;

  // Whether a failed put could not be undone durably (append_tail.h): the
  // engine then takes no more writes.
  bool undo_lost() const;

  const std::string& path() const { return path_; }

  TextStore(const TextStore&) = delete;
  TextStore& operator=(const TextStore&) = delete;

 private:
  TextStore(cdw_core::fs::FileSystem& fs, std::string dir, std::string path)
      : fs_(fs), dir_(std::move(dir)), path_(std::move(path)) {}
  // Reads the file into a fresh snapshot, without the texts of `dropped`
  // packs, no further than `limit` bytes, and records where its complete
  // records end; nothing is published.
  IoResult<LoadedTexts> read_current(const DroppedPacks& dropped = {}, uint64_t limit = UINT64_MAX) const
      CDW_REQUIRES(write_lock_);
  void adopt(const LoadedTexts& loaded) CDW_REQUIRES(write_lock_);
  // The next snapshot: `base` with `puts` inserted (later wins) and the texts
  // it holds for `removes` dropped. Only the groups and shards they touch are
  // copied; strings are shared. Removals of packs without a text change
  // nothing: with nothing to change, `base` itself is returned.
  static std::shared_ptr<const TextSnapshot> apply(std::shared_ptr<const TextSnapshot> base,
                                                   std::span<const TextEntry> puts, std::span<const PackId> removes);

  cdw_core::fs::FileSystem& fs_;
  const std::string dir_;
  const std::string path_;
  std::atomic<std::shared_ptr<const TextSnapshot>> map_;
  mutable cdw_core::Mutex write_lock_;
  // Where the next append goes: after the last complete record a load saw
  // (a torn tail or a failed append's remains are cut first).
  AppendTail tail_ CDW_GUARDED_BY(write_lock_);
};

}  // namespace cdw_storage
