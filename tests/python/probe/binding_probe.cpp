// _binding_probe: a test-only extension that runs the binding layer on its own
// (argument binding, every conversion kind, result conversion, the borrow
// flag, the engine-lock frame and the error mapping), so the layer is tested
// before and apart from the engine methods that use it.
#include <Python.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "core/error.h"
#include "engine/engine_lock.h"
#include "engine/write/salience_mode.h"
#include "python/binding/boundary.h"
#include "python/binding/conversions.h"
#include "python/binding/locked_call.h"
#include "python/binding/native_object.h"
#include "python/binding/results.h"

namespace cdw_python {
namespace {

// --- conversions: each function converts its one argument and hands the
// native value back as a Python object ---

PyResult<PyRef> vector_to_python(const Float32Vector& vector) { return new_float32_array(vector.values); }

// Converts positional slot 0, reported as "value", with the given converter and hands the native
// result straight back through to_python. A failed conversion returns from CDW_PY_ASSIGN before
// to_python runs.
template <typename Convert>
PyResult<PyRef> echo(const BoundArgs& args, Convert convert) {
  CDW_PY_ASSIGN(auto value, convert_argument(args, 0, "value", convert));
  return to_python(value);
}

// The one parameter name shared by the single-argument conversion functions. In every spec the
// second field matches the name registered in module_functions. The trailing count matches how
// many leading parameters the docstrings show as required (1 here, 2 for mixed, 0 for the hold_ms
// methods).
constexpr const char* kValue[] = {"value"};
constexpr ArgSpec kU64{nullptr, "u64", kValue, 1};
constexpr ArgSpec kU32{nullptr, "u32", kValue, 1};
constexpr ArgSpec kU16{nullptr, "u16", kValue, 1};
constexpr ArgSpec kF32{nullptr, "f32", kValue, 1};
constexpr ArgSpec kF64{nullptr, "f64", kValue, 1};
constexpr ArgSpec kBool{nullptr, "boolean", kValue, 1};
constexpr ArgSpec kText{nullptr, "text", kValue, 1};
constexpr ArgSpec kOwner{nullptr, "owner_filter", kValue, 1};
constexpr ArgSpec kContiguous{nullptr, "contiguous_vector", kValue, 1};
constexpr ArgSpec kStrided{nullptr, "strided_vector", kValue, 1};
constexpr ArgSpec kMatrix{nullptr, "matrix", kValue, 1};
constexpr ArgSpec kVectorList{nullptr, "vector_list", kValue, 1};
// These specs name their own parameter, so a keyword call must use the name the docstring shows
// (layer_payloads=, requests=, packs=, view_keys=).
constexpr const char* kLayerPayloads[] = {"layer_payloads"};
constexpr ArgSpec kLayerPayloadsSpec{nullptr, "layer_payloads", kLayerPayloads, 1};
constexpr const char* kRequests[] = {"requests"};
constexpr ArgSpec kRequestsSpec{nullptr, "write_requests", kRequests, 1};
constexpr const char* kPacks[] = {"packs"};
constexpr ArgSpec kPacksSpec{nullptr, "packs", kPacks, 1};
constexpr const char* kViewKeys[] = {"view_keys"};
constexpr ArgSpec kViewKeysSpec{nullptr, "view_keys", kViewKeys, 1};
// The span built on kNothing has length 0, so result_arrays and __new__ bind no parameters at all.
constexpr const char* kNothing[] = {"unused"};
constexpr ArgSpec kResultArrays{nullptr, "result_arrays", std::span<const char* const>(kNothing, 0), 0};

// The scalar echoes ignore self as module functions; each differs only in the converter passed to
// echo.
PyResult<PyRef> u64_body(PyObject*, const BoundArgs& a) { return echo(a, to_u64); }
PyResult<PyRef> u32_body(PyObject*, const BoundArgs& a) { return echo(a, to_u32); }
PyResult<PyRef> u16_body(PyObject*, const BoundArgs& a) { return echo(a, to_u16); }
PyResult<PyRef> f32_body(PyObject*, const BoundArgs& a) { return echo(a, to_f32); }
PyResult<PyRef> f64_body(PyObject*, const BoundArgs& a) { return echo(a, to_f64); }
PyResult<PyRef> bool_body(PyObject*, const BoundArgs& a) { return echo(a, to_bool); }
PyResult<PyRef> text_body(PyObject*, const BoundArgs& a) { return echo(a, to_text); }
PyResult<PyRef> owner_body(PyObject*, const BoundArgs& a) { return echo(a, to_owner_filter); }

// The converted vector goes through require_contiguous before its values are copied out by
// vector_to_python. layer_payloads_body, write_requests_body and packs_body use the same pairing.
PyResult<PyRef> contiguous_body(PyObject*, const BoundArgs& a) {
  CDW_PY_ASSIGN(Float32Vector vector, convert_argument(a, 0, "value", to_contiguous_float32_vector));
  CDW_PY_TRY(require_contiguous(vector));
  return vector_to_python(vector);
}

PyResult<PyRef> strided_body(PyObject*, const BoundArgs& a) {
  CDW_PY_ASSIGN(std::vector<float> values, convert_argument(a, 0, "value", to_strided_float32_vector));
  return adopt_float32_array(std::move(values));  // the no-copy result path
}

// Returns (rows, cols, flat values). All three parts are built before packing, so a failure in any
// of them returns before a tuple exists. PyTuple_Pack takes its own references to the items.
PyResult<PyRef> matrix_body(PyObject*, const BoundArgs& a) {
  CDW_PY_ASSIGN(Float32Matrix matrix, convert_argument(a, 0, "value", to_float32_matrix));
  CDW_PY_ASSIGN(PyRef rows, to_python(matrix.rows));
  CDW_PY_ASSIGN(PyRef cols, to_python(matrix.cols));
  CDW_PY_ASSIGN(PyRef data, new_float32_array(matrix.values));
  return checked(PyTuple_Pack(3, rows.get(), cols.get(), data.get()));
}

// Each inner vector becomes its own float32 array, in the order of the input list.
PyResult<PyRef> vector_list_body(PyObject*, const BoundArgs& a) {
  CDW_PY_ASSIGN(auto vectors, convert_argument(a, 0, "value", to_float32_vector_list));
  return to_python_list(vectors, [](const std::vector<float>& v) { return new_float32_array(v); });
}

// One payload becomes a (layer, values) pair; packs_body reuses it for its nested layer lists.
PyResult<PyRef> layer_payload_to_python(const LayerPayload& payload) {
  CDW_PY_ASSIGN(PyRef layer, to_python(payload.layer));
  // The values wherever they are: copied, or held in the caller's array.
  CDW_PY_ASSIGN(PyRef data, new_float32_array(payload.values()));
  return checked(PyTuple_Pack(2, layer.get(), data.get()));
}

PyResult<PyRef> layer_payloads_body(PyObject*, const BoundArgs& a) {
  CDW_PY_ASSIGN(auto payloads, convert_argument(a, 0, "layer_payloads", to_layer_payload_list));
  CDW_PY_TRY(require_contiguous(payloads));
  return to_python_list(payloads, layer_payload_to_python);
}

// Each request comes back as (owner, layer, key, value, salience, parent). Every key and value
// passes require_contiguous before any tuple is built, so one bad request fails the call with no
// partial list.
PyResult<PyRef> write_requests_body(PyObject*, const BoundArgs& a) {
  CDW_PY_ASSIGN(auto requests,
                convert_argument(a, 0, "requests", [](PyObject* o) { return to_sequence(o, extract_write_request); }));
  for (const RequestTuple& r : requests) {
    CDW_PY_TRY(require_contiguous(r.key));
    CDW_PY_TRY(require_contiguous(r.value));
  }
  return to_python_list(requests, [](const RequestTuple& r) -> PyResult<PyRef> {
    CDW_PY_ASSIGN(PyRef owner, to_python(r.owner));
    CDW_PY_ASSIGN(PyRef layer, to_python(r.layer));
    CDW_PY_ASSIGN(PyRef key, vector_to_python(r.key));
    CDW_PY_ASSIGN(PyRef value, vector_to_python(r.value));
    CDW_PY_ASSIGN(PyRef salience, to_python(r.salience));
    CDW_PY_ASSIGN(PyRef parent, to_python(r.parent));
    return checked(PyTuple_Pack(6, owner.get(), layer.get(), key.get(), value.get(), salience.get(), parent.get()));
  });
}

// Each pack comes back as (owner, retrieval_key, [(layer, values), ...], salience, text). As with
// requests, the checks on all packs precede the conversion of any.
PyResult<PyRef> packs_body(PyObject*, const BoundArgs& a) {
  CDW_PY_ASSIGN(auto packs, convert_argument(a, 0, "packs", [](PyObject* o) { return to_sequence(o, to_pack_tuple); }));
  for (const PackTuple& p : packs) {
    CDW_PY_TRY(require_contiguous(p.retrieval_key));
    CDW_PY_TRY(require_contiguous(p.layer_payloads));
  }
  return to_python_list(packs, [](const PackTuple& p) -> PyResult<PyRef> {
    CDW_PY_ASSIGN(PyRef owner, to_python(p.owner));
    CDW_PY_ASSIGN(PyRef key, vector_to_python(p.retrieval_key));
    CDW_PY_ASSIGN(PyRef layers, to_python_list(p.layer_payloads, layer_payload_to_python));
    CDW_PY_ASSIGN(PyRef salience, to_python(p.salience));
    CDW_PY_ASSIGN(PyRef text, to_python(p.text));
    return checked(PyTuple_Pack(5, owner.get(), key.get(), layers.get(), salience.get(), text.get()));
  });
}

// The check here is require_contiguous_items on the whole list, not one call per key as in
// write_requests_body.
PyResult<PyRef> view_keys_body(PyObject*, const BoundArgs& a) {
  CDW_PY_ASSIGN(auto keys, convert_argument(a, 0, "view_keys",
                                            [](PyObject* o) { return to_sequence(o, to_contiguous_float32_vector); }));
  CDW_PY_TRY(require_contiguous_items(keys));
  return to_python_list(keys, vector_to_python);
}

// The arrays hold each type's extremes (0 and UINT64_MAX, 0 and 255), so a test can see that
// nothing is narrowed on the way out. The dict gets one entry from each set_*_item helper,
// including a nullopt text and a two-float data array.
PyResult<PyRef> result_arrays_body(PyObject*, const BoundArgs&) {
  const uint64_t wide[] = {0, 1, UINT64_MAX};
  const uint8_t narrow[] = {0, 7, 255};
  CDW_PY_ASSIGN(PyRef u64s, new_uint64_array(wide));
  CDW_PY_ASSIGN(PyRef u8s, new_uint8_array(narrow));
  CDW_PY_ASSIGN(PyRef record, new_dict());
  CDW_PY_TRY(set_u64_item(record.get(), "count", UINT64_MAX));
  CDW_PY_TRY(set_tier_item(record.get(), 2));
  CDW_PY_TRY(set_text_item(record.get(), std::nullopt));
  CDW_PY_TRY(set_optional_u64_item(record.get(), "last", 5));
  CDW_PY_TRY(set_vamana_active_item(record.get(), true));
  const float data[] = {1.5f, -2.0f};
  CDW_PY_TRY(set_data_item(record.get(), data));
  return checked(PyTuple_Pack(3, u64s.get(), u8s.get(), record.get()));
}

// All three parameters are required by count; salience_mode alone goes through
// convert_optional_argument.
constexpr const char* kSalienceParams[] = {"salience_mode", "key", "salience"};
constexpr ArgSpec kSalience{nullptr, "salience", kSalienceParams, 3};

PyResult<PyRef> salience_body(PyObject*, const BoundArgs& a) {
  CDW_PY_ASSIGN(auto mode, convert_optional_argument(a, 0, "salience_mode", to_text));
  CDW_PY_ASSIGN(auto key, convert_argument(a, 1, "key", to_strided_float32_vector));
  CDW_PY_ASSIGN(float salience, convert_argument(a, 2, "salience", to_f32));
  // A failed result from salience_from_mode surfaces through or_value_error; a success is returned
  // as a Python float.
  CDW_PY_ASSIGN(float result, or_value_error(cdw_engine::salience_from_mode(mode, key, salience)));
  return to_python(result);
}

// --- binding: a module function and a method with every parameter shape ---

constexpr const char* kMixedParams[] = {"a", "b", "c"};
// d and e are keyword-only. The flag marks d as required and e as optional, matching "*, d,
// e=None". With a count of 2, a and b are required and c is optional.
constexpr KeywordOnlyParam kMixedKeywords[] = {{"d", true}, {"e", false}};
constexpr ArgSpec kMixed{nullptr, "mixed", kMixedParams, 2, kMixedKeywords};

// Copies the first `count` bound slots into a tuple, putting Ellipsis where a slot is empty so a
// test can tell an omitted argument from an explicit None. Py_NewRef is needed because
// PyTuple_SET_ITEM steals a reference.
PyResult<PyRef> bound_tuple(const BoundArgs& a, std::size_t count) {
  CDW_PY_ASSIGN(PyRef tuple, checked(PyTuple_New(static_cast<Py_ssize_t>(count))));
  for (std::size_t i = 0; i < count; ++i) {
    PyObject* value = a[i] ? a[i] : Py_Ellipsis;  // ... marks "not given"
    PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), Py_NewRef(value));
  }
  return tuple;
}

