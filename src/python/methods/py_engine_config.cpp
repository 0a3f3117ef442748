// The Engine methods that configure an open engine at run time and serve an
// inference connector: the refinement mode, the token-reweighting flag, the
// embedding table and projection matrix behind compute_retrieval_key, the
// fingerprint cache, and the process-wide metrics as Prometheus text.
//
// All of them are short and stay attached to the interpreter for the whole
// call (waiting for a held engine lock detached, as every attached method
// does). Nothing here touches the disk: a newly opened engine starts from its
// defaults again.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/engine.h"
#include "index/refinement.h"
#include "metrics/metrics.h"
#include "python/binding/conversions.h"
#include "python/binding/exceptions.h"
#include "python/binding/locked_call.h"
#include "python/binding/number_checks.h"
#include "python/binding/results.h"
#include "python/engine_method_def.h"
#include "python/engine_methods.h"
#include "python/py_engine.h"

namespace cdw_python {
namespace {

using cdw_engine::Engine;

// ---- refinement ---------------------------------------------------------------

constexpr const char* kSetRefinementModeParams[] = {"mode", "alpha", "beta", "k_prime"};
// Only mode is required (the trailing 1); alpha, beta and k_prime may be omitted.
constexpr ArgSpec kSetRefinementMode{"Engine", "set_refinement_mode", kSetRefinementModeParams, 1};

PyResult<PyRef> set_refinement_mode(PyObject* self, const BoundArgs& args) {
  CDW_PY_ASSIGN(auto receiver, borrow_engine(self));
  CDW_PY_ASSIGN(const std::string mode, convert_argument(args, 0, "mode", to_text));
  // convert_optional_argument yields an empty optional for an omitted argument, so
  // parse_refinement_mode can tell "not given" apart from any float and apply its own defaults
  // (0.7, 0.3 and 3 for 'prf', per the docstring).
  CDW_PY_ASSIGN(const std::optional<float> alpha, convert_optional_argument(args, 1, "alpha", to_f32));
  CDW_PY_ASSIGN(const std::optional<float> beta, convert_optional_argument(args, 2, "beta", to_f32));
  CDW_PY_ASSIGN(const std::optional<uint64_t> k_prime, convert_optional_argument(args, 3, "k_prime", to_u64));
  // NaN is refused before parsing, while infinities and every other float pass on to the strategy.
  // Both checks run for every mode, even one that ignores alpha and beta.
  if (alpha) CDW_PY_TRY(require_not_nan("alpha", *alpha));
  if (beta) CDW_PY_TRY(require_not_nan("beta", *beta));
  // Parsed before the lock: an unknown mode never waits for it.
  std::unique_ptr<cdw_index::RefinementStrategy> strategy =
      cdw_index::parse_refinement_mode(mode, alpha, beta, k_prime);
  // A null strategy means the mode text matched no known mode; this raises RuntimeError with the
  // index module's message, not ValueError.
  if (!strategy) return raise_runtime_error(cdw_index::unknown_refinement_mode_message(mode));
  // On a poisoned lock the new strategy is simply dropped with this frame.
  CDW_PY_TRY(
      run_attached<LockMode::Exclusive>(receiver, [&](Engine& engine) { engine.set_refinement(std::move(strategy)); }));
  return none();
}

PyResult<PyRef> refinement_mode(PyObject* self) {
  // The name is copied into a std::string while the shared lock is held, so the value handed back
  // after the release owns its text instead of viewing the strategy, which a later
  // set_refinement_mode may replace.
  return read_engine_value(self, [](const Engine& engine) { return std::string(engine.refinement().name()); });
}

// ---- token reweighting ---------------------------------------------------------

constexpr const char* kEnabledParams[] = {"enabled"};
constexpr ArgSpec kSetTokenReweighting{"Engine", "set_token_reweighting", kEnabledParams, 1};

PyResult<PyRef> set_token_reweighting(PyObject* self, const BoundArgs& args) {
  CDW_PY_ASSIGN(auto receiver, borrow_engine(self));
  CDW_PY_ASSIGN(const bool enabled, convert_argument(args, 0, "enabled", to_bool));
  // set_token_reweighting returns nothing, so the only failure of this locked call is a poisoned
  // lock.
  CDW_PY_TRY(
      run_attached<LockMode::Exclusive>(receiver, [&](Engine& engine) { engine.set_token_reweighting(enabled); }));
  return none();
}

PyResult<PyRef> token_reweighting(PyObject* self) {
  return read_engine_value(self, [](const Engine& engine) { return engine.token_reweighting(); });
}

// ---- embedding table, projection matrix, keys from token ids ----------------------

constexpr const char* kWeightsParams[] = {"weights"};
// weights is the only, required parameter.
constexpr ArgSpec kLoadEmbeddingTable{"Engine", "load_embedding_table", kWeightsParams, 1};

// The copy holds rows x columns values by construction, so the engine's length
// check always passes; its error is mapped all the same.
PyResult<PyRef> load_embedding_table(PyObject* self, const BoundArgs& args) {
  CDW_PY_ASSIGN(auto receiver, borrow_engine(self));
  // Not const: the copied values are moved into the engine below, so the table data is copied
  // once, during conversion.
  CDW_PY_ASSIGN(Float32Matrix weights, convert_argument(args, 0, "weights", to_float32_matrix));
  // Exclusive because the table is replaced, while compute_retrieval_key reads it under the shared
  // lock.
  CDW_PY_TRY(engine_result(run_attached<LockMode::Exclusive>(receiver, [&](Engine& engine) {
    return engine.load_embedding_table(std::move(weights.values), weights.rows, weights.cols);
  })));
  return none();
}

PyResult<PyRef> embedding_table_load_count(PyObject* self) {
  return read_engine_value(self, [](const Engine& engine) { return engine.embedding_table_load_count(); });
}

constexpr const char* kMatrixParams[] = {"matrix"};
// matrix is the only, required parameter.
constexpr ArgSpec kSetProjectionMatrix{"Engine", "set_projection_matrix", kMatrixParams, 1};

PyResult<PyRef> set_projection_matrix(PyObject* self, const BoundArgs& args) {
  CDW_PY_ASSIGN(auto receiver, borrow_engine(self));
  // Same pattern as load_embedding_table: the matrix is copied once during conversion and moved
  // into the engine under the exclusive lock.
  CDW_PY_ASSIGN(Float32Matrix matrix, convert_argument(args, 0, "matrix", to_float32_matrix));
  // Any engine error from installing the matrix raises RuntimeError through engine_result.
  CDW_PY_TRY(engine_result(run_attached<LockMode::Exclusive>(receiver, [&](Engine& engine) {
    return engine.set_projection_matrix(std::move(matrix.values), matrix.rows, matrix.cols);
  })));
  return none();
}

// A token id: any integer the interpreter converts to a signed 64-bit value
// (TypeError for a non-integer, OverflowError beyond the range).
PyResult<int64_t> to_token_id(PyObject* object) {
  // PyLong_AsLongLong returns -1 with an exception set on failure, but -1 is also a valid result,
  // so PyErr_Occurred decides. For example, -1 passes as token id -1, while 2**63 leaves
  // OverflowError set and returns the raised error.
  const long long value = PyLong_AsLongLong(object);
  if (value == -1 && PyErr_Occurred()) return raised();
  // Negative ids are accepted here; the docstring says the engine skips ids outside its table.
  return static_cast<int64_t>(value);
}

// Applies to_token_id to the elements of the given sequence.
PyResult<std::vector<int64_t>> to_token_ids(PyObject* object) { return to_sequence(object, to_token_id); }

constexpr const char* kComputeRetrievalKeyParams[] = {"token_ids", "strategy"};
// Only token_ids is required; strategy may be omitted.
constexpr ArgSpec kComputeRetrievalKey{"Engine", "compute_retrieval_key", kComputeRetrievalKeyParams, 1};

// Engine errors here are argument problems (an unknown strategy, "projected"
// without a matrix), so they raise ValueError.
PyResult<PyRef> compute_retrieval_key(PyObject* self, const BoundArgs& args) {
  CDW_PY_ASSIGN(auto receiver, borrow_engine(self));
  CDW_PY_ASSIGN(const std::vector<int64_t> token_ids, convert_argument(args, 0, "token_ids", to_token_ids));
  // The default applies only when strategy is not passed at all, since args[1] is null for an
  // omitted argument.
  std::string strategy = "last_token";
  if (args[1]) {
    CDW_PY_ASSIGN(strategy, convert_argument(args, 1, "strategy", to_text));
  }
  // Shared lock: the key is computed from the loaded table and matrix without changing them. The
  // Result is kept as it is and mapped after the release.
  CDW_PY_ASSIGN(auto computed, run_attached<LockMode::Shared>(receiver, [&](const Engine& engine) {
                  return engine.compute_retrieval_key(token_ids, strategy);
                }));
  // or_value_error turns an engine error into ValueError. An empty optional, which the docstring
  // gives for no table or no usable id, returns None.
  CDW_PY_ASSIGN(std::optional<std::vector<float>> key, or_value_error(std::move(computed)));
  if (!key) return none();
  // The key's floats are moved into the returned float32 array.
  return adopt_float32_array(std::move(*key));
}

// ---- fingerprint cache ---------------------------------------------------------------

constexpr const char* kCapacityParams[] = {"capacity"};
constexpr ArgSpec kSetFingerprintCapacity{"Engine", "set_fingerprint_capacity", kCapacityParams, 1};

PyResult<PyRef> set_fingerprint_capacity(PyObject* self, const BoundArgs& args) {
  CDW_PY_ASSIGN(auto receiver, borrow_engine(self));
  // Capacity 0 is passed through like any other value; the docstring says it removes the cache and
  // its entries.
  CDW_PY_ASSIGN(const uint64_t capacity, convert_argument(args, 0, "capacity", to_u64));
  CDW_PY_TRY(
      run_attached<LockMode::Exclusive>(receiver, [&](Engine& engine) { engine.set_fingerprint_capacity(capacity); }));
  return none();
}

// Shared by fingerprint_get and fingerprint_release, which both take one required fingerprint.
constexpr const char* kFingerprintParams[] = {"fingerprint"};
constexpr ArgSpec kFingerprintGet{"Engine", "fingerprint_get", kFingerprintParams, 1};
constexpr ArgSpec kFingerprintRelease{"Engine", "fingerprint_release", kFingerprintParams, 1};

// Exclusive although it only answers: a hit makes the entry the most recently used.
PyResult<PyRef> fingerprint_get(PyObject* self, const BoundArgs& args) {
  CDW_PY_ASSIGN(auto receiver, borrow_engine(self));
  CDW_PY_ASSIGN(const uint64_t fingerprint, convert_argument(args, 0, "fingerprint", to_u64));
  // Kept first and unwrapped on the next line. fingerprint_get returns an optional rather than a
  // Result, so only a poisoned lock can make this fail.
  auto looked_up =
      run_attached<LockMode::Exclusive>(receiver, [&](Engine& engine) { return engine.fingerprint_get(fingerprint); });
  CDW_PY_ASSIGN(const std::optional<uint64_t> pack_id, std::move(looked_up));
  // An empty optional (no entry, or no cache) comes back as None, per the docstring.
  return to_python(pack_id);
}

constexpr const char* kFingerprintPutParams[] = {"fingerprint", "pack_id"};
// Both parameters are required.
constexpr ArgSpec kFingerprintPut{"Engine", "fingerprint_put", kFingerprintPutParams, 2};

PyResult<PyRef> fingerprint_put(PyObject* self, const BoundArgs& args) {
  CDW_PY_ASSIGN(auto receiver, borrow_engine(self));
  CDW_PY_ASSIGN(const uint64_t fingerprint, convert_argument(args, 0, "fingerprint", to_u64));
  CDW_PY_ASSIGN(const uint64_t pack_id, convert_argument(args, 1, "pack_id", to_u64));
  // Per the docstring, putting an entry into a full cache evicts the least recently used one, and
  // without a cache nothing is stored.
  CDW_PY_TRY(run_attached<LockMode::Exclusive>(receiver,
                                               [&](Engine& engine) { engine.fingerprint_put(fingerprint, pack_id); }));
  return none();
}

PyResult<PyRef> fingerprint_release(PyObject* self, const BoundArgs& args) {
  CDW_PY_ASSIGN(auto receiver, borrow_engine(self));
  CDW_PY_ASSIGN(const uint64_t fingerprint, convert_argument(args, 0, "fingerprint", to_u64));
  // Releasing an unknown fingerprint is not an error; the call returns None either way.
  CDW_PY_TRY(
      run_attached<LockMode::Exclusive>(receiver, [&](Engine& engine) { engine.fingerprint_release(fingerprint); }));
  return none();
}

PyResult<PyRef> fingerprint_len(PyObject* self) {
  // 0 without a cache, per the docstring.
  return read_engine_value(self, [](const Engine& engine) { return engine.fingerprint_len(); });
}

// ---- metrics -------------------------------------------------------------------------

// The registry is process-wide, so every engine renders the same text.
PyResult<PyRef> metrics_prometheus_text(PyObject* self) {
  // The whole registry is rendered to one string under the shared lock and handed back once the
  // lock is released.
  return read_engine_value(self, [](const Engine& engine) { return engine.metrics()->render_prometheus_text(); });
}

}  // namespace

std::span<const PyMethodDef> engine_config_methods() {
  // A static array built on the first call. assemble reorders these entries by declared name, so
  // their order here has no effect on the class table.
  static const PyMethodDef methods[] = {
      fastcall_method<kSetRefinementMode, set_refinement_mode>(
          "set_refinement_mode($self, mode, alpha=None, beta=None, k_prime=None)\n--\n\n"
          "Choose how cell-level reads of per-token queries are re-scored: 'none', 'centered'\n"
          "('mean_centered'), 'whitened' ('zca') or 'prf' ('latent_prf'). alpha, beta and\n"
          "k_prime apply to 'prf' only (defaults 0.7, 0.3 and 3). Not persisted."),
      noargs_method<refinement_mode>("refinement_mode",
                                     "refinement_mode($self)\n--\n\n"
                                     "The current refinement mode: 'none', 'centered', 'whitened' or 'prf'."),
      fastcall_method<kSetTokenReweighting, set_token_reweighting>(
          "set_token_reweighting($self, enabled)\n--\n\n"
          "Set the token-reweighting flag (False in a newly opened engine). The flag is\n"
          "accepted and reported by token_reweighting() and has no effect: no read\n"
          "consults it."),
      noargs_method<token_reweighting>(
          "token_reweighting",
          "token_reweighting($self)\n--\n\nThe token-reweighting flag, which has no effect on reads."),
      fastcall_method<kLoadEmbeddingTable, load_embedding_table>(
          "load_embedding_table($self, weights)\n--\n\n"
          "Replace the embedding table with a copy of a float32 matrix of shape\n"
          "(vocab_size, hidden_size); row i embeds token id i. Not persisted."),
      noargs_method<embedding_table_load_count>(
          "embedding_table_load_count",
          "embedding_table_load_count($self)\n--\n\n"
          "The number of successful load_embedding_table calls since the engine was opened."),
      fastcall_method<kSetProjectionMatrix, set_projection_matrix>(
          "set_projection_matrix($self, matrix)\n--\n\n"
          "Replace the projection matrix used by the 'projected' strategy with a copy of a\n"
          "float32 matrix of shape (kv_dim, hidden_size). Not persisted."),
      fastcall_method<kComputeRetrievalKey, compute_retrieval_key>(
          "compute_retrieval_key($self, token_ids, strategy='last_token')\n--\n\n"
          "A retrieval key computed from token ids with the embedding table: 'last_token'\n"
          "(the last usable id's row), 'mean_pool' (the mean of the usable ids' rows) or\n"
          "'projected' (the last usable id's row times the projection matrix). Ids outside\n"
          "the table are skipped. Returns a float32 array, or None without a table or a\n"
          "usable id. ValueError for an unknown strategy or 'projected' without a matrix."),
      fastcall_method<kSetFingerprintCapacity, set_fingerprint_capacity>(
          "set_fingerprint_capacity($self, capacity)\n--\n\n"
          "Size the fingerprint cache (least recently used entries are evicted beyond it);\n"
          "0 removes the cache and its entries. Without a cache nothing is remembered."),
      fastcall_method<kFingerprintGet, fingerprint_get>(
          "fingerprint_get($self, fingerprint)\n--\n\n"
          "The pack id stored for the fingerprint (now the most recently used), or None."),
      fastcall_method<kFingerprintPut, fingerprint_put>(
          "fingerprint_put($self, fingerprint, pack_id)\n--\n\n"
          "Remember the pack id for the fingerprint as the most recently used entry."),
      fastcall_method<kFingerprintRelease, fingerprint_release>(
          "fingerprint_release($self, fingerprint)\n--\n\n"
          "Forget the fingerprint's entry; nothing happens when there is none."),
      noargs_method<fingerprint_len>(
          "fingerprint_len", "fingerprint_len($self)\n--\n\nThe number of fingerprint entries (0 without a cache)."),
      noargs_method<metrics_prometheus_text>(
          "metrics_prometheus_text",
          "metrics_prometheus_text($self)\n--\n\n"
          "Every metric the process has recorded, in the Prometheus text exposition format\n"
          "(histograms as summaries). The registry is shared by every engine of the process."),
  };
  // A span over every entry above, with no sentinel.
  return methods;
}

}  // namespace cdw_python
