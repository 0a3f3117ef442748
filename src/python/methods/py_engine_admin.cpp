// The Engine methods that administer an engine rather than write or read
// packs: durability, maintenance of the stored data, introspection, and
// reading adapter entries back.
//
// Each is a thin wrapper over one engine operation or one engine member. Only
// `compact` detaches from the interpreter (it can rewrite large segments);
// every other method stays attached, waiting for the engine lock detached only
// when it is held.
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "core/half.h"
#include "engine/engine.h"
#include "engine/engine_admin.h"
#include "python/binding/conversions.h"
#include "python/binding/exceptions.h"
#include "python/binding/locked_call.h"
#include "python/binding/results.h"
#include "python/engine_method_def.h"
#include "python/engine_methods.h"
#include "python/py_engine.h"
#include "storage/block_pool.h"

namespace cdw_python {
namespace {

using cdw_engine::Engine;

// ---- durability ----------------------------------------------------------------

PyResult<PyRef> flush(PyObject* self) {
  // If borrowing the receiver's engine fails, the macro returns that error before any lock is
  // taken; every method below starts the same way.
  CDW_PY_ASSIGN(auto receiver, borrow_engine(self));
  // Exclusive because a flush writes. engine_result turns a failed flush into RuntimeError, and a
  // poisoned lock has already raised; on success the method returns None.
  CDW_PY_TRY(engine_result(run_attached<LockMode::Exclusive>(receiver, [](Engine& engine) { return engine.flush(); })));
  return none();
}

PyResult<PyRef> flush_buffer(PyObject* self) {
  CDW_PY_ASSIGN(auto receiver, borrow_engine(self));
  // Same shape as flush: the write buffer is written under the exclusive lock while attached, and
  // any engine error becomes RuntimeError.
  CDW_PY_TRY(engine_result(
      run_attached<LockMode::Exclusive>(receiver, [](Engine& engine) { return engine.flush_write_buffer(); })));
  return none();
}

PyResult<PyRef> durable_offset(PyObject* self) {
  // A plain read under the shared lock; read_engine_value converts the offset to a Python int
  // after the lock is released.
  return read_engine_value(self, [](const Engine& engine) { return engine.durability()->durable(); });
}

// ---- stored data ---------------------------------------------------------------

// Compaction can rewrite large segments: the whole locked part runs detached,
// and the result (or error) is converted once attached again.
PyResult<PyRef> compact(PyObject* self) {
  CDW_PY_ASSIGN(auto receiver, borrow_engine(self));
  // Detached for the lock wait, the compaction and the release. The CompactionStats value is
  // copied out and only read after the thread is attached again, because building Python objects
  // needs the interpreter.
  CDW_PY_ASSIGN(const cdw_storage::CompactionStats stats,
                engine_result(run_detached<LockMode::Exclusive>(receiver, [](Engine& e) { return e.compact(); })));
  // Each counter goes into the dict as an unsigned 64-bit int; a failure at any key returns early,
  // and the partly filled dict is released with its PyRef.
  CDW_PY_ASSIGN(PyRef dict, new_dict());
  CDW_PY_TRY(set_u64_item(dict.get(), "segments_compacted", stats.segments_compacted));
  CDW_PY_TRY(set_u64_item(dict.get(), "cells_moved", stats.cells_moved));
  CDW_PY_TRY(set_u64_item(dict.get(), "bytes_reclaimed", stats.bytes_reclaimed));
  return dict;
}

PyResult<PyRef> refresh(PyObject* self) {
  CDW_PY_ASSIGN(auto receiver, borrow_engine(self));
  // Exclusive: the rebuild replaces the in-memory structures, so no reader may hold the shared
  // lock meanwhile.
  CDW_PY_TRY(
      engine_result(run_attached<LockMode::Exclusive>(receiver, [](Engine& engine) { return engine.refresh(); })));
  return none();
}

// Shared by delete_pack, pack_exists and view_count, whose single parameter is the same pack id.
constexpr const char* kPackIdParams[] = {"pack_id"};
// The trailing count matches the parameters without a default in the signature, so pack_id is
// required.
constexpr ArgSpec kDeletePack{"Engine", "delete_pack", kPackIdParams, 1};

PyResult<PyRef> delete_pack(PyObject* self, const BoundArgs& args) {
  CDW_PY_ASSIGN(auto receiver, borrow_engine(self));
  // Converted before the lock, so a pack_id that is not an unsigned 64-bit int raises without
  // waiting. The lambda captures it by reference, which holds because the locked call finishes
  // inside this frame.
  CDW_PY_ASSIGN(const uint64_t pack_id, convert_argument(args, 0, "pack_id", to_u64));
  CDW_PY_TRY(engine_result(
      run_attached<LockMode::Exclusive>(receiver, [&](Engine& engine) { return engine.delete_pack(pack_id); })));
  return none();
}

// ---- introspection ---------------------------------------------------------------

PyResult<PyRef> status(PyObject* self) {
  CDW_PY_ASSIGN(auto receiver, borrow_engine(self));
  // Shared lock, and status() returns the struct directly rather than a Result, so only a poisoned
  // lock can fail here; the dict is built after the release.
  CDW_PY_ASSIGN(const cdw_engine::EngineStatus status,
                run_attached<LockMode::Shared>(receiver, [](const Engine& engine) { return engine.status(); }));
  CDW_PY_ASSIGN(PyRef dict, new_dict());
  PyObject* d = dict.get();
  CDW_PY_TRY(set_u64_item(d, "cell_count", status.cell_count));
  CDW_PY_TRY(set_u64_item(d, "pack_count", status.pack_count));
  CDW_PY_TRY(set_u64_item(d, "segment_count", status.segment_count));
  CDW_PY_TRY(set_u64_item(d, "slb_occupancy", status.slb_occupancy));
  CDW_PY_TRY(set_u64_item(d, "slb_capacity", status.slb_capacity));
  CDW_PY_TRY(set_vamana_active_item(d, status.vamana_active));
  CDW_PY_TRY(set_u64_item(d, "pipeline_stages", status.pipeline_stages));
  CDW_PY_TRY(set_u64_item(d, "governance_entries", status.governance_entries));
  CDW_PY_TRY(set_u64_item(d, "trace_edges", status.trace_edges));
  CDW_PY_TRY(set_u64_item(d, "arena_bytes", status.arena_bytes));
  CDW_PY_TRY(set_u64_item(d, "arena_bytes_per_cell", status.arena_bytes_per_cell));
  return dict;
}

constexpr ArgSpec kPackExists{"Engine", "pack_exists", kPackIdParams, 1};
constexpr ArgSpec kViewCount{"Engine", "view_count", kPackIdParams, 1};

// Answered from the pack directory (no cell is read), but under the exclusive
// engine lock all the same.
PyResult<PyRef> view_count(PyObject* self, const BoundArgs& args) {
  CDW_PY_ASSIGN(auto receiver, borrow_engine(self));
  CDW_PY_ASSIGN(const uint64_t pack_id, convert_argument(args, 0, "pack_id", to_u64));
  // view_count returns a Result, so an engine error raises RuntimeError through engine_result
  // instead of yielding a number.
  CDW_PY_ASSIGN(const uint64_t count, engine_result(run_attached<LockMode::Exclusive>(
                                          receiver, [&](Engine& engine) { return engine.view_count(pack_id); })));
  return to_python(count);
}

PyResult<PyRef> pack_exists(PyObject* self, const BoundArgs& args) {
  CDW_PY_ASSIGN(auto receiver, borrow_engine(self));
  CDW_PY_ASSIGN(const uint64_t pack_id, convert_argument(args, 0, "pack_id", to_u64));
  // contains answers directly with no engine error to map, so the only failure of this call is a
  // poisoned lock.
  CDW_PY_ASSIGN(const bool exists, run_attached<LockMode::Shared>(receiver, [&](const Engine& engine) {
                  return engine.pack_directory().contains(pack_id);
                }));
  return to_python(exists);
}

PyResult<PyRef> cell_count(PyObject* self) {
  // The count is the block pool's length, read under the shared lock.
  return read_engine_value(self, [](const Engine& engine) { return engine.block_pool().len(); });
}

PyResult<PyRef> pack_count(PyObject* self) {
  // Cast to uint64_t so to_python receives the same unsigned integer type as the other counters.
  return read_engine_value(
      self, [](const Engine& engine) { return static_cast<uint64_t>(engine.pack_directory().pack_count()); });
}

PyResult<PyRef> has_vamana(PyObject* self) {
  return read_engine_value(self, [](const Engine& engine) { return engine.vamana_active(); });
}

PyResult<PyRef> pipeline_stage_count(PyObject* self) {
  // One stage per member of the engine's index set, cast to uint64_t like pack_count.
  return read_engine_value(self,
                           [](const Engine& engine) { return static_cast<uint64_t>(engine.indexes().members.size()); });
}

// ---- adapter entries -------------------------------------------------------------

constexpr const char* kOwnerParams[] = {"owner"};
// The owner id is the only, required parameter.
constexpr ArgSpec kLoadSynapsis{"Engine", "load_synapsis", kOwnerParams, 1};

// A new float32 array of the widened half-precision values.
PyResult<PyRef> widened_array(const std::vector<uint16_t>& halves) {
  // Sized up front so halves_to_floats writes one float per half; an empty input gives an empty
  // float32 array.
  std::vector<float> widened(halves.size());
  cdw_core::halves_to_floats(halves, widened);
  // The widened vector is handed to the array by move rather than copied again.
  return adopt_float32_array(std::move(widened));
}

// Builds one entry's dict in a fixed key order. scale is stored in half precision and widened to a
// float, and lora_a and lora_b become float32 arrays; any failing step returns early and the dict
// is dropped with its PyRef.
PyResult<PyRef> synapsis_dict(const cdw_storage::SynapsisEntry& entry) {
  CDW_PY_ASSIGN(PyRef dict, new_dict());
  PyObject* d = dict.get();
  CDW_PY_TRY(set_u64_item(d, "id", entry.id));
  CDW_PY_TRY(set_u64_item(d, "owner", entry.owner));
  CDW_PY_TRY(set_value_item(d, "rank", entry.rank));
  CDW_PY_TRY(set_value_item(d, "d_model", entry.d_model));
  CDW_PY_TRY(set_value_item(d, "scale", cdw_core::half_to_float(entry.scale)));
  CDW_PY_TRY(set_u64_item(d, "last_used", entry.last_used));
  CDW_PY_TRY(set_value_item(d, "quality", entry.quality));
  CDW_PY_ASSIGN(PyRef lora_a, widened_array(entry.lora_a));
  CDW_PY_TRY(set_item(d, "lora_a", std::move(lora_a)));
  CDW_PY_ASSIGN(PyRef lora_b, widened_array(entry.lora_b));
  CDW_PY_TRY(set_item(d, "lora_b", std::move(lora_b)));
  return dict;
}

PyResult<PyRef> load_synapsis(PyObject* self, const BoundArgs& args) {
  CDW_PY_ASSIGN(auto receiver, borrow_engine(self));
  CDW_PY_ASSIGN(const uint64_t owner, convert_argument(args, 0, "owner", to_u64));
  // The entries are copied out of the engine under the shared lock; the Python dicts are built
  // only after the lock is released.
  CDW_PY_ASSIGN(const std::vector<cdw_storage::SynapsisEntry> entries,
                engine_result(run_attached<LockMode::Shared>(
                    receiver, [&](const Engine& engine) { return engine.load_synapsis(owner); })));
  // One dict per entry, each built by synapsis_dict, in the order the engine returned them.
  return to_python_list(entries, synapsis_dict);
}

}  // namespace

std::span<const PyMethodDef> engine_admin_methods() {
  // A function-local static array built on the first call. The returned span has no sentinel,
  // because assemble appends the only one the class table gets.
  static const PyMethodDef methods[] = {
      noargs_method<flush>("flush",
                           "flush($self)\n--\n\n"
                           "Write the write buffer (if any) and sync the trace log; every other store syncs\n"
                           "its writes before they return."),
      noargs_method<flush_buffer>("flush_buffer",
                                  "flush_buffer($self)\n--\n\n"
                                  "Write every pack queued in the write buffer as one batch. Does nothing without a\n"
                                  "write buffer or with an empty one. Returns once every queued pack is stored; a\n"
                                  "failed write raises and keeps them queued for the next flush."),
      noargs_method<durable_offset>("durable_offset",
                                    "durable_offset($self)\n--\n\n"
                                    "The durability offset up to which every accepted write is synced (0 after open)."),
      noargs_method<compact>(
          "compact",
          "compact($self)\n--\n\n"
          "Rewrite or drop segment files, keeping every cell that was not deleted. Returns\n"
          "{\"segments_compacted\", \"cells_moved\", \"bytes_reclaimed\"}. Other threads run meanwhile."),
      noargs_method<refresh>("refresh",
                             "refresh($self)\n--\n\n"
                             "Rebuild every in-memory structure from what the engine directory holds, picking\n"
                             "up what another handle wrote. A read-only handle whose directory has no writer\n"
                             "any more becomes its writer."),
      fastcall_method<kDeletePack, delete_pack>(
          "delete_pack($self, pack_id)\n--\n\n"
          "Delete a pack (one sync of the deletion log). Its id is never handed out again;\n"
          "its cells stay stored until compaction."),
      fastcall_method<kViewCount, view_count>(
          "view_count($self, pack_id)\n--\n\nThe number of view keys added to the pack."),
      noargs_method<status>("status",
                            "status($self)\n--\n\n"
                            "The engine's counts as a dict: cell_count, pack_count, segment_count, slb_occupancy,\n"
                            "slb_capacity, vamana_active, pipeline_stages, governance_entries, trace_edges,\n"
                            "arena_bytes and arena_bytes_per_cell."),
      fastcall_method<kPackExists, pack_exists>(
          "pack_exists($self, pack_id)\n--\n\n"
          "Whether the pack is stored and not deleted (False while it waits in a write buffer)."),
      noargs_method<cell_count>(
          "cell_count",
          "cell_count($self)\n--\n\n"
          "The number of stored cells, deleted packs' cells included until compaction drops them."),
      noargs_method<pack_count>("pack_count", "pack_count($self)\n--\n\nThe number of stored packs."),
      noargs_method<has_vamana>("has_vamana",
                                "has_vamana($self)\n--\n\nWhether the graph index is part of the candidate sources."),
      noargs_method<pipeline_stage_count>(
          "pipeline_stage_count",
          "pipeline_stage_count($self)\n--\n\n"
          "The number of candidate sources a read walks (2, or 3 with the graph index)."),
      fastcall_method<kLoadSynapsis, load_synapsis>(
          "load_synapsis($self, owner)\n--\n\n"
          "Every adapter entry stored for the owner, in the order stored, as dicts with the\n"
          "keys id, owner, rank, d_model, scale, last_used, quality, lora_a and lora_b (float32\n"
          "arrays of rank x d_model values widened from half precision)."),
  };
  // The span's length comes from the array's own size, so an entry added above is included with no
  // count to update.
  return methods;
}

}  // namespace cdw_python
