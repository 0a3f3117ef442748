/*
 * Implements lookup in the three-level cell index and the copy-on-write edits that build a new
 * index from a shared base. An id splits into a top key (the bits above 16), a mid slot (bits 8 to
 * 15) and a leaf slot (the low 8 bits). find binary-searches the sorted top list, then indexes two
 * arrays. CellIndexEditor::set and erase copy each shared middle node or leaf the first time they
 * change it and record it in own_, so the base never changes.
 */
#include "storage/cell_index.h"

#include <algorithm>

namespace cdw_storage {

namespace {

// For example, id 0x12345 has top key 0x1, mid slot 0x23 and leaf slot 0x45.
constexpr unsigned kTopShift = CellIndex::kLeafBits + CellIndex::kMidBits;

uint64_t top_key(CellId id) { return id >> kTopShift; }
size_t mid_slot(CellId id) { return (id >> CellIndex::kLeafBits) & (CellIndex::kMidSlots - 1); }
size_t leaf_slot(CellId id) { return id & (CellIndex::kLeafSlots - 1); }

template <typename Tops>
auto lower_bound_top(Tops& tops, uint64_t key) {
  // Binary search is valid only because tops_ stays sorted by key; set inserts new tops at this
  // position.
  return std::lower_bound(tops.begin(), tops.end(), key, [](const auto& top, uint64_t k) { return top.key < k; });
}

}  // namespace

const CellIndex::Top* CellIndex::find_top(uint64_t key) const {
  auto it = lower_bound_top(tops_, key);
  return (it != tops_.end() && it->key == key) ? &*it : nullptr;
}

const CellLocation* CellIndex::find(CellId id) const {
  const Top* top = find_top(top_key(id));
  if (top == nullptr) return nullptr;
  const Leaf* leaf = top->mid->leaves[mid_slot(id)].get();
  if (leaf == nullptr) return nullptr;
  const CellLocation& slot = leaf->slots[leaf_slot(id)];
  // A record_len of 0 marks an empty slot, which is why set requires a positive record_len.
  return slot.record_len != 0 ? &slot : nullptr;
}

std::vector<CellId> CellIndex::ids() const {
  std::vector<CellId> out;
  out.reserve(size_);
  for_each([&](CellId id, const CellLocation&) { out.push_back(id); });
  return out;
}

CellIndex::Mid& CellIndexEditor::own_mid(CellIndex::Top& top) {
  // A middle node not in own_ may still be shared with the base or older snapshots, so it is
  // copied before any change.
  if (!own_.contains(top.mid.get())) {
    top.mid = std::make_shared<CellIndex::Mid>(*top.mid);
    own_.insert(top.mid.get());
  }
  return *top.mid;
}

CellIndex::Leaf& CellIndexEditor::own_leaf(CellIndex::Mid& mid, size_t slot) {
  auto& leaf = mid.leaves[slot];
  // A new leaf adds one to mid.count, which erase uses to drop the middle node once its last leaf
  // goes.
  if (!leaf) {
    leaf = std::make_shared<CellIndex::Leaf>();
    ++mid.count;
    own_.insert(leaf.get());
  } else if (!own_.contains(leaf.get())) {
    leaf = std::make_shared<CellIndex::Leaf>(*leaf);
    own_.insert(leaf.get());
  }
  return *leaf;
}

void CellIndexEditor::set(CellId id, CellLocation location) {
  // Ids with the same id >> 8 share a leaf, so consecutive ids skip the top search and ownership
  // checks.
  if (last_leaf_ == nullptr || (id >> CellIndex::kLeafBits) != last_leaf_key_) {
    auto& tops = index_.tops_;
    const uint64_t key = top_key(id);
    auto it = lower_bound_top(tops, key);
    if (it == tops.end() || it->key != key) {
      auto mid = std::make_shared<CellIndex::Mid>();
      own_.insert(mid.get());
      it = tops.insert(it, CellIndex::Top{key, std::move(mid)});
    }
    last_leaf_ = &own_leaf(own_mid(*it), mid_slot(id));
    last_leaf_key_ = id >> CellIndex::kLeafBits;
  }
  CellIndex::Leaf& leaf = *last_leaf_;
  CellLocation& slot = leaf.slots[leaf_slot(id)];
  // Only a previously empty slot adds to the counts; overwriting an existing location leaves them
  // unchanged.
  if (slot.record_len == 0) {
    ++leaf.count;
    ++index_.size_;
  }
  slot = location;
}

void CellIndexEditor::erase(CellId id) {
  // Erasing an absent id is a no-op, and nothing is copied.
  if (index_.find(id) == nullptr) return;
  last_leaf_ = nullptr;  // the leaf may go
  auto& tops = index_.tops_;
  auto it = lower_bound_top(tops, top_key(id));
  CellIndex::Mid& mid = own_mid(*it);
  const size_t m = mid_slot(id);
  CellIndex::Leaf& leaf = own_leaf(mid, m);
  leaf.slots[leaf_slot(id)] = CellLocation{};
  --leaf.count;
  --index_.size_;
  // Empty leaves and middle nodes are removed so that for_each never walks them and the counts
  // stay exact; their addresses also leave own_.
  if (leaf.count == 0) {
    own_.erase(&leaf);
    mid.leaves[m].reset();
    --mid.count;
  }
  if (mid.count == 0) {
    own_.erase(&mid);
    tops.erase(it);
  }
}

CellIndex CellIndexEditor::finish() && {
  // The editor is consumed here; own_ and the cached leaf pointer are not carried into the
  // returned index.
  own_.clear();
  last_leaf_ = nullptr;
  return std::move(index_);
}

}  // namespace cdw_storage
