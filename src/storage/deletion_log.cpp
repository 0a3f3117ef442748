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

// Takes the words of the file in order and keeps the ids of whole records.
// complete_len always ends the last whole record, so a group still open when
// the words run out (the file shrank while being read, or ends in a group cut
// short) stays out, and so does a run of zeros at the end.
class RecordParser {
 public:
  RecordParser(LoadedDeletions& loaded, uint64_t whole_len) : loaded_(loaded), whole_len_(whole_len) {}

  // The word at `offset`; false once the log ends before it (at a damaged
  // record that nothing can be read past).
  bool take(uint64_t word, uint64_t offset) {
    if (in_group_) return take_in_group(word, offset);
    // Pack 0 names no pack: a run of zeros (a file whose length outlived its
    // bytes) logs nothing, and whole records after it count, as they did
    // for earlier builds, which kept appending after such a run.
    if (word == 0) return true;
    if (!is_deletion_group_head(word)) {
      loaded_.ids.put(word, LoggedDeletion{});
      loaded_.complete_len = offset + 8;
      return true;
    }
    const uint64_t count = word & DELETION_GROUP_MAX;
    // A group the file cannot hold whole was cut short: nothing after its
    // head can be told apart from its ids.
    if (count == 0 || count > (whole_len_ - offset - 8) / 8) return false;
    in_group_ = true;
    group_whole_ = true;
    group_left_ = count;
    group_.clear();
    return true;
  }

 private:
  bool take_in_group(uint64_t word, uint64_t offset) {
    // Bytes that never reached the disk read as zeros: the group is not
    // whole and logs nothing, but its length is known, so the records after
    // it are read.
    if (word == 0) group_whole_ = false;
    if (group_whole_) group_.push_back(word);
    if (--group_left_ > 0) return true;
    in_group_ = false;
    if (!group_whole_) return true;
    for (PackId pack_id : group_) loaded_.ids.put(pack_id, LoggedDeletion{});
    loaded_.complete_len = offset + 8;
    return true;
  }

  LoadedDeletions& loaded_;
  const uint64_t whole_len_;
  bool in_group_ = false;
  bool group_whole_ = true;
  uint64_t group_left_ = 0;
  std::vector<PackId> group_;  // the ids of the open group, kept out until it is whole
};

}  // namespace

IoResult<LoadedDeletions> DeletionLog::load(const std::string& path, fs::FileSystem& fs, uint64_t limit,
                                            uint64_t from) {
  auto file = fs.open_read(path);
  if (!file) return fail_io(file.error());
  auto size = file->size();
  if (!size) return fail_io(size.error());
  // Bytes past the limit (a reader's boundary, a failed write's) are not
  // read at all.
  *size = std::min(*size, limit);
  LoadedDeletions loaded;
  loaded.file_len = *size;
  const uint64_t whole = *size / 8 * 8;  // a partial last word is ignored
  uint64_t pos = std::min(from / 8 * 8, whole);
  loaded.complete_len = pos;
  RecordParser parser(loaded, whole);
  // Read in pieces, so that only the set grows with the file.
  std::vector<uint8_t> chunk;
  while (pos < whole) {
    chunk.resize(static_cast<size_t>(std::min<uint64_t>(kLoadChunk, whole - pos)));
    auto got = file->read_at(chunk, pos);
    if (!got) return fail_io(got.error());
    const size_t words = *got / 8;  // fewer only if the file shrank
    for (size_t i = 0; i < words; ++i) {
      if (!parser.take(cdw_core::load_le<uint64_t>(chunk.data() + i * 8), pos + i * 8)) return loaded;
    }
    pos += words * 8;
    if (words * 8 < chunk.size()) break;
  }
  return loaded;
}

IoResult<LoadedDeletions> DeletionLog::read_current(uint64_t limit) const {
  // Only a missing file is an empty log: deleted packs must not come back
  // because the file could not be read for a moment.
  auto size = fs_->file_size(path_);
  if (!size) return fail_io(size.error());
  // A note outliving its file is read too: the writer removes it before the
  // first append creates the file, or a reopen would cut that append off.
  auto extent = tail_.read_extent(*fs_, path_, limit);
  if (!extent) return fail_io(extent.error());
  if (!*size) return LoadedDeletions{.noted_cut = extent->noted};
  auto loaded = load(path_, *fs_, extent->limit);
  if (loaded) loaded->noted_cut = extent->noted;
  return loaded;
}

void DeletionLog::adopt(LoadedDeletions loaded) {
  ids_ = std::move(loaded.ids);
  tail_.adopt(loaded.complete_len, loaded.file_len, loaded.noted_cut);
}

std::vector<PackId> DeletionLog::ids() const {
  std::vector<PackId> ids;
  ids.reserve(ids_.size());
  for_each([&](PackId pack_id) { ids.push_back(pack_id); });
  // Outlier ids come after the others, in no order.
  std::sort(ids.begin(), ids.end());
  return ids;
}

IoResult<DeletionLog> DeletionLog::open(const std::string& dir, fs::FileSystem& fs) {
  DeletionLog log(fs, dir, fs::join(dir, DELETION_LOG_FILE));
  auto loaded = log.read_current();
  if (!loaded) return fail_io(loaded.error());
  log.adopt(std::move(*loaded));
  return log;
}

IoResult<void> DeletionLog::reload(uint64_t limit) {
  auto loaded = read_current(limit);
  if (!loaded) return fail_io(loaded.error());
  adopt(std::move(*loaded));
  return {};
}

IoResult<std::vector<PackId>> DeletionLog::read_appended(uint64_t limit) {
  std::vector<PackId> added;
  auto size = fs_->file_size(path_);
  if (!size) return fail_io(size.error());
  if (!*size) return added;
  auto loaded = load(path_, *fs_, limit, tail_.end());
  if (!loaded) return fail_io(loaded.error());
  loaded->ids.for_each([&](PackId pack_id, LoggedDeletion) {
    if (!ids_.contains(pack_id)) added.push_back(pack_id);
  });
  for (PackId pack_id : added) ids_.put(pack_id, LoggedDeletion{});
  tail_.adopt(loaded->complete_len, loaded->file_len);
  return added;
}

IoResult<void> DeletionLog::append(PackId pack_id) { return append_all(std::span(&pack_id, 1)); }

IoResult<void> DeletionLog::append_all(std::span<const PackId> pack_ids) {
  if (pack_ids.empty()) return {};
  // A load reads a word 0 as no deletion at all (a run of zeros).
  for (PackId pack_id : pack_ids) {
    if (pack_id == 0) return fail_io(cdw_core::IoError::custom("pack id 0 names no pack"));
  }
  if (pack_ids.size() > DELETION_GROUP_MAX) {
    return fail_io(cdw_core::IoError::custom("too many pack ids for one deletion"));
  }
  // Many ids go as one group, which a load takes whole or not at all; so does
  // an id that a load would take for a group head.
  const bool grouped = pack_ids.size() > 1 || is_deletion_group_head(pack_ids.front());
  std::vector<uint8_t> words;
  words.reserve(8 * (pack_ids.size() + 1));
  cdw_core::ByteWriter writer(words);
  if (grouped) writer.put<uint64_t>(deletion_group_head(pack_ids.size()));
  for (PackId pack_id : pack_ids) writer.put<uint64_t>(pack_id);
  if (auto appended = append_synced(*fs_, dir_, path_, tail_, words); !appended) return fail_io(appended.error());
  for (PackId pack_id : pack_ids) ids_.put(pack_id, LoggedDeletion{});
  return {};
}

}  // namespace cdw_storage