// Five slots: a, b, c, then the keyword-only d and e. For example, mixed(1, 2, d=3) returns (1, 2,
// ..., 3, ...).
PyResult<PyRef> mixed_body(PyObject*, const BoundArgs& a) { return bound_tuple(a, 5); }

// --- the frame: an object with a borrow flag around a lock-guarded state ---

struct ProbeState {
  // Incremented by each exclusive call and read by each shared one. On a fresh probe, write()
  // gives 1, write() gives 2, then read() gives 2.
  uint64_t writes = 0;
};

// What the holds of one probe wait on. A hold lasts until the test opens the
// gate, having seen what it looks for while the hold lasts; `hold_ms` only
// caps it, so that a test whose condition never comes still ends.
class HoldGate {
 public:
  // opened_ is set under the mutex before notifying, so a hold that checks its predicate cannot
  // miss the opening. Nothing resets it, so every later hold returns at once.
  void open() {
    {
      std::lock_guard guard(mutex_);
      opened_ = true;
    }
    opened_cv_.notify_all();
  }

  // Holds until the gate opens or `ms` pass (at once for 0); counted in
  // holding() meanwhile.
  void hold(uint64_t ms) {
    if (ms == 0) return;
    // Counted before waiting, so a test that polls holding() sees the hold for as long as it
    // waits.
    holding_.fetch_add(1);
    {
      std::unique_lock guard(mutex_);
      // The predicate form returns on opening or on timeout, and it absorbs spurious wakeups.
      opened_cv_.wait_for(guard, std::chrono::milliseconds(ms), [&] { return opened_; });
    }
    holding_.fetch_sub(1);
  }

