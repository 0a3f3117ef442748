#include <gtest/gtest.h>

#include "engine/trace_links.h"
#include "engine/write/auto_link.h"
#include "engine_read_support.h"
#include "fault_injecting_file_system.h"

namespace cdw_engine {
namespace {

using read_test::axis_key;
using read_test::importance_of;
using read_test::open_engine;
using read_test::pack_of;
using read_test::TempDir;
using read_test::write_or_die;

// With D = 16, a pack read scores a key c * e0 against itself c^2 / 4 (the
// int8 codes of a one-hot key are exact): 32 gives 256, 31 gives 240.25,
// either side of the default threshold 250.
constexpr float ABOVE = 32.0f;
constexpr float BELOW = 31.0f;

std::vector<PackId> links_of(const Engine& engine, PackId pack) {
  return pack_links(engine.pack_directory(), engine.trace_graph(), pack, cdw_core::EDGE_TYPE_ANY);
}

TEST(AutoLinkTest, FirstPackIsWrittenWithoutALink) {
  TempDir dir;
  auto engine = open_engine(dir.path());
  auto written = engine->mem_write_pack_with_auto_link(pack_of(1, axis_key(0, ABOVE)), DEFAULT_AUTO_LINK_THRESHOLD);
  ASSERT_TRUE(written.has_value()) << written.error().message();
  EXPECT_EQ(written->pack_id, 1u);
  EXPECT_TRUE(written->linked.empty());
  EXPECT_TRUE(engine->pack_directory().contains(1));
}

TEST(AutoLinkTest, LinksTheEarlierPackOfTheSameOwnerOnlyAtOrAboveTheThreshold) {
  struct Case {
    float scale;
    OwnerId earlier_owner;
    bool linked;
  };
  for (const Case& c : {Case{ABOVE, 1, true}, Case{BELOW, 1, false}, Case{ABOVE, 2, false}}) {
    SCOPED_TRACE(testing::Message() << "scale " << c.scale << " earlier owner " << c.earlier_owner);
    TempDir dir;
    auto engine = open_engine(dir.path());
    const PackId earlier = write_or_die(*engine, pack_of(c.earlier_owner, axis_key(0, c.scale)));
    const float before = importance_of(*engine, earlier);

    auto written = engine->mem_write_pack_with_auto_link(pack_of(1, axis_key(0, c.scale)), DEFAULT_AUTO_LINK_THRESHOLD);
    ASSERT_TRUE(written.has_value()) << written.error().message();
    EXPECT_TRUE(engine->pack_directory().contains(written->pack_id));
    if (c.linked) {
      EXPECT_EQ(written->linked, std::vector<PackId>{earlier});
      EXPECT_EQ(links_of(*engine, earlier), std::vector<PackId>{written->pack_id});
      EXPECT_EQ(links_of(*engine, written->pack_id), std::vector<PackId>{earlier});
      EXPECT_EQ(engine->trace_graph()
                    .outgoing(*engine->pack_directory().retrieval_cell(written->pack_id),
                              static_cast<uint8_t>(cdw_core::EdgeType::Follows))
                    .size(),
                1u);
    } else {
      EXPECT_TRUE(written->linked.empty());
      EXPECT_TRUE(links_of(*engine, earlier).empty());
    }
    // The read that looked for a pack to link touched the one it found; a
    // pack of another owner is never found.
    const float bonus = c.earlier_owner == 1 ? 3.0f : 0.0f;
    EXPECT_FLOAT_EQ(importance_of(*engine, earlier), before + bonus);
  }
}

TEST(AutoLinkTest, WithAWriteBufferTheQueueIsWrittenBeforeTheLink) {
  TempDir dir;
  auto opened = Engine::open(dir.path(), {.write_buffer = WriteBufferSettings{8, 0}});
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  auto& engine = *opened;
  std::vector<PackWriteRequest> stored;
  stored.push_back(pack_of(1, axis_key(0, ABOVE)));
  const PackId earlier = engine->mem_write_batch_packs(std::move(stored)).value().at(0);

  // Nothing to link: the new pack stays queued.
  auto queued = engine->mem_write_pack_with_auto_link(pack_of(1, axis_key(5, ABOVE)), 1e9f);
  ASSERT_TRUE(queued.has_value()) << queued.error().message();
  EXPECT_TRUE(queued->linked.empty());
  EXPECT_FALSE(engine->pack_directory().contains(queued->pack_id));

  auto linked = engine->mem_write_pack_with_auto_link(pack_of(1, axis_key(0, ABOVE)), DEFAULT_AUTO_LINK_THRESHOLD);
  ASSERT_TRUE(linked.has_value()) << linked.error().message();
  EXPECT_EQ(linked->linked, std::vector<PackId>{earlier});
  EXPECT_TRUE(engine->pack_directory().contains(queued->pack_id));
  EXPECT_TRUE(engine->pack_directory().contains(linked->pack_id));
  EXPECT_EQ(links_of(*engine, earlier), std::vector<PackId>{linked->pack_id});
  EXPECT_TRUE(engine->write_buffer()->empty());
}

// The write of the queue that the link needs fails: the call fails, so its
// pack leaves the queue (no later flush stores it), and the pack queued
// before it, whose id was returned, stays for the next flush.
TEST(AutoLinkTest, AFailedWriteOfTheQueueTakesTheNewPackBackOut) {
  TempDir dir;
  cdw_test::FaultInjectingFileSystem disk;
  auto opened = Engine::open(dir.path(), {.file_system = disk, .write_buffer = WriteBufferSettings{8, 0}});
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  auto& engine = *opened;
  std::vector<PackWriteRequest> stored;
  stored.push_back(pack_of(1, axis_key(0, ABOVE)));
  ASSERT_TRUE(engine->mem_write_batch_packs(std::move(stored)).has_value());
  const PackId queued = write_or_die(*engine, pack_of(1, axis_key(5, ABOVE)));
  {
    auto armed = disk.inject({.op = cdw_test::Op::Sync});
    auto failed = engine->mem_write_pack_with_auto_link(pack_of(1, axis_key(0, ABOVE)), DEFAULT_AUTO_LINK_THRESHOLD);
    ASSERT_FALSE(failed.has_value());
  }
  ASSERT_EQ(engine->write_buffer()->size(), 1u);
  EXPECT_EQ(engine->write_buffer()->queued().front().pack_id, queued);
  ASSERT_TRUE(engine->flush_write_buffer().has_value());
  EXPECT_EQ(engine->pack_directory().pack_count(), 2u);
  EXPECT_TRUE(engine->pack_directory().contains(queued));
}

}  // namespace
}  // namespace cdw_engine
