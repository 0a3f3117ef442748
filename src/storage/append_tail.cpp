#include "storage/append_tail.h"

#include <algorithm>

#include "storage/cut_note.h"

namespace cdw_storage {

namespace fs = cdw_core::fs;
using cdw_core::fail_io;

namespace {

std::optional<uint64_t> lesser(std::optional<uint64_t> a, std::optional<uint64_t> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

}  // namespace

IoResult<ReadExtent> AppendTail::read_extent(fs::FileSystem& fs, const std::string& path, uint64_t limit) const {
  CDW_ASSIGN_OR_RETURN(const std::optional<uint64_t> noted, read_cut_note(fs, path));
  return ReadExtent{least_read_limit(limit, noted, own_cut_), noted};
}

void AppendTail::adopt(uint64_t complete_len, uint64_t file_len, std::optional<uint64_t> noted) {
  torn_cut_.reset();
  if (complete_len < file_len) torn_cut_ = complete_len;
  noted_cut_ = noted;
  // A load reads no further than a note or an owed cut, but the end readers
  // are told of must never pass either, whoever computed complete_len.
  end_ = *lesser(lesser(complete_len, noted), own_cut_);
}

IoResult<uint64_t> AppendTail::start(fs::FileSystem& fs, fs::File& file, const std::string& path) {
  if (undo_lost_) return fail_io(undo_lost_error(path));
  auto size = file.size();
  if (!size) return fail_io(size.error());
  uint64_t offset = *size;
  if (noted_cut_) {
    // The note must be gone before a new record lands past its length, or
    // a reopen would cut that record off.
    const uint64_t length = std::min(*noted_cut_, *size);
    if (auto made = make_noted_cut(fs, file, path, length); !made) return fail_io(made.error());
    offset = length;
    noted_cut_.reset();
    end_ = std::min(end_, length);
  }
  const std::optional<uint64_t> cut = lesser(torn_cut_, own_cut_);
  if (cut && *cut < offset) {
    // The append's own data sync makes this cut durable with it.
    if (auto made = file.truncate(*cut); !made) return fail_io(made.error());
    offset = *cut;
  }
  torn_cut_.reset();
  own_cut_.reset();
  return offset;
}

void AppendTail::cut_back(fs::FileSystem& fs, const std::string& path, uint64_t offset) {
  // Whatever the undo's outcome, nothing from `offset` on was acknowledged.
  end_ = std::min(end_, offset);
  switch (undo_append(fs, path, offset)) {
    case UndoOutcome::Durable:
      return;
    case UndoOutcome::Noted:
      own_cut_ = lesser(own_cut_, offset);
      noted_cut_ = lesser(noted_cut_, offset);
      return;
    case UndoOutcome::Lost:
      own_cut_ = lesser(own_cut_, offset);
      undo_lost_ = true;
      return;
  }
}

IoResult<void> append_synced(fs::FileSystem& fs, const std::string& dir, const std::string& path, AppendTail& tail,
                             std::span<const uint8_t> bytes) {
  // start() refuses too (the stores that open their own file rely on it);
  // refused here first, the write neither opens, nor creates, the file.
  if (tail.undo_lost()) return fail_io(undo_lost_error(path));
  auto existing = fs.file_size(path);
  if (!existing) return fail_io(existing.error());
  const bool creating = !existing->has_value() || tail.directory_sync_pending();
  auto file = fs.open_read_write(path);
  if (!file) return fail_io(file.error());
  // From here the file exists; until its directory is synced below, its
  // name may not survive a power cut.
  if (creating) tail.set_directory_sync_pending(true);
  auto offset = tail.start(fs, *file, path);
  if (!offset) return fail_io(offset.error());

  auto written = file->write_all_at(bytes, *offset);
  // The file only grows: a data sync makes the bytes and the new length durable.
  if (written) written = file->datasync();
  if (written && creating) written = fs.sync_dir(dir);
  if (!written) {
    file->close();
    tail.cut_back(fs, path, *offset);
    return fail_io(written.error());
  }
  tail.set_directory_sync_pending(false);
  tail.appended(*offset + bytes.size());
  return {};
}

}  // namespace cdw_storage