  int holding() const { return holding_.load(); }

 private:
  std::mutex mutex_;
  std::condition_variable opened_cv_;
  // Guarded by mutex_ and only ever set to true.
  bool opened_ = false;
  // Atomic, so holding() reads it without taking mutex_.
  std::atomic<int> holding_{0};
};

struct ProbePayload {
  std::shared_ptr<cdw_engine::GuardedByEngineLock<ProbeState>> lock;
  std::shared_ptr<HoldGate> gate;
};
using ProbeObject = NativeObject<ProbePayload>;

// Declared ahead because the spec and its method table are defined below the method bodies that
// already call probe_type.
PyType_Spec* probe_spec();
// A function-local static, so the type is built once, on the first call, from probe_exec or from
// any later downcast.
ProcessType& probe_type() {
  static ProcessType type(probe_spec());
  return type;
}

// The hold methods share hold_ms with a required count of 0, so it may be left out. fail requires
// kind, and mem_read requires all three of its parameters.
constexpr const char* kHoldParams[] = {"hold_ms"};
constexpr ArgSpec kRead{"Probe", "read", kHoldParams, 0};
constexpr ArgSpec kReadDetached{"Probe", "read_detached", kHoldParams, 0};
constexpr ArgSpec kWrite{"Probe", "write", kHoldParams, 0};
constexpr ArgSpec kWriteAttached{"Probe", "write_attached", kHoldParams, 0};
constexpr ArgSpec kHoldExclusive{"Probe", "hold_exclusive_borrow", kHoldParams, 0};
constexpr const char* kKindParams[] = {"kind"};
constexpr ArgSpec kFail{"Probe", "fail", kKindParams, 1};
constexpr const char* kProbeReadParams[] = {"query_key", "k", "owner"};
constexpr ArgSpec kMemRead{"Probe", "mem_read", kProbeReadParams, 3};
constexpr ArgSpec kNew{"Probe", "__new__", std::span<const char* const>(kNothing, 0), 0};

