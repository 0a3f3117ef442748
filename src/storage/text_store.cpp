#include "storage/text_store.h"

#include <limits>
#include <vector>

#include "core/bytes.h"
#include "core/fs.h"
#include "core/utf8.h"

namespace cdw_storage {

namespace fs = cdw_core::fs;
using cdw_core::fail_io;
using cdw_core::IoError;

namespace {
constexpr size_t kRecordHeader = 12;  // u64 pack id + u32 length
}  // namespace

TextSnapshot::TextSnapshot() { shards_.fill(std::make_shared<const Shard>()); }

std::optional<std::string> TextSnapshot::get(PackId pack_id) const {
  const Shard& shard = *shards_[shard_of(pack_id)];
  auto it = shard.find(pack_id);
  if (it == shard.end()) return std::nullopt;
  return *it->second;
}

std::shared_ptr<const TextSnapshot> TextStore::apply(const TextSnapshot& base, std::span<const TextEntry> puts,
                                                     std::span<const PackId> removes) {
  auto next = std::make_shared<TextSnapshot>(base);
  // The shards copied by this call; the others stay shared with `base`.
  std::array<std::shared_ptr<TextSnapshot::Shard>, TextSnapshot::kShardCount> copied;
  auto writable = [&](size_t i) -> TextSnapshot::Shard& {
    if (!copied[i]) {
      copied[i] = std::make_shared<TextSnapshot::Shard>(*base.shards_[i]);
      next->shards_[i] = copied[i];
    }
    return *copied[i];
  };
  for (const TextEntry& e : puts) {
    auto text = std::make_shared<const std::string>(e.text);
    if (writable(TextSnapshot::shard_of(e.pack_id)).insert_or_assign(e.pack_id, std::move(text)).second) {
      ++next->size_;
    }
  }
  for (PackId id : removes) {
    const size_t i = TextSnapshot::shard_of(id);
    if (!next->shards_[i]->contains(id)) continue;  // copy nothing for an absent id
    writable(i).erase(id);
    --next->size_;
  }
  return next;
}

IoResult<LoadedTexts> TextStore::load(const std::string& path) {
  auto bytes = fs::read_file(path);
  if (!bytes) return fail_io(bytes.error());
  const std::vector<uint8_t>& data = *bytes;

  std::vector<TextEntry> entries;
  size_t pos = 0;
  while (data.size() - pos >= kRecordHeader) {
    const auto id = cdw_core::load_le<uint64_t>(data.data() + pos);
    const auto len = cdw_core::load_le<uint32_t>(data.data() + pos + 8);
    if (data.size() - pos - kRecordHeader < len) break;  // torn tail
    std::span<const uint8_t> text(data.data() + pos + kRecordHeader, len);
    if (cdw_core::is_valid_utf8(text)) {
      entries.push_back(TextEntry{id, std::string_view(reinterpret_cast<const char*>(text.data()), text.size())});
    }
    pos += kRecordHeader + len;
  }
  LoadedTexts loaded;
  loaded.texts = apply(TextSnapshot{}, entries, {});
  loaded.complete_len = pos;
  loaded.file_len = data.size();
  return loaded;
}

IoResult<LoadedTexts> TextStore::read_current() const {
  // Only a missing file is an empty store: any other failure to probe or read
  // it is an error, so a disk hiccup never makes stored texts vanish.
  auto size = fs::file_size(path_);
  if (!size) return fail_io(size.error());
  if (!*size) return LoadedTexts{std::make_shared<const TextSnapshot>(), 0, 0};
  return load(path_);
}

void TextStore::adopt(const LoadedTexts& loaded) {
  map_.store(loaded.texts);
  cut_before_append_.reset();
  if (loaded.complete_len < loaded.file_len) cut_before_append_ = loaded.complete_len;
}

IoResult<std::shared_ptr<TextStore>> TextStore::open(const std::string& dir) {
  std::shared_ptr<TextStore> store(new TextStore(dir, fs::join(dir, TEXT_STORE_FILE)));
  std::lock_guard lock(store->write_lock_);
  auto loaded = store->read_current();
  if (!loaded) return fail_io(loaded.error());
  store->adopt(*loaded);
  return store;
}

IoResult<void> TextStore::reload() {
  std::lock_guard lock(write_lock_);
  auto loaded = read_current();
  if (!loaded) return fail_io(loaded.error());
  adopt(*loaded);
  return {};
}

IoResult<void> TextStore::reload_without(std::span<const PackId> dropped) {
  std::lock_guard lock(write_lock_);
  auto loaded = read_current();
  if (!loaded) return fail_io(loaded.error());
  if (!dropped.empty()) loaded->texts = apply(*loaded->texts, {}, dropped);
  adopt(*loaded);
  return {};
}

IoResult<void> TextStore::put_batch(std::span<const TextEntry> entries) {
  if (entries.empty()) return {};
  std::vector<uint8_t> buffer;
  cdw_core::ByteWriter writer(buffer);
  for (const TextEntry& e : entries) {
    if (e.text.size() > std::numeric_limits<uint32_t>::max()) {
      return fail_io(IoError::custom("text record exceeds u32::MAX bytes"));
    }
    writer.put<uint64_t>(e.pack_id);
    writer.put<uint32_t>(static_cast<uint32_t>(e.text.size()));
    writer.put_bytes(std::span(reinterpret_cast<const uint8_t*>(e.text.data()), e.text.size()));
  }

  std::lock_guard lock(write_lock_);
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

  auto written = file->write_all_at(buffer, offset);
  if (written) written = file->sync();
  // A newly created file's directory entry must be durable too.
  if (written && creating) written = fs::sync_dir(dir_);
  if (!written) {
    // Leave no partial (or unacknowledged) record in front of later appends;
    // if even the cut fails, the next append makes it first.
    if (!file->truncate(offset)) cut_before_append_ = offset;
    return fail_io(written.error());
  }

  map_.store(apply(*map_.load(), entries, {}));
  return {};
}

std::optional<std::string> TextStore::get(PackId pack_id) const { return map_.load()->get(pack_id); }

void TextStore::remove(PackId pack_id) { remove_many(std::span(&pack_id, 1)); }

void TextStore::remove_many(std::span<const PackId> pack_ids) {
  if (pack_ids.empty()) return;
  std::lock_guard lock(write_lock_);
  map_.store(apply(*map_.load(), {}, pack_ids));
}

}  // namespace cdw_storage
