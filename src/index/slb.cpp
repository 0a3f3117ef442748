#include "index/slb.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "core/numeric.h"
#include "keys/int8_group.h"
#include "keys/simd_distance.h"

namespace cdw_index {

using cdw_keys::i8_dot_kernel;
using cdw_keys::I8DotKernel;
using cdw_keys::int8_quantize_vector;
using cdw_keys::Int8Vector;
namespace {

// The index map is sized for the capacity up to this many entries; a larger
// capacity grows it on demand instead of reserving up front.
constexpr size_t MAX_RESERVED_ENTRIES = size_t{1} << 16;

struct Scored {
  float score;
  uint64_t sequence;
  size_t slot;
};

// Best first, NaN last, then slot order. A strict total order.
bool ranks_above(const Scored& a, const Scored& b) {
  if (cdw_core::score_ranks_above(a.score, b.score)) return true;
  if (cdw_core::score_ranks_above(b.score, a.score)) return false;
  return a.sequence < b.sequence;
}

// The heap order for std::push_heap and friends, which keep the largest on
// top: a candidate ranks "less" when it would be evicted later.
bool evicted_later(const SlbVictimCandidate& a, const SlbVictimCandidate& b) {
  if (a.stamp != b.stamp) return a.stamp > b.stamp;
  return a.sequence > b.sequence;
}

}  // namespace

// --- CellPositions ---------------------------------------------------------------

CellPositions::CellPositions(size_t expected) {
  const size_t entries = std::bit_ceil(std::max<size_t>(2 * expected, 16));
  entries_.resize(entries);
  shift_ = 64 - static_cast<size_t>(std::countr_zero(entries));
}

void CellPositions::put(CellId cell_id, size_t position) {
  if (entries_.empty() || 2 * (size_ + 1) > entries_.size()) grow();
  Entry& entry = entries_[slot_of(cell_id)];
  if (entry.position == EMPTY) ++size_;
  entry = {cell_id, position};
}

bool CellPositions::erase(CellId cell_id) {
  if (entries_.empty()) return false;
  const size_t mask = entries_.size() - 1;
  size_t hole = slot_of(cell_id);
  if (entries_[hole].position == EMPTY) return false;
  // Backward shift: an entry after the hole moves into it when its probe
  // starts at or before the hole, so every probe still finds its entry
  // before a free one.
  for (size_t next = (hole + 1) & mask; entries_[next].position != EMPTY; next = (next + 1) & mask) {
    const size_t start = home(entries_[next].cell_id);
    // Whether `start` lies cyclically in (hole, next]: then the entry stays.
    const bool stays = hole < next ? (start > hole && start <= next) : (start > hole || start <= next);
    if (stays) continue;
    entries_[hole] = entries_[next];
    hole = next;
  }
  entries_[hole] = Entry{};
  --size_;
  return true;
}

void CellPositions::grow() {
  std::vector<Entry> old = std::move(entries_);
  const size_t entries = std::max<size_t>(2 * old.size(), 16);
  entries_.assign(entries, Entry{});
  shift_ = 64 - static_cast<size_t>(std::countr_zero(entries));
  for (const Entry& entry : old) {
    if (entry.position != EMPTY) entries_[slot_of(entry.cell_id)] = entry;
  }
}

// --- SLB -------------------------------------------------------------------------

SLB::SLB(size_t capacity, size_t dim)
    : capacity_(capacity), dim_(dim), index_(std::min(capacity, MAX_RESERVED_ENTRIES)) {}

SLB::SLB(SLB&& other) noexcept
    : capacity_(other.capacity_),
      dim_(other.dim_),
      slots_(std::move(other.slots_)),
      codes_(std::move(other.codes_)),
      last_used_(std::move(other.last_used_)),
      free_slots_(std::move(other.free_slots_)),
      index_(std::move(other.index_)),
      clock_(other.clock_.load()),
      occupancy_(other.occupancy_),
      victim_(other.victim_),
      victim_heap_(std::move(other.victim_heap_)),
      next_sequence_(other.next_sequence_) {}

SLB& SLB::operator=(SLB&& other) noexcept {
  if (this == &other) return *this;
  capacity_ = other.capacity_;
  dim_ = other.dim_;
  slots_ = std::move(other.slots_);
  codes_ = std::move(other.codes_);
  last_used_ = std::move(other.last_used_);
  free_slots_ = std::move(other.free_slots_);
  index_ = std::move(other.index_);
  clock_.store(other.clock_.load());
  occupancy_ = other.occupancy_;
  victim_ = other.victim_;
  victim_heap_ = std::move(other.victim_heap_);
  next_sequence_ = other.next_sequence_;
  return *this;
}

void SLB::store_codes(size_t position, const Int8Vector& q) {
  SlbSlot& slot = slots_[position];
  slot.scale = q.scale;
  slot.scorable = q.values.size() == dim_;
  if (slot.scorable)
    std::copy(q.values.begin(), q.values.end(), codes_.begin() + static_cast<std::ptrdiff_t>(position * dim_));
}

void SLB::insert(CellId cell_id, OwnerId owner, std::span<const float> values) {
  const uint64_t stamp = clock_.fetch_add(1) + 1;
  const Int8Vector q = int8_quantize_vector(values);

  if (const auto found = index_.find(cell_id)) {
    store_codes(*found, q);
    last_used_[*found].store(stamp, std::memory_order_relaxed);
    if (victim_ == *found) choose_victim();
    return;
  }

  if (occupancy_ >= capacity_ && victim_) {
    SlbSlot& evicted = slots_[*victim_];
    evicted.occupied = false;
    index_.erase(evicted.cell_id);
    free_slots_.push_back(*victim_);
    --occupancy_;
    choose_victim();
  }

  size_t position;
  if (!free_slots_.empty()) {
    position = free_slots_.back();
    free_slots_.pop_back();
  } else {
    position = slots_.size();
    slots_.emplace_back();
    last_used_.emplace_back(0);
    codes_.resize(codes_.size() + dim_);
  }
  store_codes(position, q);
  SlbSlot& slot = slots_[position];
  slot.cell_id = cell_id;
  slot.owner = owner;
  slot.occupied = true;
  slot.sequence = next_sequence_++;
  last_used_[position].store(stamp, std::memory_order_relaxed);
  index_.put(cell_id, position);
  ++occupancy_;
  push_victim_candidate(position);

  // With stamps that only grow the new slot never undercuts a remembered
  // victim; it becomes the victim only when there is none.
  if (!victim_ || stamp < last_used_[*victim_].load(std::memory_order_relaxed)) victim_ = position;
}

cdw_core::Result<std::vector<IndexHit>> SLB::search(std::span<const float> query, size_t k) const {
  if (query.size() != dim_) {
    return cdw_core::fail(cdw_core::EngineError::dimension_mismatch(dim_, query.size(), "SLB search query"));
  }

  std::vector<Scored> scored;
  // A cache of dimension 0 has no meaningful score (1/sqrt(0)): no hits.
  if (dim_ > 0 && k > 0) {
    const Int8Vector q = int8_quantize_vector(query);
    const float s = 1.0f / std::sqrt(static_cast<float>(dim_));
    const I8DotKernel dot = i8_dot_kernel();
    scored.reserve(occupancy_);
    for (size_t position = 0; position < slots_.size(); ++position) {
      const SlbSlot& slot = slots_[position];
      if (!slot.occupied || !slot.scorable) continue;
      const int32_t d = dot(q.values.data(), codes_.data() + position * dim_, dim_);
      const float score = ((static_cast<float>(d) * q.scale) * slot.scale) * s;
      scored.push_back({score, slot.sequence, position});
    }
  }
  const size_t n = std::min(k, scored.size());
  std::partial_sort(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(n), scored.end(), ranks_above);

  const uint64_t stamp = clock_.fetch_add(1) + 1;
  std::vector<IndexHit> hits;
  hits.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const size_t position = scored[i].slot;
    last_used_[position].store(stamp, std::memory_order_relaxed);
    hits.push_back({slots_[position].cell_id, slots_[position].owner, scored[i].score});
  }
  return hits;
}