// An absent hold_ms becomes 0, which makes HoldGate::hold return without counting or waiting.
PyResult<uint64_t> hold_argument(const BoundArgs& a) {
  if (!a.has_value(0)) return uint64_t{0};
  return convert_argument(a, 0, "hold_ms", to_u64);
}

// Instantiated four times in probe_methods: read (Shared, Attached), read_detached (Shared,
// Detached), write (Exclusive, Detached) and write_attached (Exclusive, Attached). hold_ms is
// parsed in every case but only waited on by the Detached ones.
template <LockMode Mode, Attachment State>
PyResult<PyRef> locked_body(PyObject* self, const BoundArgs& a) {
  CDW_PY_ASSIGN(ProbeObject * probe, downcast<ProbePayload>(self, probe_type(), "Probe"));
  // Even the exclusive-lock methods take a shared object borrow; only hold_exclusive_borrow takes
  // the exclusive one. The borrow lives until the function returns.
  CDW_PY_ASSIGN(SharedBorrow borrow, SharedBorrow::take(probe->borrow));
  CDW_PY_ASSIGN(uint64_t hold_ms, hold_argument(a));
  if constexpr (Mode == LockMode::Shared) {
    CDW_PY_ASSIGN(uint64_t writes, (run_locked<Mode, State>(*probe->payload.lock, [&](const ProbeState& s) {
                    // The hold runs inside the locked lambda, so for its whole length the engine
                    // lock is held in the method's mode. This lets a test see a second caller
                    // block on it.
                    if (State == Attachment::Detached) probe->payload.gate->hold(hold_ms);
                    return s.writes;
                  })));
    return to_python(writes);
  } else {
    CDW_PY_ASSIGN(uint64_t writes, (run_locked<Mode, State>(*probe->payload.lock, [&](ProbeState& s) {
                    if (State == Attachment::Detached) probe->payload.gate->hold(hold_ms);
                    return ++s.writes;
                  })));
    return to_python(writes);
  }
}

