// The note "<file>.cut" beside an append-only file: where the file's data
// ends, written when a failed append could not be undone durably.
//
// A failed append is undone by cutting its bytes off and syncing the cut
// before the failure is reported. When that cut or its sync fails, the
// failed record may be whole on disk, and a later open could not tell it from
// an acknowledged one. The note, replaced whole or not at all through the
// file layer's temporary-and-rename helper, says how long the file must be.
// Every load reads no further than the note; a writer cuts the file there,
// syncs it and removes the note (syncing the directory) before it appends
// again, so a note never stands in front of an acknowledged record.
//
// File layout (16 bytes, little-endian): "CDWCUT", u16 version 1, u64 length.
// An older build ignores the note (it lists no such name), and so reads the
// failed record as it did before notes existed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/fs.h"

namespace cdw_storage {

using cdw_core::IoResult;

inline constexpr std::string_view CUT_NOTE_SUFFIX = ".cut";

// "<file_path>.cut".
std::string cut_note_path(const std::string& file_path);
// The name of the file a note's name stands for ("trace.wal" for
// "trace.wal.cut"); nullopt for any other name.
std::optional<std::string_view> cut_note_target(std::string_view name);

// The length the note beside `file_path` cuts the file to; nullopt when there
// is no note. A note of the wrong size or magic is an invalid-data error
// naming it.
IoResult<std::optional<uint64_t>> read_cut_note(cdw_core::fs::FileSystem& fs, const std::string& file_path);

// Where a load must stop: the least of `limit` (a reader's boundary, or
// UINT64_MAX), the length a note gave and the length a handle's own failed
// append must be cut back to.
uint64_t least_read_limit(uint64_t limit, std::optional<uint64_t> noted, std::optional<uint64_t> owed);

// How the undo of a failed append ended.
enum class UndoOutcome {
  Durable,  // the file is cut back and the cut synced
  Noted,    // the cut is not durable, but a synced note says where the data ends
  Lost,     // neither: a later open may find the failed append's bytes
};

// The error of a write refused because an earlier failed write could be
// undone neither by a synced cut nor by a note.
cdw_core::IoError undo_lost_error(const std::string& path);

// Undoes a failed append to the file at `file_path`: cuts it to `length`,
// then syncs it; when either fails, writes the note instead.
UndoOutcome undo_append(cdw_core::fs::FileSystem& fs, const std::string& file_path, uint64_t length);

// Makes a noted cut: cuts `file` (at `file_path`) to `length` when it is
// longer, syncs it, then removes the note and syncs the directory. Any
// failure is returned, and the note stays for the next try.
IoResult<void> make_noted_cut(cdw_core::fs::FileSystem& fs, cdw_core::fs::File& file, const std::string& file_path,
                              uint64_t length);

// Removes the note beside `file_path` (none there is no error) and syncs the
// directory: what make_noted_cut does once the cut is made, and all there is
// to do when the file itself is gone.
IoResult<void> remove_cut_note(cdw_core::fs::FileSystem& fs, const std::string& file_path);

}  // namespace cdw_storage
