/*
 * Stores dense key vectors, one shard per dimension, and scores a query against a whole shard. The
 * scoring kernels read a shard in blocks of BLOCK slots: component i of lane l in block b sits at
 * b*dim*BLOCK + i*BLOCK + l, so one pass yields a block of dot products. Each slot has a holder
 * bit mask, and latest_ maps each cell to its newest slot. hold either adds a bit to that slot or
 * appends a new one. release clears a bit and may compact a shard full of holderless slots,
 * repointing latest_.
 */
#include "retrieval/dense_key_arena.h"

#include <immintrin.h>

#include <cstring>
#include <utility>

#include "retrieval/simd_distance.h"

namespace cdw_retrieval {
namespace {

constexpr size_t BLOCK = DenseKeyShard::BLOCK;
// Compaction waits for this many dead slots, so that a small shard is not
// rewritten at every release.
constexpr size_t MIN_DEAD_TO_COMPACT = 64;

// Compiled for AVX2 whatever the build flags, and called only after cpu_has_avx2 has confirmed the
// instructions exist. Each component of q is broadcast and multiplied into one register of block
// lanes.
__attribute__((target("avx2"))) void score_blocks_avx2(const float* values, size_t blocks, size_t dim,
                                                       std::span<const float> q, float scale, float* out) {
  const __m256 s = _mm256_set1_ps(scale);
  for (size_t b = 0; b < blocks; ++b) {
    const float* block = values + b * dim * BLOCK;
    __m256 acc = _mm256_setzero_ps();
    for (size_t i = 0; i < dim; ++i) {
      acc = _mm256_add_ps(acc, _mm256_mul_ps(_mm256_set1_ps(q[i]), _mm256_loadu_ps(block + i * BLOCK)));
    }
    _mm256_storeu_ps(out + b * BLOCK, _mm256_mul_ps(acc, s));
  }
}

void score_blocks_portable(const float* values, size_t blocks, size_t dim, std::span<const float> q, float scale,
                           float* out) {
  for (size_t b = 0; b < blocks; ++b) {
    const float* block = values + b * dim * BLOCK;
    for (size_t lane = 0; lane < BLOCK; ++lane) {
      float sum = 0.0f;
      for (size_t i = 0; i < dim; ++i) sum += q[i] * block[i * BLOCK + lane];
      out[b * BLOCK + lane] = sum * scale;
    }
  }
}

}  // namespace

// --- DenseKeyShard ----------------------------------------------------------------

void DenseKeyShard::copy_slot(size_t slot, float* out) const {
  for (size_t i = 0; i < dim_; ++i) out[i] = values_[offset(slot, i)];
}

bool DenseKeyShard::slot_equals(size_t slot, std::span<const float> values) const {
  if (values.size() != dim_) return false;
  for (size_t i = 0; i < dim_; ++i) {
    // Bitwise, so that a NaN or a signed zero is shared only with itself.
    const float stored = values_[offset(slot, i)];
    if (std::memcmp(&stored, &values[i], sizeof(float)) != 0) return false;
  }
  return true;
}

void DenseKeyShard::score_all(std::span<const float> q, float scale, std::vector<float>& out) const {
  // Scores whole blocks, padding lanes included, then trims. With 10 slots and a BLOCK of 8, two
  // blocks give 16 outputs, cut back to 10. Slots without holders are scored like the rest.
  const size_t blocks = (size() + BLOCK - 1) / BLOCK;
  out.resize(blocks * BLOCK);
  if (cpu_has_avx2()) {
    score_blocks_avx2(values_.data(), blocks, dim_, q, scale, out.data());
  } else {
    score_blocks_portable(values_.data(), blocks, dim_, q, scale, out.data());
  }
  out.resize(size());
}

size_t DenseKeyShard::append(CellId cell_id, OwnerId owner, std::span<const float> values, uint8_t holders) {
  const size_t slot = size();
  // A slot at a block boundary opens a new block, zero-filled so its padding lanes score zero.
  // hold gives exactly dim_ values, because it picks the shard by dense.size().
  if (slot % BLOCK == 0) values_.resize(values_.size() + dim_ * BLOCK, 0.0f);
  for (size_t i = 0; i < dim_; ++i) values_[offset(slot, i)] = values[i];
  cell_ids_.push_back(cell_id);
  owners_.push_back(owner);
  holders_.push_back(holders);
  return slot;
}

void DenseKeyShard::reserve(size_t slots) {
  // Rounded up to whole blocks: 10 slots at dimension 4 with a BLOCK of 8 reserve 16 × 4 = 64
  // floats.
  values_.reserve((slots + BLOCK - 1) / BLOCK * BLOCK * dim_);
  cell_ids_.reserve(slots);
  owners_.reserve(slots);
  holders_.reserve(slots);
}

template <typename Fn>
void DenseKeyShard::compact(Fn&& moved) {
  // Kept slots keep their relative order, and moved reports the new index of every kept slot,
  // whether it moved or not.
  size_t kept = 0;
  for (size_t p = 0; p < size(); ++p) {
    if (holders_[p] == 0) continue;
    if (kept != p) {
      for (size_t i = 0; i < dim_; ++i) values_[offset(kept, i)] = values_[offset(p, i)];
      cell_ids_[kept] = cell_ids_[p];
      owners_[kept] = owners_[p];
      holders_[kept] = holders_[p];
    }
    moved(cell_ids_[kept], kept);
    ++kept;
  }
  cell_ids_.resize(kept);
  owners_.resize(kept);
  holders_.resize(kept);
  values_.resize((kept + BLOCK - 1) / BLOCK * BLOCK * dim_);
  // The tail of the last block may still hold values of slots that were moved forward. Zeroing it
  // keeps the padding lanes scoring zero.
  for (size_t p = kept; p % BLOCK != 0; ++p) {
    for (size_t i = 0; i < dim_; ++i) values_[offset(p, i)] = 0.0f;
  }
  cell_ids_.shrink_to_fit();
  owners_.shrink_to_fit();
  holders_.shrink_to_fit();
  values_.shrink_to_fit();
  dead_ = 0;
}

// --- DenseKeyArena ----------------------------------------------------------------

void DenseKeyArena::hold(CellId cell_id, OwnerId owner, std::span<const float> dense, DenseKeyHolder holder) {
  const auto bit = static_cast<uint8_t>(holder);
  // Reuses the latest slot only if this holder does not hold it yet and the owner and values match
  // bit for bit. A repeated hold by the same holder, or a changed view, appends a new slot.
  if (const Slot* latest = latest_.find(cell_id)) {
    DenseKeyShard& shard = *shards_[latest->shard];
    if ((shard.holders_[latest->slot] & bit) == 0 && shard.owner(latest->slot) == owner &&
        shard.slot_equals(latest->slot, dense)) {
      shard.holders_[latest->slot] |= bit;
      return;
    }
  }
  // A new dimension gets the next shard index. Only the first shard created takes the count
  // reserved before any shard existed, because reserved_ is reset to zero here.
  auto [found, created] = shard_of_dim_.try_emplace(dense.size(), static_cast<uint32_t>(shards_.size()));
  if (created) {
    shards_.push_back(std::make_unique<DenseKeyShard>(dense.size()));
    shards_.back()->reserve(std::exchange(reserved_, 0));
  }
  DenseKeyShard& shard = *shards_[found->second];
  const size_t slot = shard.append(cell_id, owner, dense, bit);
  // Older slots of the cell stay with their holders; find_slot reaches them by scanning.
  latest_.put(cell_id, Slot{found->second, static_cast<uint32_t>(slot)});
}

std::optional<DenseKeyArena::Slot> DenseKeyArena::find_slot(CellId cell_id, DenseKeyHolder holder) const {
  const Slot* latest = latest_.find(cell_id);
  if (latest && shards_[latest->shard]->held_by(latest->slot, holder)) return *latest;
  // The holder keeps an older slot of the cell (a member given another view
  // for it than the others): look for it, latest first.
  for (uint32_t s = 0; s < shards_.size(); ++s) {
    const DenseKeyShard& shard = *shards_[s];
    // Scanning each shard from its end finds the newest matching slot. The cost grows with the
    // total number of slots.
    for (size_t p = shard.size(); p-- > 0;) {
      if (shard.cell_id(p) == cell_id && shard.held_by(p, holder)) return Slot{s, static_cast<uint32_t>(p)};
    }
  }
  return std::nullopt;
}

std::optional<DenseSlot> DenseKeyArena::find(CellId cell_id, DenseKeyHolder holder) const {
  const auto slot = find_slot(cell_id, holder);
  if (!slot) return std::nullopt;
  return DenseSlot{shards_[slot->shard].get(), slot->slot};
}

bool DenseKeyArena::release(CellId cell_id, DenseKeyHolder holder) {
  const auto slot = find_slot(cell_id, holder);
  if (!slot) return false;
  DenseKeyShard& shard = *shards_[slot->shard];
  uint8_t& holders = shard.holders_[slot->slot];
  holders &= static_cast<uint8_t>(~static_cast<uint8_t>(holder));
  if (holders != 0) return true;
  ++shard.dead_;
  const Slot* latest = latest_.find(cell_id);
  // The latest_ entry is removed only if it named this slot, so a newer slot that is still held
  // keeps its entry.
  if (latest && latest->shard == slot->shard && latest->slot == slot->slot) latest_.erase(cell_id);
  // Compaction needs at least 64 dead slots and more than half the shard dead: 64 dead of 100
  // compacts, 64 dead of 200 does not.
  if (shard.dead_ >= MIN_DEAD_TO_COMPACT && shard.dead_ * 2 > shard.size()) compact(slot->shard);
  return true;
}

void DenseKeyArena::compact(uint32_t shard_index) {
  shards_[shard_index]->compact([&](CellId cell_id, size_t slot) {
    // Slots keep their order, so the last one met per cell is its latest.
    const Slot* latest = latest_.find(cell_id);
    if (latest && latest->shard == shard_index) latest_.put(cell_id, Slot{shard_index, static_cast<uint32_t>(slot)});
  });
}

const DenseKeyShard* DenseKeyArena::shard(size_t dim) const {
  const auto found = shard_of_dim_.find(dim);
  return found == shard_of_dim_.end() ? nullptr : shards_[found->second].get();
}

void DenseKeyArena::reserve(size_t cells) {
  // Before any shard exists, the count is kept for the first one. A second call replaces that
  // count rather than adding to it.
  if (shards_.empty()) {
    reserved_ = cells;
    return;
  }
  for (auto& shard : shards_) shard->reserve(shard->size() + cells);
}

}  // namespace cdw_retrieval