// Like the maintenance controls: the exclusive object borrow, held detached.
PyResult<PyRef> hold_exclusive_body(PyObject* self, const BoundArgs& a) {
  // No engine lock is taken here; only the object borrow is held across the wait.
  CDW_PY_ASSIGN(ProbeObject * probe, downcast<ProbePayload>(self, probe_type(), "Probe"));
  CDW_PY_ASSIGN(ExclusiveBorrow borrow, ExclusiveBorrow::take(probe->borrow));
  CDW_PY_ASSIGN(uint64_t hold_ms, hold_argument(a));
  {
    // The wait runs inside DetachedScope, as the Detached lock modes do with their bodies.
    DetachedScope detached;
    probe->payload.gate->hold(hold_ms);
  }
  return none();
}

// Ends every hold of this probe, those running and those to come. Takes no
// borrow: it must get through while the exclusive one is held.
PyResult<PyRef> open_gate_body(PyObject* self) {
  CDW_PY_ASSIGN(ProbeObject * probe, downcast<ProbePayload>(self, probe_type(), "Probe"));
  {
    // open takes the gate's mutex, so it also runs inside DetachedScope.
    DetachedScope detached;
    probe->payload.gate->open();
  }
  return none();
}

// How many holds are running. Takes no borrow, like open_gate.
PyResult<PyRef> holding_body(PyObject* self) {
  CDW_PY_ASSIGN(ProbeObject * probe, downcast<ProbePayload>(self, probe_type(), "Probe"));
  // Widened to int64_t for to_python; the count is how many holds on this probe are waiting right
  // now.
  return to_python(static_cast<int64_t>(probe->payload.gate->holding()));
}

