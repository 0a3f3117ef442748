// One copy of every cell's dense view, shared by the flat index, the
// per-token store and the graph index of one index list.
//
// Each member "holds" the views it was given: a view a member holds equal to
// the cell's latest slot (same length, owner and values) is shared with the
// members already holding that slot; otherwise it takes a new slot. A slot
// carries one bit per holder. Releasing clears the member's bit; a slot no
// member holds is dead and is dropped by the next compaction (which keeps
// the order of the others). Slots of one length sit together in a shard, in
// the order they were taken, so a scan over a shard visits views in the
// order they were first inserted.
//
// Layout of a shard: slots in blocks of eight; inside a block value i of the
// eight slots sits side by side (value i of slot p at block offset
// i * 8 + p % 8), unused lanes zero. One vector step then advances eight dot
// products by one index, and each of them still sums in index order, exactly
// as one dot product at a time would.
//
// Blocks live in chunks of a fixed number of blocks (about 1 MiB of values)
// that are allocated once and never move: a growing shard neither copies its
// views nor leaves the freed buffers of a doubling vector behind in the heap.
//
// Beside the values, a shard keeps an 8-bit copy of each view and its bound
// terms (dense_key_codes.h), in blocks of eight as well (code 4g + j of lane
// l, plus 128, at block offset g * 32 + l * 4 + j): dim rounded up to a
// multiple of 4 bytes plus 12 per slot (140 at dim 128, over the 512 of the
// floats). That is the price of a flat read that scans the codes and scores
// exactly only the views that can still reach its top k. Views of more than
// MOST_CODED_VALUES values have no codes.
//
// No lock of its own: changed only under the engine's exclusive lock, read
// under its shared lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "core/id_table.h"
#include "index/vector_index.h"

namespace cdw_index {

enum class DenseKeyHolder : uint8_t { Flat = 1, PerToken = 2, Graph = 4 };

class DenseKeyShard {
 public:
  static constexpr size_t BLOCK = 8;

  explicit DenseKeyShard(size_t dim);

  size_t dim() const { return dim_; }
  // Slots taken, dead ones included.
  size_t size() const { return size_; }
  CellId cell_id(size_t slot) const { return chunk_of(slot).cell_ids[slot & slot_mask_]; }
  OwnerId owner(size_t slot) const { return chunk_of(slot).owners[slot & slot_mask_]; }
  bool held_by(size_t slot, DenseKeyHolder holder) const { return (holders(slot) & static_cast<uint8_t>(holder)) != 0; }
  // Block b's dim * 8 floats; the blocks from b to the end of its chunk
  // follow it contiguously (blocks_per_chunk() - b % blocks_per_chunk() of
  // them). Null when dim() is 0.
  const float* block(size_t b) const;
  size_t blocks_per_chunk() const { return size_t{1} << block_shift_; }
  // Value 0 of the slot; value i is BLOCK floats further on per index. Null
  // when dim() is 0.
  const float* slot_values(size_t slot) const;
  float value(size_t slot, size_t i) const { return slot_values(slot)[i * BLOCK]; }
  void copy_slot(size_t slot, float* out) const;
  bool slot_equals(size_t slot, std::span<const float> values) const;

  // Whether the views have 8-bit codes (of 1 to MOST_CODED_VALUES values).
  bool has_codes() const { return code_groups_ > 0; }
  // Code groups per view: dim() / 4 rounded up.
  size_t code_groups() const { return code_groups_; }
  // Block b's 8-bit codes; contiguous like block(b). Only with has_codes().
  const uint8_t* code_block(size_t b) const;
  // The bound terms of the slot and those after it in its chunk.
  const float* code_scales(size_t slot) const { return chunk_of(slot).code_scales.get() + (slot & slot_mask_); }
  const float* error_norms(size_t slot) const { return chunk_of(slot).error_norms.get() + (slot & slot_mask_); }
  const float* norms(size_t slot) const { return chunk_of(slot).norms.get() + (slot & slot_mask_); }
  // The holder bits (DenseKeyHolder) of the slot and those after it in its
  // chunk.
  const uint8_t* holder_bits(size_t slot) const { return chunk_of(slot).holders.get() + (slot & slot_mask_); }

  // out[p] = dot(q, slot p) in single precision, index order, times scale,
  // for every slot; q must have dim() values.
  void score_all(std::span<const float> q, float scale, std::vector<float>& out) const;

 private:
  friend class DenseKeyArena;

