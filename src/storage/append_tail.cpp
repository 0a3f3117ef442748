#include "storage/append_tail.h"

namespace cdw_storage {

namespace fs = cdw_core::fs;
using cdw_core::fail_io;

void AppendTail::adopt(uint64_t complete_len, uint64_t file_len) {
  cut_before_append_.reset();
  end_ = complete_len;
  if (complete_len < file_len) cut_before_append_ = complete_len;
}

IoResult<uint64_t> AppendTail::start(fs::File& file) {
  auto size = file.size();
  if (!size) return fail_io(size.error());
  uint64_t offset = *size;
  if (cut_before_append_ && *cut_before_append_ < offset) {
    if (auto cut = file.truncate(*cut_before_append_); !cut) return fail_io(cut.error());
    offset = *cut_before_append_;
  }
  cut_before_append_.reset();
  return offset;
}

void AppendTail::cut_back(fs::File& file, uint64_t offset) {
  if (!file.truncate(offset)) cut_before_append_ = offset;
}

IoResult<void> append_synced(fs::FileSystem& fs, const std::string& dir, const std::string& path, AppendTail& tail,
                             std::span<const uint8_t> bytes) {
  auto existing = fs.file_size(path);
  if (!existing) return fail_io(existing.error());
  const bool creating = !existing->has_value() || tail.directory_sync_pending();
  auto file = fs.open_read_write(path);
  if (!file) return fail_io(file.error());
  // From here the file exists; until its directory is synced below, its
  // name may not survive a power cut.
  if (creating) tail.set_directory_sync_pending(true);
  auto offset = tail.start(*file);
  if (!offset) return fail_io(offset.error());

  auto written = file->write_all_at(bytes, *offset);
  // The file only grows: a data sync makes the bytes and the new length durable.
  if (written) written = file->datasync();
  if (written && creating) written = fs.sync_dir(dir);
  if (!written) {
    tail.cut_back(*file, *offset);
    return fail_io(written.error());
  }
  tail.set_directory_sync_pending(false);
  tail.appended(*offset + bytes.size());
  return {};
}

}  // namespace cdw_storage
