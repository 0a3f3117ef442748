// The Engine methods that store a pack's text or a low-rank adapter entry.
//
// Unlike the array writes they stay attached to the interpreter for the whole
// call, also while they hold the engine lock and while the store syncs its
// file: the work is one small append.
#include <cstdint>
#include <memory>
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

// One engine operation on the receiver's engine, attached, under the
// exclusive engine lock; the engine's error becomes RuntimeError.
template <typename Op>
PyResult<void> run_exclusive(const EngineReceiver<SharedBorrow>& receiver, Op&& op) {
  std::shared_ptr<cdw_engine::EngineLock> engine = hold_engine(receiver);
  CDW_PY_ASSIGN(cdw_core::Result<void> outcome,
                (run_locked<LockMode::Exclusive, Attachment::Attached>(*engine, std::forward<Op>(op))));
  return or_runtime_error(std::move(outcome));
}

// A text argument read in place: the str's own UTF-8 form, valid while the
// caller's argument is (the whole call). Same errors as `to_text`.
PyResult<std::string_view> to_text_view(PyObject* object) {
  if (!PyUnicode_Check(object)) return raise_not_instance(object, "str");
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(object, &size);
  if (!utf8) return raised();  // lone surrogates: the interpreter's UnicodeEncodeError
  return std::string_view(utf8, static_cast<std::size_t>(size));
}

// ---- set_pack_text ---------------------------------------------------------------

constexpr const char* kSetPackTextParams[] = {"pack_id", "text"};
constexpr ArgSpec kSetPackText{"Engine", "set_pack_text", kSetPackTextParams, 2};

PyResult<PyRef> set_pack_text(PyObject* self, const BoundArgs& args) {
  CDW_PY_ASSIGN(auto receiver, borrow_engine(self));
  CDW_PY_ASSIGN(const uint64_t pack_id, convert_argument(args, 0, "pack_id", to_u64));
  CDW_PY_ASSIGN(const std::string_view text, convert_argument(args, 1, "text", to_text_view));
  CDW_PY_TRY(run_exclusive(receiver, [&](Engine& engine) -> cdw_core::Result<void> {
    if (!engine.pack_directory().contains(pack_id)) {
      return cdw_core::fail(cdw_core::EngineError::cell_not_found(pack_id));
    }
    const cdw_storage::TextEntry entry{pack_id, text};
    return cdw_core::lift_io(engine.text_store()->put_batch(std::span(&entry, 1)));
  }));
  return none();
}

// ---- set_pack_texts --------------------------------------------------------------

constexpr const char* kEntriesParams[] = {"entries"};
constexpr ArgSpec kSetPackTexts{"Engine", "set_pack_texts", kEntriesParams, 1};

// One (pack id, text) item, its text copied.
PyResult<std::pair<cdw_core::PackId, std::string>> to_text_entry(PyObject* item) {
  if (!PyTuple_Check(item)) return raise_not_instance(item, "tuple");
  const Py_ssize_t length = PyTuple_GET_SIZE(item);
  if (length != 2) {
    return raise_value_error("expected tuple of length 2, but got tuple of length " + std::to_string(length));
  }
  CDW_PY_ASSIGN(const uint64_t pack_id, to_u64(PyTuple_GET_ITEM(item, 0)));
  CDW_PY_ASSIGN(std::string text, to_text(PyTuple_GET_ITEM(item, 1)));
  return std::pair<cdw_core::PackId, std::string>(pack_id, std::move(text));
}

PyResult<std::vector<std::pair<cdw_core::PackId, std::string>>> to_text_entries(PyObject* object) {
  return to_sequence(object, to_text_entry);
}

PyResult<PyRef> set_pack_texts(PyObject* self, const BoundArgs& args) {
  CDW_PY_ASSIGN(auto receiver, borrow_engine(self));
  CDW_PY_ASSIGN(const auto entries, convert_argument(args, 0, "entries", to_text_entries));
  // An empty list reaches the engine too: it decides what nothing means.
  CDW_PY_TRY(run_exclusive(receiver, [&](Engine& engine) { return engine.set_pack_texts(entries); }));
  return none();
}

}  // namespace

std::span<const PyMethodDef> engine_text_methods() {
  static const PyMethodDef methods[] = {
      fastcall_method<kSetPackText, set_pack_text>(
          "set_pack_text($self, pack_id, text)\n--\n\n"
          "Store the text of a stored pack (one append and one sync), replacing any earlier text."),
      fastcall_method<kSetPackTexts, set_pack_texts>(
          "set_pack_texts($self, entries)\n--\n\n"
          "Store the texts of several stored packs, given as (pack_id, text) tuples, with one\n"
          "sync. Nothing is stored when any pack id is unknown."),
  };
  return methods;
}

}  // namespace cdw_python
