// The Engine methods that store packs and cells, and the static constructor of
// an engine with a write buffer.
//
// Each write converts its arguments in parameter order (copying every array
// but the payloads of packs, which are read where they lie while attached),
// makes its own checks and computations (contiguity, the salience of
// `salience_mode`, no NaN or infinity in what is stored: ValueError), then
// detaches, takes the engine lock exclusively, runs one
// engine write, releases the lock and re-attaches before it builds the result.
// Nothing is written unless every conversion and check succeeded. Packs are
// encoded on the process's pool before the lock is taken, and single packs
// go through the object's commit queue, so that writers arriving together
// share one append and one data sync.
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine/engine.h"
#include "engine/write/auto_link.h"
#include "engine/write/finite_values.h"
#include "engine/write/prepared_pack.h"
#include "engine/write/salience_mode.h"
#include "python/binding/conversions.h"
#include "python/binding/detached_scope.h"
#include "python/binding/exceptions.h"
#include "python/binding/locked_call.h"
#include "python/binding/number_checks.h"
#include "python/binding/results.h"
#include "python/engine_method_def.h"
#include "python/engine_methods.h"
#include "python/py_engine.h"

namespace cdw_python {
namespace {

using cdw_engine::CellWriteRequest;
using cdw_engine::Engine;
using cdw_engine::PackWriteRequest;
using cdw_engine::PreparedPack;

// The converted payloads (already checked for contiguity) as the engine's.
std::vector<cdw_engine::LayerPayload> engine_payloads(std::vector<LayerPayload>&& payloads) {
  std::vector<cdw_engine::LayerPayload> out;
  out.reserve(payloads.size());
  for (LayerPayload& payload : payloads) {
    out.push_back(cdw_engine::LayerPayload{payload.layer, std::move(payload.data.values)});
  }
  return out;
}

// The items of a sequence argument, not yet converted.
PyResult<std::vector<PyRef>> sequence_items(PyObject* object) {
  return to_sequence(object, [](PyObject* item) -> PyResult<PyRef> { return PyRef::borrow(item); });
}

// The engine's view of each converted pack (its key and text copied, its
// contiguous payloads still held in the caller's arrays); `layers` keeps the
// payload views.
std::vector<cdw_engine::PackWriteView> pack_views(std::span<const PackTuple> packs,
                                                  std::vector<std::vector<cdw_engine::LayerPayloadView>>& layers) {
  layers.assign(packs.size(), {});
  std::vector<cdw_engine::PackWriteView> views;
  views.reserve(packs.size());
  for (size_t i = 0; i < packs.size(); ++i) {
    for (const LayerPayload& payload : packs[i].layer_payloads) layers[i].push_back({payload.layer, payload.values()});
    views.push_back({packs[i].owner, packs[i].retrieval_key.values, layers[i], packs[i].salience, &packs[i].text});
  }
  return views;
}

bool holds_payloads(std::span<const PackTuple> packs) {
  for (const PackTuple& pack : packs) {
    for (const LayerPayload& payload : pack.layer_payloads) {
      if (payload.held) return true;
    }
  }
  return false;
}

using PreparedOrRefused = std::expected<std::vector<PreparedPack>, cdw_engine::PackRefusal>;

// A NaN or infinity anywhere is refused first, as a ValueError; the engine's
// other refusals of a pack are RuntimeErrors.
std::unexpected<PyRaised> raise_refusal(const cdw_engine::PackRefusal& refusal) {
  return refusal.non_finite ? engine_error_to_value_error(refusal.error) : engine_error_to_runtime_error(refusal.error);
}

// Encodes the packs on the process's pool before the engine lock is taken:
// the exclusive section then only numbers, stamps and appends. Payloads held
// in the caller's arrays are read in place, once (their NaN and infinity
// check rides on the quantising pass), so the call stays attached while the
// pool reads them: no other thread of the interpreter runs meanwhile to
// change them, and copying them first would cost as long as encoding them.
// Packs without held payloads are encoded detached, side by side with other
// threads' writes.
PyResult<std::vector<PreparedPack>> prepare_arguments(std::span<const PackTuple> packs) {
  std::vector<std::vector<cdw_engine::LayerPayloadView>> layers;
  const std::vector<cdw_engine::PackWriteView> views = pack_views(packs, layers);
  cdw_core::ThreadPool& codec_pool = shared_codec_pool()->get();
  std::optional<PreparedOrRefused> prepared;
  auto prepare = [&] {
    prepared.emplace(cdw_engine::prepare_pack_views(views, codec_pool, cdw_engine::RefusalOrder::NonFiniteFirst));
  };
  if (holds_payloads(packs)) {
    prepare();
  } else {
    DetachedScope detached;
    prepare();
  }
  if (!*prepared) return raise_refusal(prepared->error());
  return std::move(**prepared);
}

// Encodes a pack of copied payloads on the process's pool, detached.
PyResult<PreparedPack> prepare_unlocked(PackWriteRequest request) {
  cdw_core::ThreadPool& codec_pool = shared_codec_pool()->get();
  std::vector<PackWriteRequest> requests;
  requests.push_back(std::move(request));
  std::optional<cdw_core::Result<std::vector<PreparedPack>>> prepared;
  {
    DetachedScope detached;
    prepared.emplace(cdw_engine::prepare_packs(std::move(requests), codec_pool));
  }
  CDW_PY_ASSIGN(std::vector<PreparedPack> packs, or_runtime_error(std::move(*prepared)));
  return std::move(packs.front());
}

// The pack id a commit through the queue gave, or its failure raised.
PyResult<PyRef> committed_pack_id(cdw_engine::PackCommitQueue::Outcome outcome) {
  if (!outcome) return raise_runtime_error(cdw_engine::EngineLockPoisoned::MESSAGE);
  CDW_PY_ASSIGN(const cdw_core::PackId pack_id, or_runtime_error(std::move(*outcome)));
  return to_python(pack_id);
}

// Commits a prepared single pack through the object's commit queue, detached
// from the wait to the return: writers arriving together share one data sync.
PyResult<PyRef> commit_pack(PyEngine& object, PreparedPack pack) {
  std::optional<cdw_engine::PackCommitQueue::Outcome> outcome;
  {
    DetachedScope detached;
    outcome.emplace(object.commit_queue->write(*object.engine, std::move(pack)));
  }
  return committed_pack_id(std::move(*outcome));
}

// Writes one converted pack: its held payloads are read in place while
// attached, then it is committed detached.
PyResult<PyRef> write_pack_argument(PyEngine& object, const PackTuple& pack) {
  CDW_PY_ASSIGN(std::vector<PreparedPack> prepared, prepare_arguments(std::span<const PackTuple>(&pack, 1)));
  return commit_pack(object, std::move(prepared.front()));
}

PyResult<std::vector<PackTuple>> to_pack_tuples(PyObject* object) { return to_sequence(object, to_pack_tuple); }
PyResult<std::vector<Float32Vector>> to_view_keys(PyObject* object) {
  return to_sequence(object, to_contiguous_float32_vector);
}

// ---- mem_write_pack ---------------------------------------------------------

constexpr const char* kWritePackParams[] = {"owner",    "retrieval_key", "layer_payloads",
                                            "salience", "text",          "salience_mode"};
constexpr ArgSpec kWritePack{"Engine", "mem_write_pack", kWritePackParams, 4};

PyResult<PyRef> mem_write_pack(PyObject* self, const BoundArgs& args) {
  CDW_PY_ASSIGN(auto receiver, borrow_engine(self));
  PackTuple pack;
  CDW_PY_ASSIGN(pack.owner, convert_argument(args, 0, "owner", to_u64));
  CDW_PY_ASSIGN(pack.retrieval_key, convert_argument(args, 1, "retrieval_key", to_contiguous_float32_vector));
  CDW_PY_ASSIGN(pack.layer_payloads, convert_argument(args, 2, "layer_payloads", to_held_layer_payload_list));
  CDW_PY_ASSIGN(const float salience, convert_argument(args, 3, "salience", to_f32));
  CDW_PY_ASSIGN(pack.text, convert_optional_argument(args, 4, "text", to_text));
  CDW_PY_ASSIGN(const std::optional<std::string> mode, convert_optional_argument(args, 5, "salience_mode", to_text));

  CDW_PY_TRY(require_contiguous(pack.retrieval_key));
  CDW_PY_TRY(require_not_nan("salience", salience));
  CDW_PY_ASSIGN(pack.salience,
                or_value_error(cdw_engine::salience_from_mode(mode, pack.retrieval_key.values, salience)));
  CDW_PY_TRY(require_contiguous(pack.layer_payloads));

  return write_pack_argument(receiver.payload(), pack);
}

// ---- mem_write_pack_tokens --------------------------------------------------

constexpr const char* kWritePackTokensParams[] = {"owner",    "token_matrix", "layer_payloads",
                                                  "salience", "text",         "salience_mode"};
constexpr ArgSpec kWritePackTokens{"Engine", "mem_write_pack_tokens", kWritePackTokensParams, 4};

PyResult<PyRef> mem_write_pack_tokens(PyObject* self, const BoundArgs& args) {
  CDW_PY_ASSIGN(auto receiver, borrow_engine(self));
  CDW_PY_ASSIGN(const uint64_t owner, convert_argument(args, 0, "owner", to_u64));
  CDW_PY_ASSIGN(Float32Matrix matrix, convert_argument(args, 1, "token_matrix", to_float32_matrix));
  CDW_PY_ASSIGN(std::vector<LayerPayload> payloads, convert_argument(args, 2, "layer_payloads", to_layer_payload_list));
  CDW_PY_ASSIGN(float salience, convert_argument(args, 3, "salience", to_f32));
  CDW_PY_ASSIGN(std::optional<std::string> text, convert_optional_argument(args, 4, "text", to_text));
  CDW_PY_ASSIGN(const std::optional<std::string> mode, convert_optional_argument(args, 5, "salience_mode", to_text));

  CDW_PY_TRY(require_not_nan("salience", salience));
  // The mode is examined only for a matrix the engine will accept: an empty
  // matrix is the engine's MalformedTokenMatrix, whatever the mode says.
  if (mode && *mode != "none" && matrix.rows > 0 && matrix.cols > 0) {
    const std::vector<float> encoded = cdw_engine::encode_token_matrix(matrix.values, matrix.cols);
    CDW_PY_ASSIGN(salience, or_value_error(cdw_engine::salience_from_mode(mode, encoded, salience)));
  }
  CDW_PY_TRY(require_contiguous(payloads));
  std::vector<cdw_engine::LayerPayload> layers = engine_payloads(std::move(payloads));
  if (matrix.rows > 0 && matrix.cols > 0) {  // an empty matrix is the engine's MalformedTokenMatrix
    CDW_PY_TRY(or_value_error(cdw_engine::check_finite_token_matrix(matrix.values, matrix.cols)));
    for (const cdw_engine::LayerPayload& layer : layers) {
      CDW_PY_TRY(or_value_error(cdw_engine::check_finite_payload(layer.data, "layer_payloads", layer.layer_idx)));
    }
  }

  CDW_PY_ASSIGN(PackWriteRequest request,
                or_runtime_error(Engine::token_pack_request(owner, matrix.values, matrix.rows, matrix.cols,
                                                            std::move(layers), salience, std::move(text))));
  CDW_PY_ASSIGN(PreparedPack pack, prepare_unlocked(std::move(request)));
  return commit_pack(receiver.payload(), std::move(pack));
}

// ---- mem_write_batch_packs --------------------------------------------------

constexpr const char* kPacksParams[] = {"packs"};
constexpr ArgSpec kWriteBatchPacks{"Engine", "mem_write_batch_packs", kPacksParams, 1};

PyResult<PyRef> mem_write_batch_packs(PyObject* self, const BoundArgs& args) {
  CDW_PY_ASSIGN(auto receiver, borrow_engine(self));
  // Every tuple is converted before any array's contiguity is checked.
  CDW_PY_ASSIGN(const std::vector<PackTuple> packs, convert_argument(args, 0, "packs", to_pack_tuples));
  if (packs.empty()) return checked(PyList_New(0));  // no lock, no engine call

  for (std::size_t i = 0; i < packs.size(); ++i) {
    const PackTuple& pack = packs[i];
    if (!pack.retrieval_key.contiguous || !contiguous(pack.layer_payloads) || std::isnan(pack.salience)) {
      // Each pack is checked in full before the next: a NaN or infinity in
      // an earlier pack is refused before this pack's fault.
      std::vector<std::vector<cdw_engine::LayerPayloadView>> layers;
      const auto views = pack_views(std::span(packs).first(i), layers);
      for (const cdw_engine::PackWriteView& view : views) {
        CDW_PY_TRY(or_value_error(cdw_engine::check_finite_pack(view)));
      }
      CDW_PY_TRY(require_contiguous(pack.retrieval_key));
      CDW_PY_TRY(require_contiguous(pack.layer_payloads));
      CDW_PY_TRY(require_not_nan("salience", pack.salience));
    }
  }

  CDW_PY_ASSIGN(std::vector<PreparedPack> prepared_packs, prepare_arguments(packs));
  auto outcome = run_detached<LockMode::Exclusive>(
      receiver, [&](Engine& engine) { return engine.mem_write_batch_packs(std::move(prepared_packs)); });
  CDW_PY_ASSIGN(const std::vector<cdw_core::PackId> ids, engine_result(std::move(outcome)));
  return to_python(ids);
}

// ---- mem_write_pack_with_auto_link ------------------------------------------

constexpr const char* kAutoLinkParams[] = {"owner",    "retrieval_key",       "layer_payloads",
                                           "salience", "auto_link_threshold", "text"};
constexpr ArgSpec kWritePackAutoLink{"Engine", "mem_write_pack_with_auto_link", kAutoLinkParams, 4};

PyResult<PyRef> mem_write_pack_with_auto_link(PyObject* self, const BoundArgs& args) {
  CDW_PY_ASSIGN(auto receiver, borrow_engine(self));
  PackWriteRequest request;
  CDW_PY_ASSIGN(request.owner, convert_argument(args, 0, "owner", to_u64));
  CDW_PY_ASSIGN(Float32Vector key, convert_argument(args, 1, "retrieval_key", to_contiguous_float32_vector));
  CDW_PY_ASSIGN(std::vector<LayerPayload> payloads, convert_argument(args, 2, "layer_payloads", to_layer_payload_list));
  CDW_PY_ASSIGN(request.salience, convert_argument(args, 3, "salience", to_f32));
  CDW_PY_ASSIGN(const std::optional<float> threshold,
                convert_optional_argument(args, 4, "auto_link_threshold", to_f32));
  CDW_PY_ASSIGN(request.text, convert_optional_argument(args, 5, "text", to_text));

  CDW_PY_TRY(require_contiguous(key));
  CDW_PY_TRY(require_contiguous(payloads));
  CDW_PY_TRY(require_not_nan("salience", request.salience));
  if (threshold) CDW_PY_TRY(require_not_nan("auto_link_threshold", *threshold));
  request.retrieval_key = std::move(key.values);
  request.layer_payloads = engine_payloads(std::move(payloads));
  CDW_PY_TRY(or_value_error(cdw_engine::check_finite_pack(request)));
  const float link_threshold = threshold.value_or(cdw_engine::DEFAULT_AUTO_LINK_THRESHOLD);

  auto outcome = run_detached<LockMode::Exclusive>(receiver, [&](Engine& engine) {
    return engine.mem_write_pack_with_auto_link(std::move(request), link_threshold);
  });
  CDW_PY_ASSIGN(const cdw_engine::AutoLinkedWrite result, engine_result(std::move(outcome)));
  CDW_PY_ASSIGN(PyRef dict, new_dict());
  CDW_PY_TRY(set_u64_item(dict.get(), "pack_id", result.pack_id));
  CDW_PY_ASSIGN(PyRef linked, to_python(result.linked));
  CDW_PY_TRY(set_item(dict.get(), "linked_pack_ids", std::move(linked)));
  return dict;
}

// ---- add_view_keys ----------------------------------------------------------

constexpr const char* kViewKeysParams[] = {"pack_id", "view_keys"};
constexpr ArgSpec kAddViewKeys{"Engine", "add_view_keys", kViewKeysParams, 2};

PyResult<PyRef> add_view_keys(PyObject* self, const BoundArgs& args) {
  CDW_PY_ASSIGN(auto receiver, borrow_engine(self));
  CDW_PY_ASSIGN(const uint64_t pack_id, convert_argument(args, 0, "pack_id", to_u64));
  CDW_PY_ASSIGN(std::vector<Float32Vector> keys, convert_argument(args, 1, "view_keys", to_view_keys));
  // A view key that is not contiguous refuses the whole call (TypeError).
  CDW_PY_TRY(require_contiguous_items(keys));
  std::vector<std::vector<float>> view_keys;
  view_keys.reserve(keys.size());
  for (Float32Vector& key : keys) view_keys.push_back(std::move(key.values));
  for (const std::vector<float>& key : view_keys) {
    CDW_PY_TRY(or_value_error(cdw_engine::check_finite_key(key, "view_keys")));
  }

  auto outcome = run_detached<LockMode::Exclusive>(
      receiver, [&](Engine& engine) { return engine.add_view_keys(pack_id, view_keys); });
  CDW_PY_ASSIGN(const uint64_t added, engine_result(std::move(outcome)));
  return to_python(added);
}

// ---- mem_write --------------------------------------------------------------

constexpr const char* kWriteParams[] = {"owner", "layer", "key", "value", "salience", "parent_cell_id"};
constexpr ArgSpec kWrite{"Engine", "mem_write", kWriteParams, 6};

PyResult<PyRef> mem_write(PyObject* self, const BoundArgs& args) {
  CDW_PY_ASSIGN(auto receiver, borrow_engine(self));
  CDW_PY_ASSIGN(const uint64_t owner, convert_argument(args, 0, "owner", to_u64));
  CDW_PY_ASSIGN(const uint16_t layer, convert_argument(args, 1, "layer", to_u16));
  CDW_PY_ASSIGN(Float32Vector key, convert_argument(args, 2, "key", to_contiguous_float32_vector));
  CDW_PY_ASSIGN(Float32Vector value, convert_argument(args, 3, "value", to_contiguous_float32_vector));
  CDW_PY_ASSIGN(const float salience, convert_argument(args, 4, "salience", to_f32));
  CDW_PY_ASSIGN(const std::optional<uint64_t> parent, convert_optional_argument(args, 5, "parent_cell_id", to_u64));
  CDW_PY_TRY(require_contiguous(key));
  CDW_PY_TRY(require_contiguous(value));
  CDW_PY_TRY(require_not_nan("salience", salience));
  CDW_PY_TRY(or_value_error(cdw_engine::check_finite_key(key.values, "key", layer)));
  CDW_PY_TRY(or_value_error(cdw_engine::check_finite_payload(value.values, "value", layer)));

  // The parent is checked against the engine under the same hold as the write.
  auto outcome = run_detached<LockMode::Exclusive>(receiver, [&](Engine& engine) -> CheckedResult<cdw_core::CellId> {
    const std::optional<cdw_core::CellId> parents[] = {parent};
    if (auto check = engine.check_parents(parents); !check) {
      return std::unexpected(std::move(check.error()));
    }
    return engine.mem_write(owner, layer, key.values, value.values, salience, parent);
  });
  CDW_PY_ASSIGN(const cdw_core::CellId cell_id, checked_engine_result(std::move(outcome)));
  return to_python(cell_id);
}

// ---- mem_write_batch --------------------------------------------------------

constexpr const char* kRequestsParams[] = {"requests"};
constexpr ArgSpec kWriteBatch{"Engine", "mem_write_batch", kRequestsParams, 1};

PyResult<PyRef> mem_write_batch(PyObject* self, const BoundArgs& args) {
  CDW_PY_ASSIGN(auto receiver, borrow_engine(self));
  // Only the sequence itself is named after the parameter; an item's errors
  // are raised as its conversion raised them.
  CDW_PY_ASSIGN(const std::vector<PyRef> items, convert_argument(args, 0, "requests", sequence_items));
  std::vector<CellWriteRequest> requests;
  requests.reserve(items.size());
  for (const PyRef& item : items) {
    CDW_PY_ASSIGN(RequestTuple request, extract_write_request(item.get()));
    CDW_PY_TRY(require_contiguous(request.key));
    CDW_PY_TRY(require_contiguous(request.value));
    CDW_PY_TRY(require_not_nan("salience", request.salience));
    requests.push_back(CellWriteRequest{request.owner, request.layer, std::move(request.key.values),
                                        std::move(request.value.values), request.salience, request.parent});
    CDW_PY_TRY(or_value_error(cdw_engine::check_finite_cell(requests.back())));
  }
  std::vector<std::optional<cdw_core::CellId>> parents;
  parents.reserve(requests.size());
  for (const CellWriteRequest& request : requests) parents.push_back(request.parent);

  auto outcome =
      run_detached<LockMode::Exclusive>(receiver, [&](Engine& engine) -> CheckedResult<std::vector<cdw_core::CellId>> {
        if (auto check = engine.check_parents(parents); !check) {
          return std::unexpected(std::move(check.error()));
        }
        return engine.mem_write_batch(requests);
      });
  CDW_PY_ASSIGN(const std::vector<cdw_core::CellId> ids, checked_engine_result(std::move(outcome)));
  return to_python(ids);
}

// ---- open_with_write_buffer (static) ----------------------------------------

constexpr const char* kOpenBufferedParams[] = {"path", "max_batch_size", "max_idle_ms"};
constexpr ArgSpec kOpenWithWriteBuffer{"Engine", "open_with_write_buffer", kOpenBufferedParams, 2};

// Attached throughout, like the constructor: the new engine is not shared, so
// no lock is waited for.
PyResult<PyRef> open_with_write_buffer(PyObject* /*no receiver*/, const BoundArgs& args) {
  CDW_PY_ASSIGN(const std::string path, convert_argument(args, 0, "path", to_path));
  CDW_PY_ASSIGN(const uint64_t max_batch_size, convert_argument(args, 1, "max_batch_size", to_u64));
  uint64_t max_idle_ms = 0;  // None is not "omitted": it is refused like any other non-integer
  if (args[2]) {
    CDW_PY_ASSIGN(max_idle_ms, convert_argument(args, 2, "max_idle_ms", to_u64));
  }
  auto opened = Engine::open(path, cdw_engine::EngineOptions{
                                       .write_buffer = cdw_engine::WriteBufferSettings{max_batch_size, max_idle_ms},
                                   });
  if (!opened) return engine_error_to_runtime_error(opened.error());
  return create_engine_object(std::move(*opened));
}

}  // namespace

std::span<const PyMethodDef> engine_write_methods() {
  static const PyMethodDef methods[] = {
      fastcall_method<kWrite, mem_write>(
          "mem_write($self, owner, layer, key, value, salience, parent_cell_id)\n--\n\n"
          "Write one cell of the cell-level interface and return its cell id.\n"
          "`parent_cell_id` (None for none) gives the new cell a CausedBy edge to that cell."),
      fastcall_method<kWriteBatch, mem_write_batch>(
          "mem_write_batch($self, requests)\n--\n\n"
          "Write cells of the cell-level interface with one data sync; each request is a tuple\n"
          "(owner, layer, key, value, salience, parent_cell_id). Returns the cell ids in order."),
      fastcall_method<kOpenWithWriteBuffer, open_with_write_buffer>(
          "open_with_write_buffer(path, max_batch_size, max_idle_ms=0)\n--\n\n"
          "Open an engine whose pack writes are queued and written as one batch once\n"
          "`max_batch_size` packs wait (or on flush_buffer, flush, a snapshot or\n"
          "mem_write_batch_packs). A queued pack's id is final at once; the pack becomes\n"
          "readable when the batch is written. `max_idle_ms` is accepted and has no\n"
          "effect: nothing writes the queue on a timer. Packs still queued when the engine\n"
          "is released are discarded.",
          METH_STATIC),
      fastcall_method<kWriteBatchPacks, mem_write_batch_packs>(
          "mem_write_batch_packs($self, packs)\n--\n\n"
          "Write packs as one batch: one data sync of their cells and, when any has a text,\n"
          "one of the texts, synced after the cells and before any pack is readable; each pack\n"
          "is a tuple (owner, retrieval_key, layer_payloads, salience, text). Returns the pack\n"
          "ids in order."),
      fastcall_method<kWritePackTokens, mem_write_pack_tokens>(
          "mem_write_pack_tokens($self, owner, token_matrix, layer_payloads, salience, text=None, "
          "salience_mode=None)\n--\n\n"
          "Write a pack whose retrieval key is the encoded per-token key of `token_matrix`\n"
          "(n_tokens x dim float32). Returns the pack id."),
      fastcall_method<kWritePack, mem_write_pack>(
          "mem_write_pack($self, owner, retrieval_key, layer_payloads, salience, text=None, "
          "salience_mode=None)\n--\n\n"
          "Write one pack: a retrieval key, one float32 payload per layer as (layer_idx, data)\n"
          "tuples, a salience that sets its initial importance and an optional text.\n"
          "`salience_mode` \"l2\" or \"max\" derives the salience from the key instead.\n"
          "Returns the pack id."),
      fastcall_method<kAddViewKeys, add_view_keys>(
          "add_view_keys($self, pack_id, view_keys)\n--\n\n"
          "Add extra retrieval keys to a stored pack; returns how many were added."),
      fastcall_method<kWritePackAutoLink, mem_write_pack_with_auto_link>(
          "mem_write_pack_with_auto_link($self, owner, retrieval_key, layer_payloads, salience, "
          "auto_link_threshold=None, text=None)\n--\n\n"
          "Write a pack and link it (Follows, both ways) to the best earlier pack of the same\n"
          "owner when that pack's read score reaches `auto_link_threshold` (250.0 when None).\n"
          "Returns {\"pack_id\": int, \"linked_pack_ids\": list[int]}."),
  };
  return methods;
}

}  // namespace cdw_python
