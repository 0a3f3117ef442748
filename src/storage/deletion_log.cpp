#include "storage/deletion_log.h"

#include <algorithm>
#include <vector>

#include "core/bytes.h"
#include "core/fs.h"

namespace cdw_storage {

namespace fs = cdw_core::fs;
using cdw_core::fail_io;

namespace {
constexpr uint64_t kLoadChunk = uint64_t{1} << 16;  // bytes read per call
}  // namespace

IoResult<LoadedDeletions> DeletionLog::load(const std::string& path, fs::FileSystem& fs) {
  auto file = fs.open_read(path);
  if (!file) return fail_io(file.error());
  auto size = file->size();
  if (!size) return fail_io(size.error());
  LoadedDeletions loaded;
  loaded.file_len = *size;
  // Read in pieces, so that only the set grows with the file, and stop at
  // the first word no deletion wrote: pack 0 names no pack, so a run of
  // zeros (a failing disk, a file extended with a hole) ends the log there.
  std::vector<uint8_t> chunk;
  uint64_t pos = 0;
  const uint64_t whole = *size / 8 * 8;  // a partial last word is ignored
  while (pos < whole) {
    chunk.resize(static_cast<size_t>(std::min<uint64_t>(kLoadChunk, whole - pos)));
    auto got = file->read_at(chunk, pos);
    if (!got) return fail_io(got.error());
    const size_t words = *got / 8;  // fewer only if the file shrank
    for (size_t i = 0; i < words; ++i) {
      const auto id = cdw_core::load_le<uint64_t>(chunk.data() + i * 8);
      if (id == 0) {
        loaded.complete_len = pos + i * 8;
        return loaded;
      }
      loaded.ids.insert(id);
    }
    pos += words * 8;
    if (words * 8 < chunk.size()) break;
  }
  loaded.complete_len = pos;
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

IoResult<void> DeletionLog::append(PackId pack_id) { return append_all(std::span(&pack_id, 1)); }

IoResult<void> DeletionLog::append_all(std::span<const PackId> pack_ids) {
  if (pack_ids.empty()) return {};
  // A load ends at a word 0: it would hide every later deletion.
  for (PackId pack_id : pack_ids) {
    if (pack_id == 0) return fail_io(cdw_core::IoError::custom("pack id 0 names no pack"));
  }
  std::vector<uint8_t> words;
  words.reserve(8 * pack_ids.size());
  cdw_core::ByteWriter writer(words);
  for (PackId pack_id : pack_ids) writer.put<uint64_t>(pack_id);
  if (auto appended = append_synced(*fs_, dir_, path_, tail_, words); !appended) return fail_io(appended.error());
  ids_.insert(pack_ids.begin(), pack_ids.end());
  return {};
}

}  // namespace cdw_storage
