/*
 * Reads, writes and removes the cut note, and undoes failed appends. undo_append first tries a
 * synced truncate and writes the note only when that fails. make_noted_cut later makes the noted
 * truncate and then removes the note. Meanwhile read_cut_note lets loads stop at the noted length.
 */
#include "storage/cut_note.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <vector>

#include "core/bytes.h"

namespace cdw_storage {

namespace fs = cdw_core::fs;
using cdw_core::fail_io;
using cdw_core::IoError;

namespace {

constexpr std::string_view kMagic = "CDWCUT";
constexpr uint16_t kVersion = 1;
constexpr size_t kNoteSize = 16;

}  // namespace

std::string cut_note_path(const std::string& file_path) { return file_path + std::string(CUT_NOTE_SUFFIX); }

std::optional<std::string_view> cut_note_target(std::string_view name) {
  // A name that is exactly ".cut" is rejected, so a target name is never empty.
  if (name.size() <= CUT_NOTE_SUFFIX.size() || !name.ends_with(CUT_NOTE_SUFFIX)) return std::nullopt;
  name.remove_suffix(CUT_NOTE_SUFFIX.size());
  return name;
}

IoResult<std::optional<uint64_t>> read_cut_note(fs::FileSystem& fs, const std::string& file_path) {
  const std::string path = cut_note_path(file_path);
  // A missing note is reported as nullopt, not as an error.
  CDW_ASSIGN_OR_RETURN(const std::optional<uint64_t> size, fs.file_size(path));
  if (!size) return std::nullopt;
  CDW_ASSIGN_OR_RETURN(const std::vector<uint8_t> bytes, fs.read_file(path));
  // A wrong size, magic or version makes the whole note invalid data; no partial length is
  // trusted.
  if (bytes.size() != kNoteSize || std::memcmp(bytes.data(), kMagic.data(), kMagic.size()) != 0 ||
      cdw_core::load_le<uint16_t>(bytes.data() + kMagic.size()) != kVersion) {
    return fail_io(IoError::invalid_data("damaged cut note " + path));
  }
  // The length starts at offset 8: six magic bytes, then the two-byte version.
  return cdw_core::load_le<uint64_t>(bytes.data() + 8);
}

uint64_t least_read_limit(uint64_t limit, std::optional<uint64_t> noted, std::optional<uint64_t> owed) {
  // An absent bound becomes UINT64_MAX, so it never wins. For example, limit UINT64_MAX, noted
  // 4096 and no owed length give 4096.
  return std::min({limit, noted.value_or(UINT64_MAX), owed.value_or(UINT64_MAX)});
}

namespace {

IoResult<void> write_cut_note(fs::FileSystem& fs, const std::string& file_path, uint64_t length) {
  std::vector<uint8_t> bytes;
  bytes.reserve(kNoteSize);
  cdw_core::ByteWriter w(bytes);
  w.put_bytes(std::span(reinterpret_cast<const uint8_t*>(kMagic.data()), kMagic.size()));
  w.put<uint16_t>(kVersion);
  w.put<uint64_t>(length);
  // The note is replaced whole or not at all, so a reader never sees a half-written length.
  return fs.replace_file(cut_note_path(file_path), [&](fs::File& file) { return file.write_all_at(bytes, 0); });
}

IoResult<void> cut_and_sync(fs::FileSystem& fs, const std::string& file_path, uint64_t length) {
  CDW_ASSIGN_OR_RETURN(fs::File file, fs.open_existing_read_write(file_path));
  CDW_TRY(file.truncate(length));
  return file.datasync();
}

}  // namespace

cdw_core::IoError undo_lost_error(const std::string& path) {
  return IoError::custom(
             "an earlier failed write could not be undone durably; "
             "this handle takes no more writes until the engine is reopened")
      .at_path(path);
}

UndoOutcome undo_append(fs::FileSystem& fs, const std::string& file_path, uint64_t length) {
  // Durable only when both the truncate and its datasync succeed; either failure falls back to the
  // note.
  if (cut_and_sync(fs, file_path, length)) return UndoOutcome::Durable;
  // The next append (or open) of a writer makes the cut.
  return write_cut_note(fs, file_path, length) ? UndoOutcome::Noted : UndoOutcome::Lost;
}

IoResult<void> make_noted_cut(fs::FileSystem& fs, fs::File& file, const std::string& file_path, uint64_t length) {
  CDW_ASSIGN_OR_RETURN(const uint64_t size, file.size());
  // A file already at or below the length is left as it is; it is never extended.
  if (size > length) CDW_TRY(file.truncate(length));
  // The cut is durable before the note goes: a power cut in between leaves
  // the note, which cuts nothing more.
  CDW_TRY(file.datasync());
  return remove_cut_note(fs, file_path);
}

IoResult<void> remove_cut_note(fs::FileSystem& fs, const std::string& file_path) {
  auto removed = fs.unlink(cut_note_path(file_path));
  // A note that is already gone counts as removed, so a retry after a partial failure still
  // reaches the directory sync that makes the removal durable.
  if (!removed && !removed.error().is_not_found()) return removed;
  return fs.sync_dir(fs::parent_dir_of(file_path));
}

}  // namespace cdw_storage