// Every failure path of the frame, chosen by name.
PyResult<PyRef> fail_body(PyObject* self, const BoundArgs& a) {
  CDW_PY_ASSIGN(ProbeObject * probe, downcast<ProbePayload>(self, probe_type(), "Probe"));
  // The borrow is taken before kind is read, so every failure path, including an unknown kind,
  // runs with a shared borrow held.
  CDW_PY_ASSIGN(SharedBorrow borrow, SharedBorrow::take(probe->borrow));
  CDW_PY_ASSIGN(std::string kind, convert_argument(a, 0, "kind", to_text));
  auto& lock = *probe->payload.lock;
  // run_locked itself succeeds here and returns the inner Result, whose error pack_not_found(7)
  // the body always produces. That error then goes to the mapper chosen by kind.
  if (kind == "engine_error" || kind == "engine_value_error") {
    CDW_PY_ASSIGN(cdw_core::Result<uint64_t> result,
                  (run_locked<LockMode::Shared, Attachment::Detached>(lock, [](const ProbeState&) {
                    return cdw_core::Result<uint64_t>(cdw_core::fail(cdw_core::EngineError::pack_not_found(7)));
                  })));
    if (!result) {
      return kind == "engine_error" ? engine_error_to_runtime_error(result.error())
                                    : engine_error_to_value_error(result.error());
    }
    return to_python(*result);
  }
  // An AbnormalTermination thrown inside run_locked, once under an exclusive detached lock and
  // once under a shared attached one. is_poisoned lets a test read the lock's state afterwards.
  if (kind == "abnormal_exclusive") {
    CDW_PY_TRY((run_locked<LockMode::Exclusive, Attachment::Detached>(
        lock, [](ProbeState&) -> int { throw cdw_core::AbnormalTermination("governance mutex poisoned"); })));
  } else if (kind == "abnormal_shared") {
    CDW_PY_TRY((run_locked<LockMode::Shared, Attachment::Attached>(
        lock, [](const ProbeState&) -> int { throw cdw_core::AbnormalTermination(""); })));
  } else if (kind == "std_exception") {
    // These three leave the body as raw C++ exceptions, covering a std::exception, an allocation
    // failure and a thrown non-exception type, and reach fastcall_entry as they are.
    throw std::logic_error("an unexpected C++ exception");
  } else if (kind == "bad_alloc") {
    throw std::bad_alloc();
  } else if (kind == "unknown") {
    throw 42;
  }
  return raise_value_error("unknown failure kind");
}

// Takes no borrow; it only reads the lock's state.
PyResult<PyRef> poisoned_body(PyObject* self) {
  CDW_PY_ASSIGN(ProbeObject * probe, downcast<ProbePayload>(self, probe_type(), "Probe"));
  return to_python(probe->payload.lock->is_poisoned());
}

PyResult<PyRef> borrow_word_body(PyObject* self) {
  CDW_PY_ASSIGN(ProbeObject * probe, downcast<ProbePayload>(self, probe_type(), "Probe"));
  // The shared borrow is taken first, so the word read back already counts this call's own borrow.
  CDW_PY_ASSIGN(SharedBorrow borrow, SharedBorrow::take(probe->borrow));
  return to_python(static_cast<int64_t>(probe->borrow.value()));
}

// A Probe method that ignores self and echoes its three bound arguments, exercising binding on a
// method rather than a module function.
PyResult<PyRef> mem_read_body(PyObject*, const BoundArgs& a) { return bound_tuple(a, 3); }

