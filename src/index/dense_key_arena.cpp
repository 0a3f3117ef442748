#include "index/dense_key_arena.h"

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "index/dense_key_codes.h"
#include "keys/simd_distance.h"

namespace cdw_index {

using cdw_keys::cpu_has_avx2;
namespace {

constexpr size_t BLOCK = DenseKeyShard::BLOCK;
static_assert(CODE_BLOCK == BLOCK, "the codes' blocks are the values' blocks");
// Compaction waits for this many dead slots, so that a small shard is not
// rewritten at every release.
constexpr size_t MIN_DEAD_TO_COMPACT = 64;
// One chunk of a shard: at most a megabyte unless one block is larger, so
// that a small store stays small and a large one takes few allocations.
constexpr size_t CHUNK_BYTES = size_t{1} << 20;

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

DenseKeyShard::DenseKeyShard(size_t dim)
    : dim_(dim), code_groups_(dim <= MOST_CODED_VALUES ? cdw_index::code_groups(dim) : 0) {
  // A power of two of blocks whose slots take at most CHUNK_BYTES, values,
  // codes and fields together, and at least one block.
  const size_t block_bytes = BLOCK * (dim * sizeof(float) + code_groups_ * CODE_GROUP + 3 * sizeof(float) +
                                      sizeof(CellId) + sizeof(OwnerId) + sizeof(uint8_t));
  block_shift_ = static_cast<size_t>(std::countr_zero(std::bit_floor(std::max<size_t>(CHUNK_BYTES / block_bytes, 1))));
  slot_shift_ = block_shift_ + static_cast<size_t>(std::countr_zero(BLOCK));
  slot_mask_ = (size_t{1} << slot_shift_) - 1;
}

void DenseKeyShard::FreeDeleter::operator()(void* p) const { std::free(p); }

const float* DenseKeyShard::block(size_t b) const {
  if (dim_ == 0) return nullptr;
  return chunks_[b >> block_shift_].values.get() + (b & (blocks_per_chunk() - 1)) * dim_ * BLOCK;
}

const float* DenseKeyShard::slot_values(size_t slot) const {
  if (dim_ == 0) return nullptr;
  return block(slot / BLOCK) + slot % BLOCK;
}

float* DenseKeyShard::mutable_slot_values(size_t slot) { return const_cast<float*>(slot_values(slot)); }

const uint8_t* DenseKeyShard::code_block(size_t b) const {
  return chunks_[b >> block_shift_].codes.get() + (b & (blocks_per_chunk() - 1)) * code_groups_ * CODE_GROUP * BLOCK;
}

uint8_t* DenseKeyShard::mutable_slot_codes(size_t slot) {
  return const_cast<uint8_t*>(code_block(slot / BLOCK)) + (slot % BLOCK) * CODE_GROUP;
}

void DenseKeyShard::encode_slot(size_t slot, std::span<const float> values) {
  if (!has_codes()) return;
  uint8_t* to = mutable_slot_codes(slot);
  // The padding of the last group codes zero.
  std::memset(to + (code_groups_ - 1) * CODE_GROUP * BLOCK, CODE_OFFSET, CODE_GROUP);
  const CodeTerms terms = quantise_view(values, to, CODE_GROUP * BLOCK);
  Chunk& chunk = chunks_[slot >> slot_shift_];
  chunk.code_scales[slot & slot_mask_] = terms.scale;
  chunk.error_norms[slot & slot_mask_] = terms.error_norm;
  chunk.norms[slot & slot_mask_] = terms.norm;
}

// Moves the slot's codes and terms; what is left behind is never read.
void DenseKeyShard::move_codes(size_t from, size_t to) {
  if (!has_codes()) return;
  const uint8_t* source = mutable_slot_codes(from);
  uint8_t* target = mutable_slot_codes(to);
  for (size_t g = 0; g < code_groups_; ++g) {
    std::memcpy(target + g * CODE_GROUP * BLOCK, source + g * CODE_GROUP * BLOCK, CODE_GROUP);
  }
  Chunk& a = chunks_[from >> slot_shift_];
  Chunk& b = chunks_[to >> slot_shift_];
  b.code_scales[to & slot_mask_] = a.code_scales[from & slot_mask_];
  b.error_norms[to & slot_mask_] = a.error_norms[from & slot_mask_];
  b.norms[to & slot_mask_] = a.norms[from & slot_mask_];
}

void DenseKeyShard::copy_slot(size_t slot, float* out) const {
  const float* v = slot_values(slot);
  for (size_t i = 0; i < dim_; ++i) out[i] = v[i * BLOCK];
}

bool DenseKeyShard::slot_equals(size_t slot, std::span<const float> values) const {
  if (values.size() != dim_) return false;
  const float* v = slot_values(slot);
  for (size_t i = 0; i < dim_; ++i) {
    // Bitwise, so that a NaN or a signed zero is shared only with itself.
    if (std::memcmp(&v[i * BLOCK], &values[i], sizeof(float)) != 0) return false;
  }
  return true;
}

void DenseKeyShard::score_all(std::span<const float> q, float scale, std::vector<float>& out) const {
  const size_t blocks = (size() + BLOCK - 1) / BLOCK;
  out.resize(blocks * BLOCK);
  const bool avx2 = cpu_has_avx2();
  for (size_t first = 0; first < blocks; first += blocks_per_chunk()) {
    const size_t count = std::min(blocks_per_chunk(), blocks - first);
    if (avx2) {
      score_blocks_avx2(block(first), count, dim_, q, scale, out.data() + first * BLOCK);
    } else {
      score_blocks_portable(block(first), count, dim_, q, scale, out.data() + first * BLOCK);
    }
  }
  out.resize(size());
}

size_t DenseKeyShard::append(CellId cell_id, OwnerId owner, std::span<const float> values, uint8_t holders) {
  const size_t slot = size_;
  if ((slot & slot_mask_) == 0 && (slot >> slot_shift_) == chunks_.size()) {
    const size_t slots = slot_mask_ + 1;
    Chunk chunk;
    if (dim_ > 0) {
      // Not zeroed here: a block is zeroed when its first slot is taken.
      chunk.values.reset(static_cast<float*>(std::malloc(slots * dim_ * sizeof(float))));
      if (!chunk.values) throw std::bad_alloc();
    }
    chunk.cell_ids = std::make_unique_for_overwrite<CellId[]>(slots);
    chunk.owners = std::make_unique_for_overwrite<OwnerId[]>(slots);
    chunk.holders = std::make_unique_for_overwrite<uint8_t[]>(slots);
    if (has_codes()) {
      chunk.codes.reset(static_cast<uint8_t*>(std::calloc(slots * code_groups_, CODE_GROUP)));
      if (!chunk.codes) throw std::bad_alloc();
      chunk.code_scales = std::make_unique<float[]>(slots);
      chunk.error_norms = std::make_unique<float[]>(slots);
      chunk.norms = std::make_unique<float[]>(slots);
    }
    chunks_.push_back(std::move(chunk));
  }
  float* v = mutable_slot_values(slot);
  // A block starts zeroed: a compaction leaves the blocks after the last
  // kept one as they were.
  if (slot % BLOCK == 0 && dim_ > 0) std::memset(v, 0, dim_ * BLOCK * sizeof(float));
  for (size_t i = 0; i < dim_; ++i) v[i * BLOCK] = values[i];
  encode_slot(slot, values);
  Chunk& chunk = chunks_[slot >> slot_shift_];
  chunk.cell_ids[slot & slot_mask_] = cell_id;
  chunk.owners[slot & slot_mask_] = owner;
  chunk.holders[slot & slot_mask_] = holders;
  ++size_;
  return slot;
}

template <typename Fn>
void DenseKeyShard::compact(Fn&& moved) {
  size_t kept = 0;
  for (size_t p = 0; p < size_; ++p) {
    if (holders(p) == 0) continue;
    if (kept != p) {
      const float* from = slot_values(p);
      float* to = mutable_slot_values(kept);
      for (size_t i = 0; i < dim_; ++i) to[i * BLOCK] = from[i * BLOCK];
      move_codes(p, kept);
      Chunk& target = chunks_[kept >> slot_shift_];
      target.cell_ids[kept & slot_mask_] = cell_id(p);
      target.owners[kept & slot_mask_] = owner(p);
      target.holders[kept & slot_mask_] = holders(p);
      moved(cell_id(kept), p, kept);
    }
    ++kept;
  }
  // The lanes of the last kept block past the last kept slot must read as
  // zero again. Blocks after it are zeroed when an append reaches them.
  const size_t kept_chunks = (kept + slot_mask_) >> slot_shift_;
  for (size_t p = kept; p < size_ && p % BLOCK != 0; ++p) {
    float* v = mutable_slot_values(p);
    for (size_t i = 0; i < dim_; ++i) v[i * BLOCK] = 0.0f;
  }
  chunks_.resize(kept_chunks);
  size_ = kept;
  dead_ = 0;
}

// --- DenseKeyArena ----------------------------------------------------------------

void DenseKeyArena::hold(CellId cell_id, OwnerId owner, std::span<const float> dense, DenseKeyHolder holder) {
  const auto bit = static_cast<uint8_t>(holder);
  if (const Slot* latest = latest_.find(cell_id)) {
    DenseKeyShard& shard = *shards_[latest->shard];
    if ((shard.holders(latest->slot) & bit) == 0 && shard.owner(latest->slot) == owner &&
        shard.slot_equals(latest->slot, dense)) {
      shard.holders(latest->slot) |= bit;
      return;
    }
  }
  auto [found, created] = shard_of_dim_.try_emplace(dense.size(), static_cast<uint32_t>(shards_.size()));
  if (created) shards_.push_back(std::make_unique<DenseKeyShard>(dense.size()));
  DenseKeyShard& shard = *shards_[found->second];
  if (const Slot* prior = latest_.find(cell_id)) older_[cell_id].push_back(*prior);
  const size_t slot = shard.append(cell_id, owner, dense, bit);
  latest_.put(cell_id, Slot{found->second, static_cast<uint32_t>(slot)});
}

std::optional<DenseKeyArena::Slot> DenseKeyArena::find_slot(CellId cell_id, DenseKeyHolder holder) const {
  const Slot* latest = latest_.find(cell_id);
  if (latest && shards_[latest->shard]->held_by(latest->slot, holder)) return *latest;
  // The holder keeps an older slot of the cell (a member given another view
  // for it than the others): look for it, latest first.
  if (older_.empty()) return std::nullopt;
  const auto older = older_.find(cell_id);
  if (older == older_.end()) return std::nullopt;
  for (auto slot = older->second.rbegin(); slot != older->second.rend(); ++slot) {
    if (shards_[slot->shard]->held_by(slot->slot, holder)) return *slot;
  }
  return std::nullopt;
}

std::optional<DenseSlot> DenseKeyArena::find(CellId cell_id, DenseKeyHolder holder) const {
  const auto slot = find_slot(cell_id, holder);
  if (!slot) return std::nullopt;
  return DenseSlot{shards_[slot->shard].get(), slot->slot};
}

bool DenseKeyArena::release(CellId cell_id, DenseKeyHolder holder) {
  const auto slot = release_slot(cell_id, holder);
  if (!slot) return false;
  compact_if_mostly_dead(slot->shard);
  return true;
}

size_t DenseKeyArena::release_many(std::span<const CellId> cell_ids, DenseKeyHolder holder) {
  size_t released = 0;
  for (CellId cell_id : cell_ids) {
    while (release_slot(cell_id, holder)) ++released;
  }
  if (released == 0) return 0;
  for (uint32_t shard_index = 0; shard_index < shards_.size(); ++shard_index) compact_if_mostly_dead(shard_index);
  return released;
}

std::optional<DenseKeyArena::Slot> DenseKeyArena::release_slot(CellId cell_id, DenseKeyHolder holder) {
  const auto slot = find_slot(cell_id, holder);
  if (!slot) return std::nullopt;
  DenseKeyShard& shard = *shards_[slot->shard];
  uint8_t& holders = shard.holders(slot->slot);
  holders &= static_cast<uint8_t>(~static_cast<uint8_t>(holder));
  if (holders != 0) return slot;
  ++shard.dead_;
  const Slot* latest = latest_.find(cell_id);
  if (latest && *latest == *slot) {
    latest_.erase(cell_id);
  } else if (const auto older = older_.find(cell_id); older != older_.end()) {
    std::erase(older->second, *slot);
    if (older->second.empty()) older_.erase(older);
  }
  return slot;
}

void DenseKeyArena::compact_if_mostly_dead(uint32_t shard_index) {
  const DenseKeyShard& shard = *shards_[shard_index];
  if (shard.dead_ >= MIN_DEAD_TO_COMPACT && shard.dead_ * 2 > shard.size()) compact(shard_index);
}

void DenseKeyArena::compact(uint32_t shard_index) {
  // Every slot latest_ or older_ names is held (a release that leaves a slot
  // dead drops it from them), so it survives the compaction: a slot that
  // moves is rewritten where it is named, and older slots stay oldest first.
  shards_[shard_index]->compact([&](CellId cell_id, size_t from, size_t to) {
    const Slot was{shard_index, static_cast<uint32_t>(from)};
    const Slot now{shard_index, static_cast<uint32_t>(to)};
    if (Slot* latest = latest_.find(cell_id); latest && *latest == was) {
      *latest = now;
    } else if (const auto older = older_.find(cell_id); older != older_.end()) {
      std::ranges::replace(older->second, was, now);
    }
  });
}

const DenseKeyShard* DenseKeyArena::shard(size_t dim) const {
  const auto found = shard_of_dim_.find(dim);
  return found == shard_of_dim_.end() ? nullptr : shards_[found->second].get();
}

}  // namespace cdw_index
