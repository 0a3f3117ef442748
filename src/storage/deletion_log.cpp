#include "storage/deletion_log.h"

#include <vector>

#include "core/bytes.h"
#include "core/fs.h"

namespace cdw_storage {

namespace fs = cdw_core::fs;
using cdw_core::fail_io;

IoResult<LoadedDeletions> DeletionLog::load(const std::string& path, fs::FileSystem& fs) {
  auto bytes = fs.read_file(path);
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
  auto size = fs_->file_size(path_);
  if (!size) return fail_io(size.error());
  if (!*size) return LoadedDeletions{};
  return load(path_, *fs_);
}

void DeletionLog::adopt(LoadedDeletions loaded) {
  ids_ = std::move(loaded.ids);
  tail_.adopt(loaded.complete_len, loaded.file_len);
}

IoResult<DeletionLog> DeletionLog::open(const std::string& dir, fs::FileSystem& fs) {
  DeletionLog log(fs, dir, fs::join(dir, DELETION_LOG_FILE));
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
  std::vector<uint8_t> word;
  cdw_core::ByteWriter(word).put<uint64_t>(pack_id);
  if (auto appended = append_synced(*fs_, dir_, path_, tail_, word); !appended) return fail_io(appended.error());
  ids_.insert(pack_id);
  return {};
}

}  // namespace cdw_storage
