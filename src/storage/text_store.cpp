#include "storage/text_store.h"

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <vector>

#include "core/bytes.h"
#include "core/fs.h"
#include "core/utf8.h"
#include "storage/segment.h"
#include "storage/zero_run.h"

namespace cdw_storage {

namespace fs = cdw_core::fs;
using cdw_core::fail_io;
using cdw_core::IoError;

namespace {
constexpr size_t kRecordHeader = 12;             // u64 pack id + u32 length
constexpr size_t kLoadWindow = size_t{1} << 16;  // bytes a load reads per call
}  // namespace

TextSnapshot::TextSnapshot() {
  auto group = std::make_shared<Group>();
  group->fill(std::make_shared<const Shard>());
  groups_.fill(std::move(group));
}

namespace {

const TextSnapshot::SharedText* find_text(const TextSnapshot::Shard& s, PackId pack_id) {
  auto it = std::lower_bound(s.begin(), s.end(), pack_id, [](const auto& e, PackId id) { return e.first < id; });
  return it == s.end() || it->first != pack_id ? nullptr : &it->second;
}

}  // namespace

std::optional<std::string> TextSnapshot::get(PackId pack_id) const {
  const SharedText* text = find_text(shard(slot_of(pack_id)), pack_id);
  if (text == nullptr) return std::nullopt;
  return **text;
}

bool TextSnapshot::contains(PackId pack_id) const { return find_text(shard(slot_of(pack_id)), pack_id) != nullptr; }

std::shared_ptr<const TextSnapshot> TextStore::apply(std::shared_ptr<const TextSnapshot> base,
                                                     std::span<const TextEntry> puts, std::span<const PackId> removes) {
  using Group = TextSnapshot::Group;
  using Shard = TextSnapshot::Shard;
  constexpr size_t kFanout = TextSnapshot::kFanout;

  // Every change, tagged with its shard; a removal carries no text. Puts come
  // before removals, and within each kind the caller's order is kept. Only
  // packs that have a text are removed: a removal of many packs without
  // texts then sorts, copies and publishes nothing.
  struct Change {
    size_t shard;  // group * kFanout + shard within the group
    PackId id;
    TextSnapshot::SharedText text;
  };
  std::vector<Change> changes;
  changes.reserve(puts.size() + removes.size());
  auto flat = [](PackId id) {
    const auto at = TextSnapshot::slot_of(id);
    return at.group * kFanout + at.shard;
  };
  for (const TextEntry& e : puts)
    changes.push_back({flat(e.pack_id), e.pack_id, std::make_shared<const std::string>(e.text)});
  for (PackId id : removes) {
    if (base->contains(id)) changes.push_back({flat(id), id, nullptr});
  }
  if (changes.empty()) return base;
  std::stable_sort(changes.begin(), changes.end(), [](const Change& a, const Change& b) { return a.shard < b.shard; });

  auto next = std::make_shared<TextSnapshot>(*base);
  // The groups copied by this call; the others stay shared with `base`.
  std::array<std::shared_ptr<Group>, kFanout> copied_groups;
  for (size_t begin = 0; begin < changes.size();) {
    size_t end = begin;
    while (end < changes.size() && changes[end].shard == changes[begin].shard) ++end;
    const TextSnapshot::Slot at{changes[begin].shard / kFanout, changes[begin].shard % kFanout};
    const Shard& old = next->shard(at);

    // The old entries, then the changes in order; after a stable sort by id
    // the last entry of each id is the one that holds.
    Shard merged;
    merged.reserve(old.size() + (end - begin));
    merged.insert(merged.end(), old.begin(), old.end());
    for (size_t i = begin; i < end; ++i) merged.emplace_back(changes[i].id, std::move(changes[i].text));
    std::stable_sort(merged.begin(), merged.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    size_t kept = 0;
    for (size_t i = 0; i < merged.size(); ++i) {
      const bool last_of_id = i + 1 == merged.size() || merged[i + 1].first != merged[i].first;
      if (last_of_id && merged[i].second != nullptr) merged[kept++] = std::move(merged[i]);
    }
    merged.resize(kept);
    begin = end;

    next->size_ = next->size_ - old.size() + merged.size();
    auto& group = copied_groups[at.group];
    if (!group) {
      group = std::make_shared<Group>(*next->groups_[at.group]);
      next->groups_[at.group] = group;
    }
    (*group)[at.shard] = std::make_shared<const Shard>(std::move(merged));
  }
  return next;
}

IoResult<LoadedTexts> TextStore::load(const std::string& path, fs::FileSystem& fs, uint64_t limit,
                                      const DroppedPacks& dropped, uint64_t from,
                                      std::shared_ptr<const TextSnapshot> base) {
  auto reader = SegmentReader::open(path, fs, kLoadWindow);
  if (!reader) return fail_io(reader.error());
  auto file_size = reader->size();
  if (!file_size) return fail_io(file_size.error());
  // Bytes past the limit (a reader's boundary, a failed write's) are not
  // read at all.
  const uint64_t size = std::min(*file_size, limit);

  // One text per pack, whatever the number of records: a later record
  // replaces the text an earlier one left here.
  std::unordered_map<PackId, std::string> latest;
  LoadedTexts loaded;
  uint64_t pos = std::min(from, size);
  loaded.complete_len = pos;
  while (size - pos >= kRecordHeader) {
    auto header = reader->bytes(pos, kRecordHeader);
    if (!header) return fail_io(header.error());
    const auto id = cdw_core::load_le<uint64_t>(header->data());
    const auto len = cdw_core::load_le<uint32_t>(header->data() + 8);
    if (size - pos - kRecordHeader < len) break;  // a torn tail
    if (id == 0) {
      // Pack 0 names no pack: no put writes this record, and nothing of it is
      // kept. A run of zeros (a file whose length outlived its bytes) reads
      // as empty records of it, which earlier builds kept appending after;
      // only whole records of real packs move where the data ends.
      if (len == 0) {
        auto skipped = skip_zero_units([&](uint64_t at, size_t want) { return reader->bytes(at, want); }, pos, size,
                                       kRecordHeader);
        if (!skipped) return fail_io(skipped.error());
        pos = std::max(*skipped, pos + kRecordHeader);
      } else {
        pos += kRecordHeader + len;
      }
      continue;
    }
    auto text = reader->bytes(pos + kRecordHeader, len);
    if (!text) return fail_io(text.error());
    const bool kept = !dropped || !dropped(id);
    if (kept && cdw_core::is_valid_utf8(*text)) {
      latest[id].assign(reinterpret_cast<const char*>(text->data()), text->size());
    }
    pos += kRecordHeader + len;
    loaded.complete_len = pos;
  }
  std::vector<TextEntry> entries;
  entries.reserve(latest.size());
  for (const auto& [id, text] : latest) entries.push_back(TextEntry{id, text});
  loaded.texts = apply(base ? std::move(base) : std::make_shared<const TextSnapshot>(), entries, {});
  loaded.file_len = size;
  return loaded;
}

IoResult<LoadedTexts> TextStore::read_current(const DroppedPacks& dropped, uint64_t limit) const {
  // Only a missing file is an empty store: any other failure to probe or read
  // it is an error, so a disk hiccup never makes stored texts vanish.
  auto size = fs_.file_size(path_);
  if (!size) return fail_io(size.error());
  // A note outliving its file is read too: the writer removes it before the
  // first append creates the file, or a reopen would cut that append off.
  auto extent = tail_.read_extent(fs_, path_, limit);
  if (!extent) return fail_io(extent.error());
  if (!*size) return LoadedTexts{std::make_shared<const TextSnapshot>(), 0, 0, extent->noted};
  auto loaded = load(path_, fs_, extent->limit, dropped);
  if (loaded) loaded->noted_cut = extent->noted;
  return loaded;
}

IoResult<void> TextStore::read_appended(uint64_t limit, const DroppedPacks& dropped) {
  cdw_core::MutexLock lock(write_lock_);
  auto size = fs_.file_size(path_);
  if (!size) return fail_io(size.error());
  if (!*size) return {};
  auto extent = tail_.read_extent(fs_, path_, limit);
  if (!extent) return fail_io(extent.error());
  // The appended texts are put straight over those held.
  auto loaded = load(path_, fs_, extent->limit, dropped, tail_.end(), map_.load());
  if (!loaded) return fail_io(loaded.error());
  loaded->noted_cut = extent->noted;
  adopt(*loaded);
  return {};
}

void TextStore::adopt(const LoadedTexts& loaded) {
  map_.store(loaded.texts);
  tail_.adopt(loaded.complete_len, loaded.file_len, loaded.noted_cut);
}

IoResult<std::shared_ptr<TextStore>> TextStore::open(const std::string& dir, fs::FileSystem& fs) {
  std::shared_ptr<TextStore> store(new TextStore(fs, dir, fs::join(dir, TEXT_STORE_FILE)));
  cdw_core::MutexLock lock(store->write_lock_);
  auto loaded = store->read_current();
  if (!loaded) return fail_io(loaded.error());
  store->adopt(*loaded);
  return store;
}

std::shared_ptr<TextStore> TextStore::open_unread(const std::string& dir, fs::FileSystem& fs) {
  return std::shared_ptr<TextStore>(new TextStore(fs, dir, fs::join(dir, TEXT_STORE_FILE)));
}

IoResult<void> TextStore::reload() {
  cdw_core::MutexLock lock(write_lock_);
  auto loaded = read_current();
  if (!loaded) return fail_io(loaded.error());
  adopt(*loaded);
  return {};
}

IoResult<void> TextStore::reload_without(const DroppedPacks& dropped, uint64_t limit) {
  cdw_core::MutexLock lock(write_lock_);
  auto loaded = read_current(dropped, limit);
  if (!loaded) return fail_io(loaded.error());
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
    // A load reads a record for pack 0 as no text at all (a run of zeros).
    if (e.pack_id == 0) return fail_io(IoError::custom("pack id 0 names no pack"));
    writer.put<uint64_t>(e.pack_id);
    writer.put<uint32_t>(static_cast<uint32_t>(e.text.size()));
    writer.put_bytes(std::span(reinterpret_cast<const uint8_t*>(e.text.data()), e.text.size()));
  }

  cdw_core::MutexLock lock(write_lock_);
  if (auto appended = append_synced(fs_, dir_, path_, tail_, buffer); !appended) return fail_io(appended.error());
  map_.store(apply(map_.load(), entries, {}));
  return {};
}

IoResult<uint64_t> TextStore::compact(const std::function<bool(PackId)>& dropped,
                                      const std::function<void()>& before_replace) {
  cdw_core::MutexLock lock(write_lock_);
  CDW_ASSIGN_OR_RETURN(const std::optional<uint64_t> old_len, fs_.file_size(path_));
  if (!old_len) return 0;
  uint64_t current_len = 0;  // the length after the owed cut
  {
    // A cut still owed (a note's, a torn tail's) is made first: a note left
    // beside the new file would cut its records.
    CDW_ASSIGN_OR_RETURN(fs::File file, fs_.open_existing_read_write(path_));
    CDW_ASSIGN_OR_RETURN(current_len, tail_.start(fs_, file, path_));
  }
  const std::shared_ptr<const TextSnapshot> texts = map_.load();
  std::vector<std::pair<PackId, const std::string*>> kept;
  uint64_t new_len = 0;
  for (const auto& group : texts->groups_) {
    for (const auto& shard : *group) {
      for (const auto& [id, text] : *shard) {
        if (dropped && dropped(id)) continue;
        kept.emplace_back(id, text.get());
        new_len += kRecordHeader + text->size();
      }
    }
  }
  if (new_len >= current_len) return 0;
  auto write_records = [&](fs::File& file) -> IoResult<void> {
    fs::BufferedAppender out(file, 0);
    std::vector<uint8_t> header;
    for (const auto& [id, text] : kept) {
      header.clear();
      cdw_core::ByteWriter writer(header);
      writer.put<uint64_t>(id);
      writer.put<uint32_t>(static_cast<uint32_t>(text->size()));
      if (auto r = out.append(header); !r) return r;
      if (auto r = out.append(std::span(reinterpret_cast<const uint8_t*>(text->data()), text->size())); !r) return r;
    }
    return out.flush();
  };
  if (before_replace) before_replace();
  CDW_TRY(fs_.replace_file(path_, write_records));
  tail_.adopt(new_len, new_len);
  return current_len - new_len;
}

bool TextStore::undo_lost() const {
  cdw_core::MutexLock lock(write_lock_);
  return tail_.undo_lost();
}

uint64_t TextStore::end() const {
  cdw_core::MutexLock lock(write_lock_);
  return tail_.end();
}

std::optional<std::string> TextStore::get(PackId pack_id) const { return map_.load()->get(pack_id); }

void TextStore::remove(PackId pack_id) { remove_many(std::span(&pack_id, 1)); }

void TextStore::remove_many(std::span<const PackId> pack_ids) {
  if (pack_ids.empty()) return;
  cdw_core::MutexLock lock(write_lock_);
  const std::shared_ptr<const TextSnapshot> base = map_.load();
  auto next = apply(base, {}, pack_ids);
  if (next != base) map_.store(std::move(next));
}

}  // namespace cdw_storage
