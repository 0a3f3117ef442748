// The block pool's map from cell id to record location, as an immutable value
// that snapshots share.
//
// Cell ids are dense counters, so the map is a three-level radix tree: leaves
// of 256 locations, middle nodes of 256 leaves, and a sorted top list of
// middle nodes. An edit copies only the nodes on the paths it touches and
// shares every other node with the index it started from, so publishing an
// append costs O(batch), not O(cells), and readers of older snapshots are never
// disturbed.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <unordered_set>
#include <vector>

#include "core/ids.h"

namespace cdw_storage {

using cdw_core::CellId;

// Where a record lives. record_len is kept so that a read is one positioned
// read of exactly the record's bytes; it is never 0 for a stored record.
struct CellLocation {
  uint64_t offset = 0;  // position of the record's length field in the file
  uint32_t segment_id = 0;
  uint32_t record_len = 0;  // bytes after the length field

  bool operator==(const CellLocation&) const = default;
};

class CellIndex {
 public:
  static constexpr unsigned kLeafBits = 8;
  static constexpr unsigned kMidBits = 8;
  static constexpr size_t kLeafSlots = size_t{1} << kLeafBits;
  static constexpr size_t kMidSlots = size_t{1} << kMidBits;

  CellIndex() = default;

  // The record location of `id`, or nullptr.
  const CellLocation* find(CellId id) const;
  uint64_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::vector<CellId> ids() const;  // ascending

  // Visits every (id, location) in ascending id order.
  template <typename F>
  void for_each(F&& visit) const {
    for (const auto& top : tops_) {
      for (size_t m = 0; m < kMidSlots; ++m) {
        const Leaf* leaf = top.mid->leaves[m].get();
        if (leaf == nullptr) continue;
        for (size_t l = 0; l < kLeafSlots; ++l) {
          if (leaf->slots[l].record_len == 0) continue;
          visit(compose(top.key, m, l), leaf->slots[l]);
        }
      }
    }
  }

 private:
  friend class CellIndexEditor;
  struct Leaf {
    uint32_t count = 0;
    std::array<CellLocation, kLeafSlots> slots{};
  };
  struct Mid {
    uint32_t count = 0;  // non-null leaves
    std::array<std::shared_ptr<Leaf>, kMidSlots> leaves{};
  };
  struct Top {
    uint64_t key;  // id >> (kLeafBits + kMidBits)
    std::shared_ptr<Mid> mid;
  };

  static CellId compose(uint64_t top_key, size_t mid, size_t leaf) {
    return (top_key << (kLeafBits + kMidBits)) | (uint64_t{mid} << kLeafBits) | leaf;
  }
  const Top* find_top(uint64_t key) const;

  std::vector<Top> tops_;  // ascending by key
  uint64_t size_ = 0;
};

// Builds the next index from a base. Nodes the editor created are changed in
// place; nodes it shares with the base are copied before their first change,
// so the base stays exactly as it was.
class CellIndexEditor {
 public:
  explicit CellIndexEditor(const CellIndex& base) : index_(base) {}
  CellIndexEditor(const CellIndexEditor&) = delete;
  CellIndexEditor& operator=(const CellIndexEditor&) = delete;

  const CellLocation* find(CellId id) const { return index_.find(id); }
  void set(CellId id, CellLocation location);  // location.record_len must be > 0
  void erase(CellId id);
  CellIndex finish() &&;

 private:
  CellIndex::Mid& own_mid(CellIndex::Top& top);
  CellIndex::Leaf& own_leaf(CellIndex::Mid& mid, size_t slot);

  CellIndex index_;
  std::unordered_set<const void*> own_;  // nodes created by this editor
  // The leaf of the last set(), owned by this editor. Ids set one after
  // another mostly share a leaf, which then takes no lookup at all.
  CellIndex::Leaf* last_leaf_ = nullptr;
  uint64_t last_leaf_key_ = 0;  // id >> kLeafBits of every id in last_leaf_
};

}  // namespace cdw_storage
