#include "storage/deletion_log.h"

#include <vector>

#include "core/bytes.h"
#include "core/fs.h"

namespace cdw_storage {

namespace fs = cdw_core::fs;
using cdw_core::fail_io;

IoResult<LoadedDeletions> DeletionLog::load(const std::string& path) {
  auto bytes = fs::read_file(path);
  if (!bytes) return fail_io(bytes.error());
  LoadedDeletions loaded;
  loaded.file_len = bytes->size();
  loaded.complete_len = bytes->size() / 8 * 8;
  for (uint64_t pos = 0; pos < loaded.complete_len; pos += 8) {
    loaded.ids.insert(cdw_core::load_le<uint64_t>(bytes->data() + pos));
  }
  return loaded;
}

IoResult<LoadedDeletions> DeletionLog::read_current() const {
  // Only a missing file is an empty log: deleted packs must not come back
  // because the file could not be read for a moment.
  auto size = fs::file_size(path_);
  if (!size) return fail_io(size.error());
  if (!*size) return LoadedDeletions{};
  return load(path_);
}

void DeletionLog::adopt(LoadedDeletions loaded) {
  ids_ = std::move(loaded.ids);
  cut_before_append_.reset();
  if (loaded.complete_len < loaded.file_len) cut_before_append_ = loaded.complete_len;
}

IoResult<DeletionLog> DeletionLog::open(const std::string& dir) {
  DeletionLog log(dir, fs::join(dir, DELETION_LOG_FILE));
  auto loaded = log.read_current();
  if (!loaded) return fail_io(loaded.error());
  log.adopt(std::move(*loaded));
  return log;
}

IoResult<void> DeletionLog::reload() {
  auto loaded = read_current();
  if (!loaded) return fail_io(loaded.error());
  adopt(std::move(*loaded));
  return {};
}

IoResult<void> DeletionLog::append(PackId pack_id) {
  auto existing = fs::file_size(path_);
  if (!existing) return fail_io(existing.error());
  const bool creating = !existing->has_value();
  auto file = fs::File::open_read_write(path_);
  if (!file) return fail_io(file.error());
  auto size = file->size();
  if (!size) return fail_io(size.error());

  uint64_t offset = *size;
  if (cut_before_append_ && *cut_before_append_ < offset) {
    if (auto cut = file->truncate(*cut_before_append_); !cut) return fail_io(cut.error());
    offset = *cut_before_append_;
  }
  cut_before_append_.reset();

  std::vector<uint8_t> word;
  cdw_core::ByteWriter(word).put<uint64_t>(pack_id);
  auto written = file->write_all_at(word, offset);
  if (written) written = file->sync();
  if (written && creating) written = fs::sync_dir(dir_);
  if (!written) {
    // No partial word may stay in front of later ids; if the cut fails too,
    // the next append makes it first.
    if (!file->truncate(offset)) cut_before_append_ = offset;
    return fail_io(written.error());
  }
  ids_.insert(pack_id);
  return {};
}

}  // namespace cdw_storage
