#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/fs.h"
#include "fault_injecting_file_system.h"
#include "file_support.h"
#include "storage/cut_note.h"

using namespace cdw_storage;

// The note's bytes are a file format: a later build reads what this one
// wrote, so the layout is pinned byte for byte, and read back.
TEST(CutNote, WrittenLittleEndianAndReadBack) {
  cdw_test::TempDir dir("cut_note");
  const std::string path = dir.file("records.log");
  cdw_test::write_bytes(path, std::vector<uint8_t>(40, 7));
  cdw_test::FaultInjectingFileSystem fs;
  {
    // The cut fails, so the undo notes it instead.
    auto armed = fs.inject({.op = cdw_test::Op::Truncate, .path_matches = cdw_test::path_ends_with("records.log")});
    ASSERT_EQ(undo_append(fs, path, 0x0102030405060708ull), UndoOutcome::Noted);
  }
  const std::vector<uint8_t> expected = {'C', 'D', 'W', 'C', 'U', 'T', 1, 0, 8, 7, 6, 5, 4, 3, 2, 1};
  EXPECT_EQ(cdw_test::read_bytes(cut_note_path(path)), expected);
  auto noted = read_cut_note(fs, path);
  ASSERT_TRUE(noted);
  EXPECT_EQ(*noted, std::optional<uint64_t>(0x0102030405060708ull));
}