void SLB::remove(CellId cell_id) {
  const auto position = free_slot_of(cell_id);
  if (position && victim_ == *position) choose_victim();
}

void SLB::remove_many(std::span<const CellId> cell_ids) {
  bool victim_removed = false;
  for (CellId cell_id : cell_ids) {
    const auto position = free_slot_of(cell_id);
    victim_removed = victim_removed || (position && victim_ == *position);
  }
  if (!victim_removed) return;
  // Popping the removed cells' candidates one by one costs a heap step each;
  // once most of the heap is dead, one rebuild is cheaper and leads to the
  // same victim.
  if (victim_heap_.size() > 2 * occupancy_) rebuild_victim_heap();
  choose_victim();
}

std::optional<size_t> SLB::free_slot_of(CellId cell_id) {
  const auto found = index_.find(cell_id);
  if (!found) return std::nullopt;
  const size_t position = *found;
  index_.erase(cell_id);
  SlbSlot& slot = slots_[position];
  if (slot.occupied) {
    slot.occupied = false;
    --occupancy_;
    free_slots_.push_back(position);
  }
  return position;
}

// Only inserts and removals get here, under exclusive access, so no stamp
// moves while the heap is walked. Each candidate's recorded stamp is at most
// its slot's current one, so once the top candidate is live and current, no
// occupied slot can rank before it. The victim's candidate stays on top: it
// goes dead when the victim is evicted or removed, and stale when it is
// refreshed, and is dealt with by the next choice.
void SLB::choose_victim() {
  victim_.reset();
  while (!victim_heap_.empty()) {
    const SlbVictimCandidate top = victim_heap_.front();
    const SlbSlot& slot = slots_[top.position];
    if (slot.occupied && slot.sequence == top.sequence) {
      const uint64_t stamp = last_used_[top.position].load(std::memory_order_relaxed);
      if (stamp == top.stamp) {
        victim_ = top.position;
        return;
      }
      // Stamped since it was recorded: take it out and put it back current.
      std::pop_heap(victim_heap_.begin(), victim_heap_.end(), evicted_later);
      victim_heap_.back().stamp = stamp;
      std::push_heap(victim_heap_.begin(), victim_heap_.end(), evicted_later);
      continue;
    }
    // Freed or reused since: the slot's live candidate, if any, is elsewhere.
    std::pop_heap(victim_heap_.begin(), victim_heap_.end(), evicted_later);
    victim_heap_.pop_back();
  }
}

SlbVictimCandidate SLB::current_candidate(size_t position) const {
  return {last_used_[position].load(std::memory_order_relaxed), slots_[position].sequence, position};
}

// Removals of cells that are not the victim leave their candidates behind.
// Rebuilding once the heap holds twice as many entries as there are slots
// bounds its memory and costs O(1) amortised per insert: at least slot_count()
// inserts pass between two rebuilds.
void SLB::push_victim_candidate(size_t position) {
  victim_heap_.push_back(current_candidate(position));
  std::push_heap(victim_heap_.begin(), victim_heap_.end(), evicted_later);
  if (victim_heap_.size() <= 2 * slots_.size()) return;
  rebuild_victim_heap();
}

void SLB::rebuild_victim_heap() {
  victim_heap_.clear();
  for (size_t p = 0; p < slots_.size(); ++p) {
    if (slots_[p].occupied) victim_heap_.push_back(current_candidate(p));
  }
  std::make_heap(victim_heap_.begin(), victim_heap_.end(), evicted_later);
}

}  // namespace cdw_index
