// Every write of the engine: cells, packs, batches, the write buffer, view
// keys and pack texts.
//
// Order of effects of a write: checks (nothing is consumed by a refused
// request: NaN and infinity, the key dimension, a cell's parent), ids (all of them, or a refusal when they do not fit),
// the cells on disk with one data sync, the texts (or the cells' parent edges) with one sync, the key dimension on a
// first write, registration in every index and the lookaside cache, governance, the pack directory, and finally the
// durability offsets. The key dimension is fixed only by a write that stored something (or, with a write buffer, by
// the first pack queued), so a failed first write leaves the engine free to take another width.

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <new>
#include <utility>

#include "core/wall_clock.h"
#include "engine/engine.h"
#include "engine/engine_internal.h"
#include "engine/trace_links.h"
#include "engine/write/finite_values.h"
#include "engine/write/unchanged_stretches.h"
#include "keys/key_view.h"
#include "storage/block_pool.h"
#include "storage/text_store.h"

namespace cdw_engine {

using cdw_core::CELL_LEVEL_PACK_ID;
using cdw_core::RETRIEVAL_KEY_LAYER;
using cdw_core::VIEW_MARKER;

namespace {

// The dense length of a key that must match the engine's key dimension, or
// the refusal of a key that has none.
Result<uint64_t> checked_dense_length(std::span<const float> key, const char* what) {
  const std::optional<uint64_t> length = cdw_keys::dense_length(key);
  if (!length) {
    return cdw_core::fail(
        EngineError::invalid_argument(std::string(what) + " looks encoded but its header does not fit its length"));
  }
  return *length;
}

CellRecord stamped(uint64_t now, float importance, cdw_core::Tier tier) {
  CellRecord cell;
  cell.created_at_ns = now;
  cell.updated_at_ns = now;
  cell.importance = importance;
  cell.tier = tier;
  return cell;
}

}  // namespace

std::vector<float> encode_token_matrix(std::span<const float> matrix, uint64_t dim) {
  std::vector<float> key(cdw_keys::ENCODING_HEADER_SIZE + matrix.size(), 0.0f);
  key[0] = cdw_keys::ENCODING_SENTINEL;
  key[cdw_keys::ENCODING_DIM_IDX] = static_cast<float>(dim);
  std::copy(matrix.begin(), matrix.end(), key.begin() + cdw_keys::ENCODING_HEADER_SIZE);
  return key;
}

// ---- Checks and shared steps -------------------------------------------------

// A pack whose key's dense dimension differs from the engine's (or, in a
// batch on an engine without one, from the batch's first key) is refused
// before any id is consumed. The checks that need no engine state were made
// when the pack was prepared.
Result<void> Engine::check_pack_dimension(const PreparedPack& pack, std::optional<uint64_t>& batch_dim) const {
  const uint64_t length = pack.dense_key().size();
  const std::optional<uint64_t> expected = key_dim_ ? key_dim_ : batch_dim;
  if (expected && length != *expected) {
    return cdw_core::fail(EngineError::dimension_mismatch(*expected, length, "retrieval key"));
  }
  if (!expected) batch_dim = length;
  return {};
}

// A cell's key is held to the same dimension as a pack's, with the same
// message: a cell of another width could never be read, and if a later open
// met it first it would fix the engine's dimension at the wrong width. The
// first write fixes the dimension, and a key without a dense view (or an
// empty one) must not fix it at 0.
Result<void> Engine::check_cell_key(std::span<const float> key, std::optional<uint64_t>& batch_dim) const {
  CDW_ASSIGN_OR_RETURN(const uint64_t length, checked_dense_length(key, "key"));
  const std::optional<uint64_t> expected = key_dim_ ? key_dim_ : batch_dim;
  if (!expected) {
    if (length == 0) return cdw_core::fail(EngineError::invalid_argument("the first key of an engine is empty"));
    batch_dim = length;
    return {};
  }
  if (length != *expected) {
    return cdw_core::fail(EngineError::dimension_mismatch(*expected, length, "retrieval key"));
  }
  return {};
}

Result<void> Engine::check_parents(std::span<const std::optional<CellId>> parents) const {
  const CellId first_new = cell_ids_.next();
  for (size_t i = 0; i < parents.size(); ++i) {
    if (!parents[i]) continue;
    const CellId parent = *parents[i];
    const CellId own = first_new + i;
    const auto refused = [&] {
      return cdw_core::fail(EngineError::invalid_argument("parent_cell_id " + std::to_string(parent) +
                                                          " is not a cell written before the new cell " +
                                                          std::to_string(own)));
    };
    if (parent >= first_new) {
      if (parent - first_new < i) continue;  // an earlier cell of the same batch
      return refused();                      // the new cell itself, or a later one
    }
    auto stored = stores_.block_pool->get(parent, cdw_storage::CellParts::header_only());
    if (!stored) {
      if (stored.error().kind() == cdw_core::ErrorKind::CellNotFound) return refused();
      return std::unexpected(std::move(stored.error()));
    }
    // A cell of a deleted pack stays in its segment until compaction.
    if (stored->pack_id != CELL_LEVEL_PACK_ID && !pack_directory_.contains(stored->pack_id)) return refused();
  }
  return {};
}

std::optional<cdw_index::SLB> Engine::lookaside_cache_for(std::optional<uint64_t> dim) const {
  if (!dim || slb_.dim() == *dim) return std::nullopt;
  return cdw_index::SLB(cdw_index::DEFAULT_SLB_CAPACITY, static_cast<size_t>(*dim));
}

void Engine::fix_key_dim(uint64_t dim, std::optional<cdw_index::SLB> cache) noexcept {
  key_dim_ = dim;
  if (cache) slb_ = std::move(*cache);
}

void Engine::fix_key_dim(uint64_t dim) { fix_key_dim(dim, lookaside_cache_for(dim)); }

void Engine::register_retrieval_cell(CellId cell_id, OwnerId owner, std::span<const float> key,
                                     std::span<const float> dense) {
  for (auto& index : indexes_.members) index->insert(cell_id, owner, key);
  slb_.insert(cell_id, owner, dense);
}

void Engine::build_graph_when_due() {
  const uint64_t cells = stores_.block_pool->len();
  if (vamana_active_ || cells < vamana_threshold_ || cells < vamana_retry_at_) return;
  if (!build_vamana_index()) vamana_retry_at_ = cells + std::max<uint64_t>(1, cells / 4);
}

// The first of `packs` new pack ids, with the `cells` cell ids their cells
// will take set aside until store_packs numbers them; both or neither. A
// queued pack is numbered only when its batch is written, and no write in
// between may take the ids it was promised.
Result<PackId> Engine::take_pack_ids(uint64_t packs, uint64_t cells) {
  CDW_TRY(cell_ids_.reserve(cells));
  auto first = pack_ids_.take(packs);
  if (!first) cell_ids_.release(cells);
  return first;
}

// ---- Cell-level writes -------------------------------------------------------

Result<CellId> Engine::mem_write(OwnerId owner, uint16_t layer, std::span<const float> key,
                                 std::span<const float> value, float salience, std::optional<CellId> parent) {
  CDW_TRY(require_writer());
  if (std::isnan(salience)) return fail(EngineError::invalid_argument(SALIENCE_IS_NAN));
  CDW_TRY(check_finite_key(key, "key", layer));
  CDW_TRY(check_finite_payload(value, "value", layer));
  std::optional<uint64_t> first_dim;
  CDW_TRY(check_cell_key(key, first_dim));
  const std::optional<CellId> parents[] = {parent};
  CDW_TRY(check_parents(parents));
  std::optional<cdw_index::SLB> cache = sizing_before_any_id([&] { return lookaside_cache_for(first_dim); });
  CDW_ASSIGN_OR_RETURN(const CellId cell_id, cell_ids_.take(1));
  const uint64_t now = cdw_core::wall_clock_ns();
  const float importance = cdw_core::initial_importance(salience);
  CellRecord cell = stamped(now, importance, cdw_core::tier_from_importance(importance));
  cell.key.assign(key.begin(), key.end());
  cell.value.assign(value.begin(), value.end());
  cell.cell_id = cell_id;
  cell.owner = owner;
  cell.pack_id = CELL_LEVEL_PACK_ID;
  cell.layer = layer;
  // The parent edge is logged before the cell is published: when its append
  // fails the cell is cut off again, so a failed write leaves neither.
  auto log_parent = [&]() -> Result<void> {
    if (!parent) return {};
    return log_trace_edge(stores_.trace_wal, trace_graph_,
                          cdw_trace::TraceEdge{cell_id, *parent, now, cdw_core::EdgeType::CausedBy});
  };
  CDW_TRY(stores_.block_pool->append_batch(std::span(&cell, 1), log_parent));
  publish_to_readers();

  if (first_dim) fix_key_dim(*first_dim, std::move(cache));
  register_retrieval_cell(cell_id, owner, cell.key, dense_or_empty(cell.key));
  governance_.insert(cell_id, importance, cell.tier);
  build_graph_when_due();
  return cell_id;
}

Result<std::vector<CellId>> Engine::mem_write_batch(std::span<const CellWriteRequest> requests) {
  CDW_TRY(require_writer());
  if (requests.empty()) return std::vector<CellId>{};
  std::optional<uint64_t> first_dim;
  std::vector<std::optional<CellId>> parents;
  parents.reserve(requests.size());
  for (const CellWriteRequest& request : requests) {
    if (std::isnan(request.salience)) return fail(EngineError::invalid_argument(SALIENCE_IS_NAN));
    CDW_TRY(check_finite_cell(request));
    CDW_TRY(check_cell_key(request.key, first_dim));
    parents.push_back(request.parent);
  }
  CDW_TRY(check_parents(parents));
  std::optional<cdw_index::SLB> cache = sizing_before_any_id([&] { return lookaside_cache_for(first_dim); });
  CDW_ASSIGN_OR_RETURN(const CellId first_cell, cell_ids_.take(requests.size()));
  const uint64_t now = cdw_core::wall_clock_ns();

  std::vector<CellRecord> cells;
  cells.reserve(requests.size());
  for (const CellWriteRequest& request : requests) {
    const CellId cell_id = first_cell + cells.size();
    const float importance = cdw_core::initial_importance(request.salience);
    CellRecord& cell = cells.emplace_back(stamped(now, importance, cdw_core::tier_from_importance(importance)));
    cell.key = request.key;
    cell.value = request.value;
    cell.cell_id = cell_id;
    cell.owner = request.owner;
    cell.pack_id = CELL_LEVEL_PACK_ID;
    cell.layer = request.layer;
  }
  // The parent edges are logged before the cells are published, as for one
  // cell, and all in one append: a failed append leaves none of them, and the
  // cells are cut off again with it.
  std::vector<cdw_trace::TraceEdge> edges;
  for (size_t i = 0; i < cells.size(); ++i) {
    if (!requests[i].parent) continue;
    edges.push_back(cdw_trace::TraceEdge{cells[i].cell_id, *requests[i].parent, now, cdw_core::EdgeType::CausedBy});
  }
  auto log_parents = [&]() -> Result<void> { return log_trace_edges(stores_.trace_wal, trace_graph_, edges); };
  CDW_ASSIGN_OR_RETURN(std::vector<CellId> ids, stores_.block_pool->append_batch(cells, log_parents));
  publish_to_readers();
  if (first_dim) fix_key_dim(*first_dim, std::move(cache));

  std::vector<uint64_t> offsets;
  offsets.reserve(cells.size());
  for (size_t i = 0; i < cells.size(); ++i) offsets.push_back(offsets_.issue());
  offsets_.settle(offsets);

  for (size_t i = 0; i < cells.size(); ++i) {
    const CellRecord& cell = cells[i];
    register_retrieval_cell(cell.cell_id, cell.owner, cell.key, dense_or_empty(cell.key));
    governance_.insert(cell.cell_id, cell.importance, cell.tier);
  }
  build_graph_when_due();
  return ids;
}

// ---- Pack writes -------------------------------------------------------------

namespace {

// What the exclusive section of a pack write may still allocate once its ids
// are taken, beside its buffers: the first chunk of a new key shard (about
// 1 MiB of values and their codes), the segment writer's and the cell
// index's working memory, the directory's and the governance map's growth.
constexpr size_t kWriteHeadroom = size_t{4} << 20;

// Checks that kWriteHeadroom bytes can be had now, so that a write short of
// memory fails before it changes anything rather than after its records are
// on disk. The bytes are asked for and given back untouched: a mapping, not
// memory.
void check_write_headroom() {
  void* probe = std::malloc(kWriteHeadroom);
  if (probe == nullptr) throw std::bad_alloc();
  // Keeps the compiler from proving the pair useless and dropping it.
  asm volatile("" : : "r"(probe) : "memory");
  std::free(probe);
}

}  // namespace

Engine::PackBuffers Engine::PackBuffers::reserved_for(std::span<const PreparedPack* const> packs) {
  check_write_headroom();
  PackBuffers buffers;
  uint64_t total_bytes = 0;
  size_t total_cells = 0;
  size_t texts = 0;
  for (const PreparedPack* pack : packs) {
    total_bytes += pack->encoded_head_size();
    total_cells += pack->cell_count();
    texts += pack->text() ? 1 : 0;
  }
  buffers.heads.reserve(total_bytes);
  buffers.head_ends.reserve(total_cells);
  buffers.records.reserve(total_cells);
  buffers.texts.reserve(texts);
  return buffers;
}

Engine::PackBuffers Engine::PackBuffers::reserved_for(std::span<const PreparedPack> packs) {
  std::vector<const PreparedPack*> all;
  all.reserve(packs.size());
  for (const PreparedPack& pack : packs) all.push_back(&pack);
  return reserved_for(all);
}

Engine::PackBuffers Engine::PackBuffers::reserved_for(std::span<const PendingPack> pending) {
  std::vector<const PreparedPack*> all;
  all.reserve(pending.size());
  for (const PendingPack& p : pending) all.push_back(&p.pack);
  return reserved_for(all);
}

// Numbers the cells of every pack from the ids set aside for them (consumed
// even when the append then fails), appends them all with one data sync, and
// stores the packs' texts with one sync; the caller publishes them once they
// are registered. A failed text append cuts the cells back off the segment: a
// write that reports failure leaves no pack behind for a reopen to find.
Result<void> Engine::store_packs(std::span<PackToStore> packs, PackBuffers& buffers) {
  const uint64_t now = cdw_core::wall_clock_ns();
  size_t total_cells = 0;
  for (const PackToStore& entry : packs) total_cells += entry.pack->cell_count();
  CDW_ASSIGN_OR_RETURN(CellId next_cell, cell_ids_.take_reserved(total_cells));
  for (PackToStore& entry : packs) {
    entry.first_cell = next_cell;
    next_cell += entry.pack->cell_count();
    CDW_TRY(entry.pack->encode_cells(entry.pack_id, entry.first_cell, now, buffers.heads, buffers.head_ends,
                                     buffers.records));
    if (entry.pack->text()) buffers.texts.push_back(cdw_storage::TextEntry{entry.pack_id, *entry.pack->text()});
  }
  // The heads are placed now that `heads` is no longer growing.
  size_t begin = 0;
  for (size_t i = 0; i < buffers.records.size(); ++i) {
    buffers.records[i].head = std::span<const uint8_t>(buffers.heads).subspan(begin, buffers.head_ends[i] - begin);
    begin = buffers.head_ends[i];
  }
  auto store_texts = [&]() -> Result<void> {
    CDW_TRY(stores_.text_store->put_batch(buffers.texts));
    return {};
  };
  CDW_TRY(stores_.block_pool->append_encoded_batch(buffers.records, store_texts));
  return {};
}

void Engine::publish_written() {
  if (!publication_held_) publish_to_readers();
}

// Makes stored packs readable: each retrieval-key cell in every index and the
// lookaside cache, its governance entry, the pack in the directory.
void Engine::register_packs(std::span<const PackToStore> packs) {
  std::vector<CellId> cells;
  for (const PackToStore& entry : packs) {
    const PreparedPack& pack = *entry.pack;
    register_retrieval_cell(entry.first_cell, pack.owner(), pack.retrieval_key(), pack.dense_key());
    governance_.insert(entry.first_cell, pack.importance(), pack.tier());
    cells.clear();
    for (size_t i = 0; i < pack.cell_count(); ++i) cells.push_back(entry.first_cell + i);
    pack_directory_.insert(entry.pack_id, cells, pack.owner());
  }
}

Result<PackId> Engine::mem_write_pack(PackWriteRequest request) {
  CDW_ASSIGN_OR_RETURN(PreparedPack pack,
                       preparing_the_request([&] { return PreparedPack::prepare(std::move(request)); }));
  return mem_write_pack(std::move(pack));
}

// Every pack write, queued or not, comes through here (or the batch below).
Result<PackId> Engine::mem_write_pack(PreparedPack pack) {
  CDW_TRY(require_writer());
  if (write_buffer_) return enqueue_pack(std::move(pack));
  return write_pack_direct(pack);
}

std::vector<Result<PackId>> Engine::mem_write_pack_group(std::vector<PreparedPack> packs) {
  std::vector<Result<PackId>> results;
  results.reserve(packs.size());
  if (auto writer = require_writer(); !writer) {
    for (size_t i = 0; i < packs.size(); ++i) results.emplace_back(std::unexpected(writer.error()));
    return results;
  }
  if (write_buffer_) {
    // Each pack is its own caller's: one that runs short of memory (its
    // enqueue took it back out of the queue) fails alone.
    for (PreparedPack& pack : packs) {
      try {
        results.push_back(enqueue_pack(std::move(pack)));
      } catch (const cdw_core::UnchangedAllocationFailure&) {
        results.emplace_back(std::unexpected(cdw_core::UnchangedAllocationFailure::as_error()));
      }
    }
    return results;
  }
  std::vector<PendingPack> accepted;
  std::vector<size_t> accepted_at;
  // Sized for every pack, before any id is taken: those refused below only
  // leave room unused.
  PackBuffers buffers = sizing_before_any_id([&] {
    accepted.reserve(packs.size());
    accepted_at.reserve(packs.size());
    return sized_for_batch(packs);
  });
  // The width the first accepted pack gives an engine without one: the
  // store fixes it, once it succeeds.
  std::optional<uint64_t> group_dim;
  for (PreparedPack& pack : packs) {
    std::optional<uint64_t> first_dim = group_dim;
    auto checked = check_pack_dimension(pack, first_dim);
    auto pack_id = checked ? take_pack_ids(1, pack.cell_count()) : Result<PackId>(std::unexpected(checked.error()));
    if (!pack_id) {
      results.emplace_back(std::unexpected(pack_id.error()));
      continue;
    }
    group_dim = first_dim;
    accepted_at.push_back(results.size());
    results.emplace_back(*pack_id);
    accepted.push_back(PendingPack{*pack_id, offsets_.issue(), std::move(pack)});
  }
  auto written = write_packs_batched(std::move(accepted), std::move(buffers));
  if (!written) {
    for (size_t i : accepted_at) results[i] = std::unexpected(written.error());
  }
  return results;
}

// A batch's buffers, with the lookaside cache of the width its first pack
// gives an engine without one (queued packs fix the width when queued, so an
// engine with a queue has one).
Engine::PackBuffers Engine::sized_for_batch(std::span<const PreparedPack> packs) const {
  PackBuffers buffers = PackBuffers::reserved_for(packs);
  if (!key_dim_ && !packs.empty()) buffers.lookaside_cache = lookaside_cache_for(packs.front().dense_key().size());
  return buffers;
}

Result<PackId> Engine::write_pack_direct(const PreparedPack& pack) {
  std::optional<uint64_t> first_dim;
  CDW_TRY(check_pack_dimension(pack, first_dim));
  const PreparedPack* const one = &pack;
  PackBuffers buffers = sizing_before_any_id([&] {
    PackBuffers sized = PackBuffers::reserved_for(std::span(&one, 1));
    sized.lookaside_cache = lookaside_cache_for(first_dim);
    return sized;
  });
  CDW_ASSIGN_OR_RETURN(const PackId pack_id, take_pack_ids(1, pack.cell_count()));

  PackToStore entry{pack_id, &pack};
  CDW_TRY(store_packs(std::span(&entry, 1), buffers));
  if (first_dim) fix_key_dim(*first_dim, std::move(buffers.lookaside_cache));
  register_packs(std::span(&entry, 1));
  publish_written();
  offsets_.settle(offsets_.issue());
  build_graph_when_due();
  return pack_id;
}

// A queued pack is checked now, while its caller can still be told; on an
// engine without a key dimension the first queued pack fixes it, so every
// later write (queued or not) is checked against the same dimension.
Result<PackId> Engine::enqueue_pack(PreparedPack pack) {
  std::optional<uint64_t> first_dim;
  CDW_TRY(check_pack_dimension(pack, first_dim));
  std::optional<cdw_index::SLB> cache = sizing_before_any_id([&] { return lookaside_cache_for(first_dim); });
  CDW_ASSIGN_OR_RETURN(const PackId pack_id, take_pack_ids(1, pack.cell_count()));
  if (first_dim) fix_key_dim(*first_dim, std::move(cache));
  const uint64_t offset = offsets_.issue();
  write_buffer_->push(PendingPack{pack_id, offset, std::move(pack)});
  if (write_buffer_->is_full()) CDW_TRY(flush_for_queued_pack(pack_id, first_dim.has_value()));
  return pack_id;
}

// Writes the queue for a call that has just queued `pack_id` (the last queued
// pack) and has not returned its id yet. When the write fails, the call fails
// with it, so its pack must not be written later: it leaves the queue, and
// the packs queued before it, whose callers have their ids, stay.
Result<void> Engine::flush_for_queued_pack(PackId pack_id, bool fixed_key_dim) {
  try {
    auto flushed = flush_write_buffer();
    if (!flushed) take_back_queued_pack(pack_id, fixed_key_dim);
    return flushed;
  } catch (const cdw_core::UnchangedAllocationFailure&) {
    // The flush changed nothing; with the pack taken back, neither did this call.
    take_back_queued_pack(pack_id, fixed_key_dim);
    throw;
  }
}

// Undoes the queuing of `pack_id`, when it is still the last queued pack (a
// flush that stored it and then failed has already written it): its cell ids
// are no longer set aside, its offset holds nothing back, and a key dimension
// it fixed is unset again (no other pack is queued or stored then). Its pack
// id stays taken, as a failed write's does.
void Engine::take_back_queued_pack(PackId pack_id, bool fixed_key_dim) {
  std::optional<PendingPack> taken = write_buffer_->take_back(pack_id);
  if (!taken) return;
  cell_ids_.release(taken->pack.cell_count());
  offsets_.settle(taken->offset);
  if (fixed_key_dim && write_buffer_->empty()) key_dim_.reset();
}

Result<PackWriteRequest> Engine::token_pack_request(OwnerId owner, std::span<const float> token_matrix,
                                                    uint64_t n_tokens, uint64_t dim,
                                                    std::vector<LayerPayload> layer_payloads, float salience,
                                                    std::optional<std::string> text) {
  uint64_t expected_len = 0;
  if (n_tokens == 0 || dim == 0 || __builtin_mul_overflow(n_tokens, dim, &expected_len) ||
      expected_len != token_matrix.size()) {
    return cdw_core::fail(EngineError::malformed_token_matrix(n_tokens, dim, token_matrix.size()));
  }
  CDW_TRY(check_finite_token_matrix(token_matrix, dim));
  PackWriteRequest request;
  request.owner = owner;
  request.retrieval_key = preparing_the_request([&] { return encode_token_matrix(token_matrix, dim); });
  request.layer_payloads = std::move(layer_payloads);
  request.salience = salience;
  request.text = std::move(text);
  return request;
}

Result<PackId> Engine::mem_write_pack_tokens(OwnerId owner, std::span<const float> token_matrix, uint64_t n_tokens,
                                             uint64_t dim, std::vector<LayerPayload> layer_payloads, float salience,
                                             std::optional<std::string> text) {
  CDW_ASSIGN_OR_RETURN(
      PackWriteRequest request,
      token_pack_request(owner, token_matrix, n_tokens, dim, std::move(layer_payloads), salience, std::move(text)));
  return mem_write_pack(std::move(request));
}

// Prepared on the calling thread alone: a caller with threads to spare
// prepares the batch with prepare_packs before it takes the engine lock.
Result<std::vector<PackId>> Engine::mem_write_batch_packs(std::vector<PackWriteRequest> requests) {
  cdw_core::ThreadPool caller_only(1);
  CDW_ASSIGN_OR_RETURN(std::vector<PreparedPack> packs,
                       preparing_the_request([&] { return prepare_packs(std::move(requests), caller_only); }));
  return mem_write_batch_packs(std::move(packs));
}

Result<std::vector<PackId>> Engine::mem_write_batch_packs(std::vector<PreparedPack> packs) {
  CDW_TRY(require_writer());
  if (packs.empty()) return std::vector<PackId>{};
  std::vector<PendingPack> pending;
  std::vector<PackId> ids;
  // Sized before the queued packs are written, so that running short of
  // memory here leaves the engine as it was.
  PackBuffers buffers = sizing_before_any_id([&] {
    pending.reserve(packs.size());
    ids.reserve(packs.size());
    return sized_for_batch(packs);
  });
  CDW_TRY(flush_write_buffer());

  // Checked against the dimension the queued packs fixed; the batch's store
  // fixes it on an engine without one.
  std::optional<uint64_t> first_dim;
  uint64_t cells = 0;
  for (const PreparedPack& pack : packs) {
    CDW_TRY(check_pack_dimension(pack, first_dim));
    cells += pack.cell_count();
  }
  CDW_ASSIGN_OR_RETURN(const PackId first_pack, take_pack_ids(packs.size(), cells));

  for (PreparedPack& pack : packs) {
    const PackId pack_id = first_pack + ids.size();
    ids.push_back(pack_id);
    pending.push_back(PendingPack{pack_id, offsets_.issue(), std::move(pack)});
  }
  CDW_TRY(write_packs_batched(std::move(pending), std::move(buffers)));
  return ids;
}

// The packs are written where they wait: they leave the queue only once
// stored, so a failed write keeps them all, in order, for the next flush.
Result<void> Engine::flush_write_buffer() {
  if (!write_buffer_ || write_buffer_->empty()) return {};
  const std::vector<PendingPack>& queued = write_buffer_->queued();
  PackBuffers buffers =
      sizing_the_flush([&] { return PackBuffers::reserved_for(std::span<const PendingPack>(queued)); });
  if (auto written = write_pending(queued, buffers); !written) {
    // The failed write consumed the cell ids set aside for these packs (its
    // cells may still lie in a segment until their cut is made); set aside
    // as many again for the next try. Should the ids be exhausted, that try
    // fails as the write would have.
    uint64_t cells = 0;
    for (const PendingPack& p : queued) cells += p.pack.cell_count();
    (void)cell_ids_.reserve(cells);
    return written;
  }
  settle_offsets(queued);
  write_buffer_->clear();
  build_graph_when_due();
  return {};
}

Result<void> Engine::write_packs_batched(std::vector<PendingPack> pending, PackBuffers buffers) {
  if (pending.empty()) return {};
  auto written = write_pending(pending, buffers);
  // Written, or failed with the error going back to the caller: either way
  // these offsets no longer hold the durable offset back.
  settle_offsets(pending);
  CDW_TRY(written);
  build_graph_when_due();
  return {};
}

void Engine::settle_offsets(std::span<const PendingPack> packs) {
  std::vector<uint64_t> offsets;
  offsets.reserve(packs.size());
  for (const PendingPack& pack : packs) offsets.push_back(pack.offset);
  offsets_.settle(offsets);
}

// The batch itself: stored, then readable. Every pack was checked when it was
// accepted; the first of them fixes the key dimension of an engine that has
// none once they are stored.
Result<void> Engine::write_pending(std::span<const PendingPack> pending, PackBuffers& buffers) {
  std::vector<PackToStore> packs;
  packs.reserve(pending.size());
  for (const PendingPack& p : pending) packs.push_back(PackToStore{p.pack_id, &p.pack});
  CDW_TRY(store_packs(packs, buffers));
  if (!key_dim_) {
    const uint64_t dim = pending.front().pack.dense_key().size();
    // The cache was built for the batch's first pack; only when that one was
    // refused (its ids would not fit) is another width's built here.
    std::optional<cdw_index::SLB>& cache = buffers.lookaside_cache;
    if (cache && cache->dim() == dim) {
      fix_key_dim(dim, std::move(cache));
    } else {
      fix_key_dim(dim);
    }
  }
  register_packs(packs);
  publish_written();
  return {};
}

// ---- View keys and texts -----------------------------------------------------

Result<uint64_t> Engine::add_view_keys(PackId pack_id, std::span<const std::vector<float>> view_keys) {
  CDW_TRY(require_writer());
  for (const std::vector<float>& key : view_keys) CDW_TRY(check_finite_key(key, "view_keys"));
  const auto first = pack_directory_.retrieval_cell(pack_id);
  if (!first) return cdw_core::fail(EngineError::pack_not_found(pack_id));
  CDW_ASSIGN_OR_RETURN(const CellRecord key_cell,
                       stores_.block_pool->get(*first, cdw_storage::CellParts::header_only()));
  const uint64_t now = cdw_core::wall_clock_ns();
  if (view_keys.empty()) return 0;

  // Every view key is checked before the first is written.
  for (const std::vector<float>& key : view_keys) {
    CDW_ASSIGN_OR_RETURN(const uint64_t length, checked_dense_length(key, "view key"));
    if (key_dim_ && length != *key_dim_) {
      return cdw_core::fail(EngineError::dimension_mismatch(*key_dim_, length, "view key"));
    }
  }

  CDW_ASSIGN_OR_RETURN(const CellId first_cell, cell_ids_.take(view_keys.size()));
  // Each key is synced on its own; readers are told once, of every key
  // stored, whether or not a later one fails.
  uint64_t added = 0;
  for (const std::vector<float>& key : view_keys) {
    CellRecord cell = stamped(now, 0.0f, cdw_core::Tier::Draft);
    cell.key = key;
    cell.cell_id = first_cell + added;
    cell.owner = key_cell.owner;
    cell.pack_id = pack_id;
    cell.view_marker = VIEW_MARKER;
    cell.layer = RETRIEVAL_KEY_LAYER;
    if (auto appended = stores_.block_pool->append(cell); !appended) {
      if (added > 0) publish_to_readers();
      return std::unexpected(std::move(appended.error()));
    }
    register_retrieval_cell(cell.cell_id, cell.owner, cell.key, dense_or_empty(cell.key));
    pack_directory_.add_view_cell(pack_id, cell.cell_id);
    // Governed at once, as a refresh would govern it, so a read that selects
    // the pack through this key touches it like any other.
    governance_.insert(cell.cell_id, cell.importance, cell.tier);
    ++added;
  }
  publish_to_readers();
  build_graph_when_due();
  return added;
}

Result<void> Engine::set_pack_texts(std::span<const std::pair<PackId, std::string>> entries) {
  std::vector<cdw_storage::TextEntry> texts;
  texts.reserve(entries.size());
  for (const auto& [pack_id, text] : entries) texts.push_back(cdw_storage::TextEntry{pack_id, text});
  return store_pack_texts(texts);
}

Result<void> Engine::set_pack_text(PackId pack_id, std::string_view text) {
  const cdw_storage::TextEntry entry{pack_id, text};
  return store_pack_texts(std::span(&entry, 1));
}

Result<void> Engine::store_pack_texts(std::span<const cdw_storage::TextEntry> texts) {
  CDW_TRY(require_writer());
  for (const cdw_storage::TextEntry& entry : texts) {
    if (!pack_directory_.contains(entry.pack_id)) return cdw_core::fail(EngineError::cell_not_found(entry.pack_id));
    CDW_TRY(check_pack_text_length(entry.text.size()));
  }
  CDW_TRY(stores_.text_store->put_batch(texts));
  publish_to_readers();
  return {};
}

}  // namespace cdw_engine
