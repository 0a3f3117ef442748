// The Engine methods that store a pack's text or a low-rank adapter entry.
//
// Unlike the array writes they stay attached to the interpreter for the whole
// call, also while they hold the engine lock and while the store syncs its
// file: the work is one small append.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/half.h"
#include "engine/engine.h"
#include "python/binding/conversions.h"
#include "python/binding/exceptions.h"
#include "python/binding/locked_call.h"
#include "python/binding/results.h"
#include "python/engine_method_def.h"
#include "python/engine_methods.h"
#include "python/py_engine.h"

namespace cdw_python {
namespace {

using cdw_engine::Engine;

// ---- set_pack_text ---------------------------------------------------------------

constexpr const char* kSetPackTextParams[] = {"pack_id", "text"};
// The trailing count is how many of the listed parameters are required, so both pack_id and text
// must be given.
constexpr ArgSpec kSetPackText{"Engine", "set_pack_text", kSetPackTextParams, 2};

PyResult<PyRef> set_pack_text(PyObject* self, const BoundArgs& args) {
  // The receiver is borrowed first, then the arguments are converted in parameter order; the first
  // failure returns its raised error and nothing reaches the engine.
  CDW_PY_ASSIGN(auto receiver, borrow_engine(self));
  CDW_PY_ASSIGN(const uint64_t pack_id, convert_argument(args, 0, "pack_id", to_u64));
  // The text is held as a string_view rather than copied into a std::string, and it is used only
  // within this call.
  CDW_PY_ASSIGN(const std::string_view text, convert_argument(args, 1, "text", to_text_view));
  // The engine lock is taken exclusively for the one set_pack_text call; engine_result turns an
  // engine error into a Python exception, and otherwise the method returns None.
  CDW_PY_TRY(engine_result(run_attached<LockMode::Exclusive>(
      receiver, [&](Engine& engine) { return engine.set_pack_text(pack_id, text); })));
  return none();
}

// ---- set_pack_texts --------------------------------------------------------------

constexpr const char* kEntriesParams[] = {"entries"};
constexpr ArgSpec kSetPackTexts{"Engine", "set_pack_texts", kEntriesParams, 1};

// One (pack id, text) item, its text copied.
PyResult<std::pair<cdw_core::PackId, std::string>> to_text_entry(PyObject* item) {
  // Each item must be a tuple of exactly two elements, checked first because PyTuple_GET_ITEM
  // reads slots 0 and 1 without checks of its own.
  CDW_PY_TRY(require_tuple_of_length(item, 2));
  CDW_PY_ASSIGN(const uint64_t pack_id, to_u64(PyTuple_GET_ITEM(item, 0)));
  // The text is copied into a std::string so the converted vector owns every text it holds.
  CDW_PY_ASSIGN(std::string text, to_text(PyTuple_GET_ITEM(item, 1)));
  return std::pair<cdw_core::PackId, std::string>(pack_id, std::move(text));
}

PyResult<std::vector<std::pair<cdw_core::PackId, std::string>>> to_text_entries(PyObject* object) {
  // to_sequence applies to_text_entry to each item of the entries argument.
  return to_sequence(object, to_text_entry);
}

PyResult<PyRef> set_pack_texts(PyObject* self, const BoundArgs& args) {
  CDW_PY_ASSIGN(auto receiver, borrow_engine(self));
  CDW_PY_ASSIGN(const auto entries, convert_argument(args, 0, "entries", to_text_entries));
  // An empty list reaches the engine too: it decides what nothing means.
  CDW_PY_TRY(engine_result(
      run_attached<LockMode::Exclusive>(receiver, [&](Engine& engine) { return engine.set_pack_texts(entries); })));
  return none();
}

// ---- store_synapsis --------------------------------------------------------------

constexpr const char* kStoreSynapsisParams[] = {"id",   "owner",   "lora_a",    "lora_b", "scale",
                                                "rank", "d_model", "last_used", "quality"};
// Seven of the nine parameters are required; last_used and quality may be omitted and default to 0
// below.
constexpr ArgSpec kStoreSynapsis{"Engine", "store_synapsis", kStoreSynapsisParams, 7};

// ValueError "{name} length {} != rank({}) * d_model({}) = {}".
PyResult<void> require_matrix_length(const char* name, const Float32VectorView& matrix, uint32_t rank, uint32_t d_model,
                                     uint64_t n) {
  // The matrix must hold exactly n values: with rank 4 and d_model 768, n is 3072, and a matrix of
  // 3071 values raises a ValueError naming that matrix.
  if (matrix.length == n) return {};
  return raise_value_error(std::string(name) + " length " + std::to_string(matrix.length) + " != rank(" +
                           std::to_string(rank) + ") * d_model(" + std::to_string(d_model) +
                           ") = " + std::to_string(n));
}

// The matrix's values narrowed to half precision, read in place.
std::vector<uint16_t> to_halves(const Float32VectorView& matrix) {
  // halves is sized to matrix.length so floats_to_halves has one 16-bit slot per float.
  std::vector<uint16_t> halves(matrix.length);
  cdw_core::floats_to_halves(matrix.values(), halves);
  return halves;
}

// Every argument is converted and both matrices are checked before anything is narrowed or stored,
// so a wrong lora_b stores nothing even when lora_a is fine.
PyResult<PyRef> store_synapsis(PyObject* self, const BoundArgs& args) {
  CDW_PY_ASSIGN(auto receiver, borrow_engine(self));
  cdw_storage::SynapsisEntry entry;
  CDW_PY_ASSIGN(entry.id, convert_argument(args, 0, "id", to_u64));
  CDW_PY_ASSIGN(entry.owner, convert_argument(args, 1, "owner", to_u64));
  // The matrices are taken as Float32VectorView and are read in place by to_halves rather than
  // copied as floats.
  CDW_PY_ASSIGN(const Float32VectorView lora_a, convert_argument(args, 2, "lora_a", view_float32_vector));
  CDW_PY_ASSIGN(const Float32VectorView lora_b, convert_argument(args, 3, "lora_b", view_float32_vector));
  CDW_PY_ASSIGN(const float scale, convert_argument(args, 4, "scale", to_f32));
  CDW_PY_ASSIGN(entry.rank, convert_argument(args, 5, "rank", to_u32));
  CDW_PY_ASSIGN(entry.d_model, convert_argument(args, 6, "d_model", to_u32));
  CDW_PY_ASSIGN(const std::optional<uint64_t> last_used, convert_optional_argument(args, 7, "last_used", to_u64));
  CDW_PY_ASSIGN(const std::optional<float> quality, convert_optional_argument(args, 8, "quality", to_f32));

  // Exact: both factors are below 2^32.
  const uint64_t n = uint64_t{entry.rank} * uint64_t{entry.d_model};
  // Both matrices must be contiguous and hold rank × d_model values; each check returns its error
  // before any conversion or engine call.
  CDW_PY_TRY(require_contiguous(lora_a));
  CDW_PY_TRY(require_contiguous(lora_b));
  CDW_PY_TRY(require_matrix_length("lora_a", lora_a, entry.rank, entry.d_model, n));
  CDW_PY_TRY(require_matrix_length("lora_b", lora_b, entry.rank, entry.d_model, n));

  entry.lora_a = to_halves(lora_a);
  entry.lora_b = to_halves(lora_b);
  // The scale is narrowed to half precision like the matrix values, so the stored scale can differ
  // from the float passed in.
  entry.scale = cdw_core::float_to_half(scale);
  // An omitted last_used becomes 0 and an omitted quality becomes 0.0.
  entry.last_used = last_used.value_or(0);
  entry.quality = quality.value_or(0.0f);

  // The filled entry is passed whole to the engine under the exclusive lock; the docstring notes
  // that storing an id again adds another entry.
  CDW_PY_TRY(engine_result(
      run_attached<LockMode::Exclusive>(receiver, [&](Engine& engine) { return engine.store_synapsis(entry); })));
  return none();
}

}  // namespace

std::span<const PyMethodDef> engine_text_methods() {
  // The array is static, so the returned span stays valid after the call; fastcall_method pairs
  // each ArgSpec with its handler and docstring.
  static const PyMethodDef methods[] = {
      fastcall_method<kSetPackText, set_pack_text>(
          "set_pack_text($self, pack_id, text)\n--\n\n"
          "Store the text of a stored pack (one append and one sync), replacing any earlier text."),
      fastcall_method<kSetPackTexts, set_pack_texts>(
          "set_pack_texts($self, entries)\n--\n\n"
          "Store the texts of several stored packs, given as (pack_id, text) tuples, with one\n"
          "sync. Nothing is stored when any pack id is unknown."),
      fastcall_method<kStoreSynapsis, store_synapsis>(
          "store_synapsis($self, id, owner, lora_a, lora_b, scale, rank, d_model, last_used=None, "
          "quality=None)\n--\n\n"
          "Store a low-rank adapter entry for the owner: `lora_a` and `lora_b` are contiguous\n"
          "float32 vectors of rank x d_model values, stored with `scale` in half precision\n"
          "(rounded to nearest, ties to even). Storing an id again adds another entry."),
  };
  return methods;
}

}  // namespace cdw_python
