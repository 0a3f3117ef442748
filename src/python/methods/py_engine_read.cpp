// The Engine methods that read whole packs: the top-k read (optionally
// confirmed), its batch form, the multi-layer fusion, the two trace-boosted
// reads and the load of one pack by id.
//
// Each read converts and copies its arguments while attached, detaches for
// the engine lock and the read, and builds the pack dictionaries only after
// it has released the lock and re-attached. A confirmed read waits for
// durability after that, detached again and holding no engine lock, so the
// writers it waits for can proceed.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/quoted.h"
#include "engine/engine.h"
#include "engine/read/confirmed_read.h"
#include "python/binding/conversions.h"
#include "python/binding/detached_scope.h"
#include "python/binding/exceptions.h"
#include "python/binding/locked_call.h"
#include "python/binding/number_checks.h"
#include "python/binding/results.h"
#include "python/engine_method_def.h"
#include "python/engine_methods.h"
#include "python/pack_results.h"
#include "python/py_engine.h"

namespace cdw_python {
namespace {

using cdw_engine::Engine;
using cdw_engine::PackReadResult;
using OwnerFilter = std::optional<uint64_t>;

// ---- mem_read_pack ----------------------------------------------------------

constexpr const char* kReadPackParams[] = {"query_key", "k", "owner"};
// ``mode`` and ``timeout_ms`` can be given only by keyword. mem_read_pack reads them as args[3]
// and args[4], right after the three positional slots.
constexpr KeywordOnlyParam kReadPackKeywordOnly[] = {{"mode", false}, {"timeout_ms", false}};
constexpr ArgSpec kReadPack{"Engine", "mem_read_pack", kReadPackParams, 2, kReadPackKeywordOnly};

// This message is raised when mode is 'confirmed' but timeout_ms is absent, so a confirmed read
// never starts without a deadline.
constexpr const char* kConfirmedNeedsTimeout =
    "mode='confirmed' requires timeout_ms (a confirmed read without a deadline can hang indefinitely)";

// RuntimeError for a confirmed read whose wait timed out, with the time
// waited; any other engine error maps as usual.
std::unexpected<PyRaised> read_error_to_runtime_error(const cdw_core::EngineError& error) {
  // Only a confirmed-read timeout gets its own message, built from the error's number. For
  // example, 250 gives "confirmed read timeout: durability did not reach target within 250 ms".
  if (error.kind() != cdw_core::ErrorKind::ConfirmedReadTimeout) return engine_error_to_runtime_error(error);
  return raise_runtime_error("confirmed read timeout: durability did not reach target within " +
                             std::to_string(error.number()) + " ms");
}

// All arguments are converted and checked while attached. The query check and the targeted read
// then run under one shared lock, detached. A confirmed read waits for durability after the lock
// is released. Errors from the locked step become ValueError; errors in the packs or the wait
// become RuntimeError.
PyResult<PyRef> mem_read_pack(PyObject* self, const BoundArgs& args) {
  CDW_PY_ASSIGN(auto receiver, borrow_engine(self));
  CDW_PY_ASSIGN(const Float32Vector query, convert_argument(args, 0, "query_key", to_contiguous_float32_vector));
  CDW_PY_ASSIGN(const uint64_t k, convert_argument(args, 1, "k", to_u64));
  CDW_PY_ASSIGN(const OwnerFilter owner, convert_optional_argument(args, 2, "owner", to_u64));
  // This is the mode when the keyword is absent: a null args[3] means it was not passed.
  std::string mode = "unconfirmed";
  if (args[3]) {
    CDW_PY_ASSIGN(mode, convert_argument(args, 3, "mode", to_text));
  }  // None is refused
  // timeout_ms is converted in both modes, but only a confirmed read uses its value.
  CDW_PY_ASSIGN(const std::optional<uint64_t> timeout_ms, convert_optional_argument(args, 4, "timeout_ms", to_u64));

  bool confirmed = false;
  // The match is exact, so "Confirmed" or "CONFIRMED" falls to the unknown-mode error below, with
  // the value quoted.
  if (mode == "confirmed") {
    if (!timeout_ms) return raise_value_error(kConfirmedNeedsTimeout);
    confirmed = true;
  } else if (mode != "unconfirmed") {
    return raise_value_error("unknown mode " + cdw_core::quoted_debug(mode) +
                             ": expected 'unconfirmed' or 'confirmed'");
  }
  // The contiguity check runs after every argument has been validated and before the engine lock
  // is taken.
  CDW_PY_TRY(require_contiguous(query));

  // The target is recorded in both modes, under the lock and before the read.
  CDW_PY_ASSIGN(auto targeted,
                run_detached<LockMode::Shared>(
                    receiver, [&](const Engine& engine) -> cdw_core::Result<cdw_engine::TargetedPackRead> {
                      // The query is checked under the same lock as the read, so the engine state
                      // it is checked against cannot change before the read uses it.
                      if (auto check = engine.check_read_query(query.values); !check) {
                        return std::unexpected(std::move(check.error()));
                      }
                      return cdw_engine::read_pack_with_target(engine, query.values, k, owner);
                    }));
  // A failure here, including a refused query, is raised as ValueError. That is unlike the
  // RuntimeError raised below for the packs and the wait.
  if (!targeted) return engine_error_to_value_error(targeted.error());
  cdw_engine::TargetedPackRead read = std::move(*targeted);
  cdw_core::Result<std::vector<PackReadResult>> packs;
  if (confirmed) {
    // Detached a second time: the wait holds neither the engine lock nor the interpreter.
    DetachedScope detached;
    // confirm_pack_read takes the read with its recorded target. It returns the packs only once
    // durability reaches that target, or a timeout error after timeout_ms milliseconds.
    packs = cdw_engine::confirm_pack_read(std::move(read), cdw_storage::WaitTimeout::from_millis(*timeout_ms));
  } else {
    // Unconfirmed: the packs computed under the lock are returned as they are, and the recorded
    // target goes unused.
    packs = std::move(read.packs);
  }
  if (!packs) return read_error_to_runtime_error(packs.error());
  // The pack dicts are built here, attached, with the engine lock already released.
  return packs_to_list(*packs, shared_codec_pool());
}

// ---- mem_read_pack_batch ----------------------------------------------------

constexpr const char* kReadPackBatchParams[] = {"queries", "k", "owner"};
// All three parameters are required here, so owner has no default, unlike mem_read_pack.
constexpr ArgSpec kReadPackBatch{"Engine", "mem_read_pack_batch", kReadPackBatchParams, 3};

// The same text is raised for a bad whole value and for a bad item in a list, so the message does
// not say which item failed.
constexpr const char* kBadBatchK = "k must be an int or a list[int]";
constexpr const char* kBadBatchOwner = "owner must be int | None | list[int | None]";

// The items of a per-query sequence argument (not a str), each converted by
// `convert`; empty on any failure, with the exception cleared.
template <typename Convert>
auto per_query_items(PyObject* object, Convert convert)
    -> std::optional<std::vector<typename std::invoke_result_t<Convert, PyObject*>::value_type>> {
  // A str is a sequence but is refused, so "abc" is never split into per-character items.
  if (PyUnicode_Check(object) || !PySequence_Check(object)) return std::nullopt;
  auto items = to_sequence(object, convert);
  // When any item fails, its pending exception is cleared. The callers then raise their own
  // ValueError, so the item's own message is dropped.
  if (!items) {
    PyErr_Clear();
    return std::nullopt;
  }
  return std::move(*items);
}

// One k for every query (an int), or one per query (a sequence of ints).
PyResult<std::vector<uint64_t>> batch_k(PyObject* object, std::size_t queries) {
  // PyIndex_Check accepts int and anything with __index__. bool is an int, so k=True means k=1 for
  // every query.
  if (PyIndex_Check(object)) {
    auto k = to_u64(object);
    // A value to_u64 refuses, such as -1, has its error cleared and replaced by the fixed message.
    if (!k) {
      PyErr_Clear();
      return raise_value_error(kBadBatchK);
    }
    // With 3 queries and k=5, this gives [5, 5, 5].
    return std::vector<uint64_t>(queries, *k);
  }
  auto ks = per_query_items(object, [](PyObject* item) -> PyResult<uint64_t> {
    // A float item is refused rather than truncated. For example, [5, 2.0] raises the k message.
    if (!PyIndex_Check(item)) return raise_value_error(kBadBatchK);
    return to_u64(item);
  });
  if (!ks) return raise_value_error(kBadBatchK);
  // The lengths must match exactly. Two ks for three queries raise "k list length 2 does not match
  // queries length 3".
  if (ks->size() != queries) {
    return raise_value_error("k list length " + std::to_string(ks->size()) + " does not match queries length " +
                             std::to_string(queries));
  }
  return std::move(*ks);
}

// No filter (None), one owner for every query (an int), or one filter per
// query (a sequence of None or ints).
PyResult<std::vector<OwnerFilter>> batch_owner(PyObject* object, std::size_t queries) {
  // None gives one empty filter per query, so no query is filtered by owner.
  if (object == Py_None) return std::vector<OwnerFilter>(queries);
  if (PyIndex_Check(object)) {
    auto owner = to_u64(object);
    if (!owner) {
      PyErr_Clear();
      return raise_value_error(kBadBatchOwner);
    }
    return std::vector<OwnerFilter>(queries, *owner);
  }
  auto owners = per_query_items(object, [](PyObject* item) -> PyResult<OwnerFilter> {
    // A None item leaves that one query unfiltered. For example, [7, None] filters only the first
    // query, by owner 7.
    if (item == Py_None) return OwnerFilter{};
    if (!PyIndex_Check(item)) return raise_value_error(kBadBatchOwner);
    // If to_u64 fails here, its error propagates out of the lambda, and per_query_items clears it.
    CDW_PY_ASSIGN(const uint64_t owner, to_u64(item));
    return OwnerFilter{owner};
  });
  if (!owners) return raise_value_error(kBadBatchOwner);
  if (owners->size() != queries) {
    return raise_value_error("owner list length " + std::to_string(owners->size()) + " does not match queries length " +
                             std::to_string(queries));
  }
  return std::move(*owners);
}

// Each k and owner is expanded to one per query before the lock is taken. Each query is then
// paired with its k and owner, and all of them are read under a single shared lock. The result is
// a list with one pack list per query, in query order.
PyResult<PyRef> mem_read_pack_batch(PyObject* self, const BoundArgs& args) {
  CDW_PY_ASSIGN(auto receiver, borrow_engine(self));
  // This vector is not const because each query is moved into the batch below.
  CDW_PY_ASSIGN(std::vector<std::vector<float>> queries, convert_argument(args, 0, "queries", to_float32_vector_list));
  if (queries.empty()) return checked(PyList_New(0));  // k and owner are not examined
  CDW_PY_ASSIGN(const std::vector<uint64_t> ks, batch_k(args[1], queries.size()));
  CDW_PY_ASSIGN(const std::vector<OwnerFilter> owners, batch_owner(args[2], queries.size()));

  std::vector<cdw_engine::PackQuery> batch;
  batch.reserve(queries.size());
  for (std::size_t i = 0; i < queries.size(); ++i) {
    // queries[i] is moved from and is not read again after this loop.
    batch.push_back(cdw_engine::PackQuery{std::move(queries[i]), ks[i], owners[i]});
  }
  // One detach and one shared lock for the whole batch.
  auto outcome = run_detached<LockMode::Shared>(
      receiver, [&](const Engine& engine) -> CheckedResult<std::vector<std::vector<PackReadResult>>> {
        // Every query is checked before any read, so one bad query fails the whole batch and no
        // partial results come back.
        for (const cdw_engine::PackQuery& query : batch) {
          auto check = engine.check_read_query(query.query);
          if (!check) return std::unexpected(std::move(check.error()));
        }
        return engine.mem_read_pack_batch(batch);
      });
  CDW_PY_ASSIGN(const auto results, checked_engine_result(std::move(outcome)));
  PackCodecPool* pool = shared_codec_pool();
  return to_python_list(results, [&](const std::vector<PackReadResult>& packs) { return packs_to_list(packs, pool); });
}

// ---- mem_read_multi_layer ---------------------------------------------------

constexpr const char* kMultiLayerParams[] = {"query_keys", "k", "owner", "rrf_k"};
constexpr ArgSpec kMultiLayer{"Engine", "mem_read_multi_layer", kMultiLayerParams, 2};

// This is the rank constant used when rrf_k is not given; an explicit value must fit in 32 bits.
constexpr uint32_t kDefaultRrfK = 60;

PyResult<PyRef> mem_read_multi_layer(PyObject* self, const BoundArgs& args) {
  CDW_PY_ASSIGN(auto receiver, borrow_engine(self));
  CDW_PY_ASSIGN(const std::vector<std::vector<float>> query_keys,
                convert_argument(args, 0, "query_keys", to_float32_vector_list));
  CDW_PY_ASSIGN(const uint64_t k, convert_argument(args, 1, "k", to_u64));
  CDW_PY_ASSIGN(const OwnerFilter owner, convert_optional_argument(args, 2, "owner", to_u64));
  uint32_t rrf_k = kDefaultRrfK;
  if (args[3]) {
    CDW_PY_ASSIGN(rrf_k, convert_argument(args, 3, "rrf_k", to_u32));
  }
  // Unlike the batch read, k, owner and rrf_k are all converted before this early return. So a bad
  // k raises even when query_keys is empty.
  if (query_keys.empty()) return checked(PyList_New(0));

  auto outcome = run_detached<LockMode::Shared>(
      receiver, [&](const Engine& engine) -> CheckedResult<std::vector<cdw_engine::FusedPackResult>> {
        // Every key is checked before fusion, and the first key refused stops the call without any
        // read.
        for (const std::vector<float>& query : query_keys) {
          auto check = engine.check_read_query(query);
          if (!check) return std::unexpected(std::move(check.error()));
        }
        return engine.mem_read_multi_layer(query_keys, k, owner, rrf_k);
      });
  CDW_PY_ASSIGN(const auto fused, checked_engine_result(std::move(outcome)));
  PackCodecPool* pool = shared_codec_pool();
  return to_python_list(fused, [&](const cdw_engine::FusedPackResult& result) {
    // The fused score is passed where a plain read passes nothing, so each dict gains "rrf_score".
    return pack_to_dict(result.pack, result.rrf_score, pool);
  });
}

// ---- the trace-boosted reads -----------------------------------------------

constexpr const char* kTraceBoostParams[] = {"query_key", "k", "owner", "boost_factor"};
// The two trace-boosted methods share one parameter list, and all four parameters are required.
constexpr ArgSpec kTraceBoost{"Engine", "mem_read_pack_with_trace_boost", kTraceBoostParams, 4};
constexpr ArgSpec kTraceBoostFollow{"Engine", "mem_read_pack_with_trace_boost_and_follow", kTraceBoostParams, 4};

// Follow is fixed at compile time, and each instantiation is registered as its own Python method.
template <bool Follow>
PyResult<PyRef> trace_boosted_read(PyObject* self, const BoundArgs& args) {
  CDW_PY_ASSIGN(auto receiver, borrow_engine(self));
  CDW_PY_ASSIGN(const Float32Vector query, convert_argument(args, 0, "query_key", to_contiguous_float32_vector));
  CDW_PY_ASSIGN(const uint64_t k, convert_argument(args, 1, "k", to_u64));
  CDW_PY_ASSIGN(const OwnerFilter owner, convert_optional_argument(args, 2, "owner", to_u64));
  CDW_PY_ASSIGN(const float boost_factor, convert_argument(args, 3, "boost_factor", to_f32));
  CDW_PY_TRY(require_contiguous(query));
  // A NaN boost_factor is refused before the engine lock is taken.
  CDW_PY_TRY(require_not_nan("boost_factor", boost_factor));

  auto outcome =
      run_detached<LockMode::Shared>(receiver, [&](const Engine& engine) -> CheckedResult<std::vector<PackReadResult>> {
        if (auto check = engine.check_read_query(query.values); !check) {
          return std::unexpected(std::move(check.error()));
        }
        // With if constexpr, each instantiation compiles a call to only its own engine method.
        if constexpr (Follow) {
          return engine.mem_read_pack_with_trace_boost_and_follow(query.values, k, owner, boost_factor);
        } else {
          return engine.mem_read_pack_with_trace_boost(query.values, k, owner, boost_factor);
        }
      });
  CDW_PY_ASSIGN(const std::vector<PackReadResult> packs, checked_engine_result(std::move(outcome)));
  return packs_to_list(packs, shared_codec_pool());
}

// ---- load_pack_by_id --------------------------------------------------------

constexpr const char* kLoadPackParams[] = {"pack_id"};
constexpr ArgSpec kLoadPack{"Engine", "load_pack_by_id", kLoadPackParams, 1};

PyResult<PyRef> load_pack_by_id(PyObject* self, const BoundArgs& args) {
  CDW_PY_ASSIGN(auto receiver, borrow_engine(self));
  CDW_PY_ASSIGN(const uint64_t pack_id, convert_argument(args, 0, "pack_id", to_u64));
  // Exclusive: the load runs alone.
  auto outcome = run_detached<LockMode::Exclusive>(
      receiver, [&](Engine& engine) { return std::as_const(engine).load_pack_by_id(pack_id); });
  CDW_PY_ASSIGN(const PackReadResult pack, engine_result(std::move(outcome)));
  // No score is passed, and the docstring gives 0.0 for a pack loaded by id.
  return pack_to_dict(pack, std::nullopt, shared_codec_pool());
}

}  // namespace

// The span refers to a function-local static array, so it stays valid after the call returns.
std::span<const PyMethodDef> engine_read_methods() {
  // The array is built once, on the first call, and later calls return the same entries.
  static const PyMethodDef methods[] = {
      fastcall_method<kReadPack, mem_read_pack>(
          "mem_read_pack($self, query_key, k, owner=None, *, mode='unconfirmed', timeout_ms=None)\n--\n\n"
          "The top-k packs for a query key (dense or encoded per-token), best first, as dicts\n"
          "{pack_id, owner, score, tier, layers, text}; `owner` filters by owner.\n"
          "mode='confirmed' (with timeout_ms) returns only once every write issued before the\n"
          "read is durable, and raises RuntimeError when that takes longer than timeout_ms."),
      fastcall_method<kReadPackBatch, mem_read_pack_batch>(
          "mem_read_pack_batch($self, queries, k, owner)\n--\n\n"
          "One mem_read_pack per query under one engine lock. `k` is an int or one int per\n"
          "query; `owner` is None, an int, or one int-or-None per query. Returns one list of\n"
          "pack dicts per query, in query order."),
      fastcall_method<kMultiLayer, mem_read_multi_layer>(
          "mem_read_multi_layer($self, query_keys, k, owner=None, rrf_k=60)\n--\n\n"
          "Fuse one pack read per query key by reciprocal rank; each pack dict also carries\n"
          "its fused \"rrf_score\"."),
      fastcall_method<kLoadPack, load_pack_by_id>(
          "load_pack_by_id($self, pack_id)\n--\n\n"
          "One pack by id as a pack dict (score 0.0); RuntimeError for an unknown pack."),
      fastcall_method<kTraceBoost, trace_boosted_read<false>>(
          "mem_read_pack_with_trace_boost($self, query_key, k, owner, boost_factor)\n--\n\n"
          "Pack read whose scores are raised by 1 + boost_factor x the pack's number of trace links."),
      fastcall_method<kTraceBoostFollow, trace_boosted_read<true>>(
          "mem_read_pack_with_trace_boost_and_follow($self, query_key, k, owner, boost_factor)\n--\n\n"
          "The trace-boosted read, followed by the linked packs it did not return (score 0.0)."),
  };
  return methods;
}

}  // namespace cdw_python