PyResult<PyRef> new_body(PyTypeObject* type, const BoundArgs&) {
  // Each object gets its own state, with writes at 0, and its own unopened gate. Opening one
  // probe's gate ends no other probe's holds.
  ProbePayload payload{std::make_shared<cdw_engine::GuardedByEngineLock<ProbeState>>(std::make_unique<ProbeState>()),
                       std::make_shared<HoldGate>()};
  return allocate_native_object(type, std::move(payload));
}

// Each fastcall entry is cast through void (*)() into ml_meth, the usual way to store a
// METH_FASTCALL | METH_KEYWORDS function there. The "name($self, ...)\n--\n\n" docstrings supply
// __text_signature__. The all-null entry ends the table.
PyMethodDef probe_methods[] = {
    {"read",
     reinterpret_cast<PyCFunction>(
         reinterpret_cast<void (*)()>(fastcall_entry<kRead, locked_body<LockMode::Shared, Attachment::Attached>>)),
     METH_FASTCALL | METH_KEYWORDS, "read($self, hold_ms=0)\n--\n\n"},
    {"read_detached",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(
         fastcall_entry<kReadDetached, locked_body<LockMode::Shared, Attachment::Detached>>)),
     METH_FASTCALL | METH_KEYWORDS, "read_detached($self, hold_ms=0)\n--\n\n"},
    {"write",
     reinterpret_cast<PyCFunction>(
         reinterpret_cast<void (*)()>(fastcall_entry<kWrite, locked_body<LockMode::Exclusive, Attachment::Detached>>)),
     METH_FASTCALL | METH_KEYWORDS, "write($self, hold_ms=0)\n--\n\n"},
    {"write_attached",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(
         fastcall_entry<kWriteAttached, locked_body<LockMode::Exclusive, Attachment::Attached>>)),
     METH_FASTCALL | METH_KEYWORDS, "write_attached($self, hold_ms=0)\n--\n\n"},
    {"hold_exclusive_borrow",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fastcall_entry<kHoldExclusive, hold_exclusive_body>)),
     METH_FASTCALL | METH_KEYWORDS, "hold_exclusive_borrow($self, hold_ms=0)\n--\n\n"},
    {"fail", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fastcall_entry<kFail, fail_body>)),
     METH_FASTCALL | METH_KEYWORDS, "fail($self, kind)\n--\n\n"},
    {"mem_read", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fastcall_entry<kMemRead, mem_read_body>)),
     METH_FASTCALL | METH_KEYWORDS, "mem_read($self, query_key, k, owner)\n--\n\n"},
    {"is_poisoned", noargs_entry<poisoned_body>, METH_NOARGS, "is_poisoned($self)\n--\n\n"},
    {"borrow_word", noargs_entry<borrow_word_body>, METH_NOARGS, "borrow_word($self)\n--\n\n"},
    {"open_gate", noargs_entry<open_gate_body>, METH_NOARGS, "open_gate($self)\n--\n\n"},
    {"holding", noargs_entry<holding_body>, METH_NOARGS, "holding($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// tp_new binds its arguments through kNew, so Probe() accepts none. The {0, nullptr} entry ends
// the slot list.
PyType_Slot probe_slots[] = {
    {Py_tp_doc, const_cast<char*>("Probe()\n--\n\nA lock-guarded counter run through the call frame.")},
    {Py_tp_new, reinterpret_cast<void*>(new_entry<kNew, new_body>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(native_object_dealloc<ProbePayload>)},
    {Py_tp_methods, probe_methods},
    {0, nullptr},
};

// The basic size is that of the whole NativeObject. Without Py_TPFLAGS_BASETYPE, Probe cannot be
// subclassed.
PyType_Spec probe_type_spec = {"_binding_probe.Probe", sizeof(ProbeObject), 0, Py_TPFLAGS_DEFAULT, probe_slots};
PyType_Spec* probe_spec() { return &probe_type_spec; }

// Builds the same fastcall-with-keywords entry that the Probe methods spell out by hand.
#define CDW_PROBE_FUNCTION(name, spec, body, doc)                                                  \
  {                                                                                                \
    name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fastcall_entry<spec, body>)), \
        METH_FASTCALL | METH_KEYWORDS, doc                                                         \
  }