  struct FreeDeleter {
    void operator()(void* p) const;
  };
  // One chunk: blocks_per_chunk() blocks of values and their slots' fields.
  struct Chunk {
    std::unique_ptr<float[], FreeDeleter> values;  // blocks past the last slot's are undefined
    std::unique_ptr<CellId[]> cell_ids;
    std::unique_ptr<OwnerId[]> owners;
    std::unique_ptr<uint8_t[]> holders;
    std::unique_ptr<uint8_t[], FreeDeleter> codes;
    std::unique_ptr<float[]> code_scales;
    std::unique_ptr<float[]> error_norms;
    std::unique_ptr<float[]> norms;
  };

  const Chunk& chunk_of(size_t slot) const { return chunks_[slot >> slot_shift_]; }
  uint8_t& holders(size_t slot) { return chunks_[slot >> slot_shift_].holders[slot & slot_mask_]; }
  uint8_t holders(size_t slot) const { return chunk_of(slot).holders[slot & slot_mask_]; }
  float* mutable_slot_values(size_t slot);
  uint8_t* mutable_slot_codes(size_t slot);
  // Codes and bound terms of the slot from its values.
  void encode_slot(size_t slot, std::span<const float> values);
  void move_codes(size_t from, size_t to);
  size_t append(CellId cell_id, OwnerId owner, std::span<const float> values, uint8_t holders);
  // Drops dead slots, keeping the order of the rest; calls moved(cell, old
  // slot, new slot) for every kept slot that moves, in order.
  template <typename Fn>
  void compact(Fn&& moved);

  size_t dim_;
  size_t block_shift_;  // log2 of blocks per chunk
  size_t slot_shift_;   // log2 of slots per chunk
  size_t slot_mask_;
  size_t code_groups_;  // 0 without codes
  size_t size_ = 0;
  size_t dead_ = 0;
  std::vector<Chunk> chunks_;
};

struct DenseSlot {
  const DenseKeyShard* shard = nullptr;
  size_t slot = 0;
};

class DenseKeyArena {
 public:
  DenseKeyArena() = default;
  DenseKeyArena(const DenseKeyArena&) = delete;
  DenseKeyArena& operator=(const DenseKeyArena&) = delete;

  // Holds the view for `holder`, sharing the cell's latest slot when it is
  // equal and not yet held by `holder`, else taking a new slot.
  void hold(CellId cell_id, OwnerId owner, std::span<const float> dense, DenseKeyHolder holder);
  // Clears the holder's bit on the cell's latest slot it holds; false when it
  // holds none. A shard whose dead slots outnumber its live ones is
  // compacted.
  bool release(CellId cell_id, DenseKeyHolder holder);
  // Clears the holder's bit on every slot it holds of each listed cell (a
  // cell listed twice or held by none is no fault) and returns how many
  // were cleared. Each shard is compacted at most once, after all of them:
  // releasing a whole pack list one by one would compact a shard again and
  // again while it empties.
  size_t release_many(std::span<const CellId> cell_ids, DenseKeyHolder holder);

  // The cell's latest slot the holder holds; nullopt when it holds none. The
  // slot stays valid until the next hold or release.
  std::optional<DenseSlot> find(CellId cell_id, DenseKeyHolder holder) const;
  // The shard of views of this length, nullptr when there is none.
  const DenseKeyShard* shard(size_t dim) const;

 private:
  struct Slot {
    uint32_t shard = 0;
    uint32_t slot = 0;
    bool operator==(const Slot&) const = default;
  };

  std::optional<Slot> find_slot(CellId cell_id, DenseKeyHolder holder) const;
  // release() without the compaction: the slot released, if any.
  std::optional<Slot> release_slot(CellId cell_id, DenseKeyHolder holder);
  // Compacts the shard when its dead slots outnumber its live ones.
  void compact_if_mostly_dead(uint32_t shard_index);
  void compact(uint32_t shard_index);

  // Shards by position; shard_of_dim_ maps each length to its position.
  std::vector<std::unique_ptr<DenseKeyShard>> shards_;
  std::map<size_t, uint32_t> shard_of_dim_;
  // Each cell's latest slot.
  cdw_core::IdTable<Slot> latest_;
  // The older slots, still held, of cells that took a new slot while an
  // older one was held (a member given another view for the cell than the
  // others), oldest first. A look for a slot outside the latest is then a
  // look at these, not a scan of every slot: a delete of many such cells,
  // as when the graph holds stored views and the flat index the given ones,
  // would otherwise cost the square of the cell count.
  std::unordered_map<CellId, std::vector<Slot>> older_;
};

}  // namespace cdw_index