// Each name here is also the name in its ArgSpec.
PyMethodDef module_functions[] = {
    CDW_PROBE_FUNCTION("u64", kU64, u64_body, "u64(value)\n--\n\n"),
    CDW_PROBE_FUNCTION("u32", kU32, u32_body, "u32(value)\n--\n\n"),
    CDW_PROBE_FUNCTION("u16", kU16, u16_body, "u16(value)\n--\n\n"),
    CDW_PROBE_FUNCTION("f32", kF32, f32_body, "f32(value)\n--\n\n"),
    CDW_PROBE_FUNCTION("f64", kF64, f64_body, "f64(value)\n--\n\n"),
    CDW_PROBE_FUNCTION("boolean", kBool, bool_body, "boolean(value)\n--\n\n"),
    CDW_PROBE_FUNCTION("text", kText, text_body, "text(value)\n--\n\n"),
    CDW_PROBE_FUNCTION("owner_filter", kOwner, owner_body, "owner_filter(value)\n--\n\n"),
    CDW_PROBE_FUNCTION("contiguous_vector", kContiguous, contiguous_body, "contiguous_vector(value)\n--\n\n"),
    CDW_PROBE_FUNCTION("strided_vector", kStrided, strided_body, "strided_vector(value)\n--\n\n"),
    CDW_PROBE_FUNCTION("matrix", kMatrix, matrix_body, "matrix(value)\n--\n\n"),
    CDW_PROBE_FUNCTION("vector_list", kVectorList, vector_list_body, "vector_list(value)\n--\n\n"),
    CDW_PROBE_FUNCTION("layer_payloads", kLayerPayloadsSpec, layer_payloads_body,
                       "layer_payloads(layer_payloads)\n--\n\n"),
    CDW_PROBE_FUNCTION("write_requests", kRequestsSpec, write_requests_body, "write_requests(requests)\n--\n\n"),
    CDW_PROBE_FUNCTION("packs", kPacksSpec, packs_body, "packs(packs)\n--\n\n"),
    CDW_PROBE_FUNCTION("view_keys", kViewKeysSpec, view_keys_body, "view_keys(view_keys)\n--\n\n"),
    CDW_PROBE_FUNCTION("result_arrays", kResultArrays, result_arrays_body, "result_arrays()\n--\n\n"),
    CDW_PROBE_FUNCTION("salience", kSalience, salience_body, "salience(salience_mode, key, salience)\n--\n\n"),
    CDW_PROBE_FUNCTION("mixed", kMixed, mixed_body, "mixed(a, b, c=None, *, d, e=None)\n--\n\n"),
    {nullptr, nullptr, 0, nullptr},
};

// Runs at module exec: it builds the type if needed and adds it as "Probe". PyModule_AddObjectRef
// does not steal the reference. call_boundary_status turns the PyResult into the int an exec slot
// returns.
int probe_exec(PyObject* module) {
  return call_boundary_status([&]() -> PyResult<void> {
    CDW_PY_ASSIGN(PyTypeObject * type, probe_type().get());
    if (PyModule_AddObjectRef(module, "Probe", reinterpret_cast<PyObject*>(type)) != 0) return raised();
    return {};
  });
}

// Py_mod_gil declares that the module runs without the GIL on free-threaded builds; the #ifdef
// keeps builds where the slot does not exist compiling.
PyModuleDef_Slot probe_module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(probe_exec)},
#ifdef Py_mod_gil
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, nullptr},
};

// m_size 0 means no per-module state. The slots make this multi-phase initialisation.
PyModuleDef probe_module = {
    PyModuleDef_HEAD_INIT,
    "_binding_probe",
    "Test probe of the binding layer.",
    0,
    module_functions,
    probe_module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace cdw_python

// The init function must be named PyInit_ followed by the module name, hence the double
// underscore. PyModuleDef_Init hands back the definition for multi-phase initialisation.
PyMODINIT_FUNC PyInit__binding_probe() { return PyModuleDef_Init(&cdw_python::probe_module); }
