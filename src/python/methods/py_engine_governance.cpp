// The Engine methods of governance (importance, tiers, decay, eviction),
// owners, typed links between packs and the causal ancestry of cells.
//
// None detaches from the interpreter: each is a short engine operation, and
// an attached call waits for a held engine lock detached only while it
// blocks (run_locked). The getters and link queries take the engine lock
// shared; everything that changes governance, deletes packs or logs edges
// takes it exclusively. Results are copied out under the lock and become
// Python objects only after it is released.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/engine.h"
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

using cdw_core::EdgeType;
using cdw_engine::Engine;

constexpr bool is_edge_type(uint8_t value) { return value <= static_cast<uint8_t>(EdgeType::Supports); }

// ---- getters -----------------------------------------------------------------

constexpr const char* kCellIdParams[] = {"cell_id"};
// kPackIdParams and kOwnerParams are shared by several specs (pack_importance, the three link
// queries, owner_exists, delete_owner), so renaming a parameter here renames it for all of them in
// Python.
constexpr const char* kPackIdParams[] = {"pack_id"};
constexpr const char* kOwnerParams[] = {"owner"};

// Each spec names the class and method for Python and lists the parameter names. Comparing the
// specs below, the trailing number is how many of those parameters must be given: all four getters
// need their single id.
constexpr ArgSpec kCellImportance{"Engine", "cell_importance", kCellIdParams, 1};
constexpr ArgSpec kCellTier{"Engine", "cell_tier", kCellIdParams, 1};
constexpr ArgSpec kPackImportance{"Engine", "pack_importance", kPackIdParams, 1};
constexpr ArgSpec kTraceAncestors{"Engine", "trace_ancestors", kCellIdParams, 1};

// Arguments are converted before the engine is touched, so a bad cell_id fails without taking any
// lock. Only the optional float leaves the locked read.
PyResult<PyRef> cell_importance(PyObject* self, const BoundArgs& args) {
  CDW_PY_ASSIGN(auto receiver, borrow_engine(self));
  CDW_PY_ASSIGN(const uint64_t cell_id, convert_argument(args, 0, "cell_id", to_u64));
  CDW_PY_ASSIGN(const std::optional<float> importance,
                run_attached<LockMode::Shared>(receiver, [&](const Engine& e) { return e.cell_importance(cell_id); }));
  // An empty optional becomes None, the docstring's answer for a cell without a governance entry.
  return to_python(importance);
}

PyResult<PyRef> cell_tier(PyObject* self, const BoundArgs& args) {
  CDW_PY_ASSIGN(auto receiver, borrow_engine(self));
  CDW_PY_ASSIGN(const uint64_t cell_id, convert_argument(args, 0, "cell_id", to_u64));
  // The tier enum is narrowed to a byte inside the locked read, so the value carried out of the
  // lock is a plain optional byte. It is already in the 0=Draft, 1=Validated, 2=Core form the
  // docstring promises.
  CDW_PY_ASSIGN(const std::optional<uint8_t> tier, run_attached<LockMode::Shared>(receiver, [&](const Engine& e) {
                  const auto found = e.cell_tier(cell_id);
                  return found ? std::optional<uint8_t>(static_cast<uint8_t>(*found)) : std::nullopt;
                }));
  return to_python(tier);
}

PyResult<PyRef> pack_importance(PyObject* self, const BoundArgs& args) {
  CDW_PY_ASSIGN(auto receiver, borrow_engine(self));
  CDW_PY_ASSIGN(const uint64_t pack_id, convert_argument(args, 0, "pack_id", to_u64));
  CDW_PY_ASSIGN(const std::optional<float> importance,
                run_attached<LockMode::Shared>(receiver, [&](const Engine& e) { return e.pack_importance(pack_id); }));
  return to_python(importance);
}

// The whole ancestor vector is copied under the shared lock, and the Python list is built from
// that copy after the lock is gone.
PyResult<PyRef> trace_ancestors(PyObject* self, const BoundArgs& args) {
  CDW_PY_ASSIGN(auto receiver, borrow_engine(self));
  CDW_PY_ASSIGN(const uint64_t cell_id, convert_argument(args, 0, "cell_id", to_u64));
  CDW_PY_ASSIGN(const std::vector<uint64_t> ancestors,
                run_attached<LockMode::Shared>(receiver, [&](const Engine& e) { return e.trace_ancestors(cell_id); }));
  return to_python(ancestors);
}

// ---- decay and eviction ------------------------------------------------------------

constexpr const char* kAdvanceDaysParams[] = {"days"};
constexpr ArgSpec kAdvanceDays{"Engine", "advance_days", kAdvanceDaysParams, 1};

PyResult<PyRef> advance_days(PyObject* self, const BoundArgs& args) {
  CDW_PY_ASSIGN(auto receiver, borrow_engine(self));
  // The Python number is narrowed to a 32-bit float before the finiteness check, so the check
  // applies to the narrowed value.
  CDW_PY_ASSIGN(const float days, convert_argument(args, 0, "days", to_f32));
  // A negative value moves governance time back and never decays; infinite
  // days would stay in every entry for good, and NaN days change nothing.
  CDW_PY_TRY(require_finite("days", days));
  // The lambda returns nothing, so the call only needs CDW_PY_TRY to pass on a failure; the method
  // then returns None.
  CDW_PY_TRY(run_attached<LockMode::Exclusive>(receiver, [&](Engine& e) { e.advance_days(days); }));
  return none();
}

constexpr const char* kEvictParams[] = {"importance_threshold", "owner"};
// Only the first of the two names is required. The owner may be left out and is read below as an
// optional, so leaving it out evicts across all owners.
constexpr ArgSpec kEvictDraftPacks{"Engine", "evict_draft_packs", kEvictParams, 1};

PyResult<PyRef> evict_draft_packs(PyObject* self, const BoundArgs& args) {
  CDW_PY_ASSIGN(auto receiver, borrow_engine(self));
  CDW_PY_ASSIGN(const float threshold, convert_argument(args, 0, "importance_threshold", to_f32));
  CDW_PY_ASSIGN(const std::optional<uint64_t> owner, convert_optional_argument(args, 1, "owner", to_u64));
  // engine_result unwraps what evict_draft_packs returns, so an engine failure surfaces as this
  // call's error instead of a count.
  CDW_PY_ASSIGN(const uint64_t evicted, engine_result(run_attached<LockMode::Exclusive>(receiver, [&](Engine& e) {
                  return e.evict_draft_packs(owner, threshold);
                })));
  return to_python(evicted);
}

constexpr const char* kSweepParams[] = {"hours", "eviction_threshold"};
// A count of zero makes both parameters optional. The absent ones keep the defaults set below, and
// those defaults must stay equal to the ones written in the docstring signature.
constexpr ArgSpec kSweepNow{"Engine", "sweep_now", kSweepParams, 0};

// Decay, then eviction, under one exclusive hold. A failed eviction keeps the
// decay. Scheduled actions are not fired here.
PyResult<PyRef> sweep_now(PyObject* self, const BoundArgs& args) {
  CDW_PY_ASSIGN(auto receiver, borrow_engine(self));
  float hours = 0.0f;
  // An empty slot means the caller left hours out, so the default of zero stands and no conversion
  // runs.
  if (args[0]) {
    CDW_PY_ASSIGN(hours, convert_argument(args, 0, "hours", to_f32));
  }
  float threshold = 15.0f;
  if (args[1]) {
    CDW_PY_ASSIGN(threshold, convert_argument(args, 1, "eviction_threshold", to_f32));
  }
  // Zero, negative and NaN hours advance nothing and a NaN threshold evicts
  // nothing; +inf hours would push every entry's days to infinity for good.
  CDW_PY_TRY(require_not_positive_infinity("hours", hours));
  CDW_PY_ASSIGN(const uint64_t evicted, engine_result(run_attached<LockMode::Exclusive>(receiver, [&](Engine& e) {
                  // The division is done in double after widening. For example, hours=36 gives
                  // 36/24 = 1.5 days, and hours=6 gives 0.25 days. Per the advance_days docstring,
                  // decay counts only whole governance days crossed.
                  if (hours > 0.0f) e.advance_days(static_cast<double>(hours) / 24.0);
                  // Passing std::nullopt as the owner means the sweep evicts Draft packs of every
                  // owner, unlike evict_draft_packs, which can be narrowed to one owner.
                  return e.evict_draft_packs(std::nullopt, threshold);
                })));
  return to_python(evicted);
}

// ---- owners ------------------------------------------------------------------------

PyResult<PyRef> list_owners(PyObject* self) {
  // There are no arguments to convert, so the helper covers the engine borrow, the read of the
  // owner vector and its conversion to a Python list in one step.
  return read_engine_value(self, [](const Engine& e) { return e.owners(); });
}

constexpr ArgSpec kOwnerExists{"Engine", "owner_exists", kOwnerParams, 1};

PyResult<PyRef> owner_exists(PyObject* self, const BoundArgs& args) {
  CDW_PY_ASSIGN(auto receiver, borrow_engine(self));
  CDW_PY_ASSIGN(const uint64_t owner, convert_argument(args, 0, "owner", to_u64));
  CDW_PY_ASSIGN(const bool exists, run_attached<LockMode::Shared>(receiver, [&](const Engine& e) {
                  // The full owner vector is copied for each query. binary_search is correct only
                  // because the owners come back in ascending order, as the list_owners docstring
                  // states.
                  const std::vector<uint64_t> owners = e.owners();
                  return std::binary_search(owners.begin(), owners.end(), owner);
                }));
  // Only the bool crosses out of the lock; the copied vector is freed inside the lambda.
  return to_python(exists);
}

constexpr ArgSpec kDeleteOwner{"Engine", "delete_owner", kOwnerParams, 1};

PyResult<PyRef> delete_owner(PyObject* self, const BoundArgs& args) {
  CDW_PY_ASSIGN(auto receiver, borrow_engine(self));
  CDW_PY_ASSIGN(const uint64_t owner, convert_argument(args, 0, "owner", to_u64));
  // Deletion takes the lock exclusively. The returned count is 0 for an owner without packs, not
  // an error.
  CDW_PY_ASSIGN(const uint64_t deleted, engine_result(run_attached<LockMode::Exclusive>(
                                            receiver, [&](Engine& e) { return e.delete_owner(owner); })));
  return to_python(deleted);
}

// ---- links between packs -----------------------------------------------------------

constexpr const char* kEdgeParams[] = {"pack_id_1", "pack_id_2", "edge_type"};
constexpr ArgSpec kAddPackEdge{"Engine", "add_pack_edge", kEdgeParams, 3};
constexpr const char* kLinkParams[] = {"pack_id_1", "pack_id_2"};
constexpr ArgSpec kAddPackLink{"Engine", "add_pack_link", kLinkParams, 2};

// Both link-creating methods funnel into this helper, so the exclusive hold and the error
// unwrapping are written once. The receiver is borrowed, not owned.
PyResult<PyRef> link_packs(const EngineReceiver<SharedBorrow>& receiver, uint64_t a, uint64_t b, EdgeType type) {
  CDW_PY_TRY(engine_result(
      run_attached<LockMode::Exclusive>(receiver, [&](Engine& e) { return e.add_pack_edge(a, b, type); })));
  return none();
}

PyResult<PyRef> add_pack_edge(PyObject* self, const BoundArgs& args) {
  CDW_PY_ASSIGN(auto receiver, borrow_engine(self));
  CDW_PY_ASSIGN(const uint64_t a, convert_argument(args, 0, "pack_id_1", to_u64));
  CDW_PY_ASSIGN(const uint64_t b, convert_argument(args, 1, "pack_id_2", to_u64));
  // The type arrives as a raw byte and is validated before any lock is taken, so an invalid value
  // never reaches add_pack_edge on the engine.
  CDW_PY_ASSIGN(const uint8_t edge_type, convert_argument(args, 2, "edge_type", to_u8));
  if (!is_edge_type(edge_type)) {
    // For example, edge_type=4 fails is_edge_type and raises a RuntimeError reading "Invalid
    // edge_type 4. Valid: 0=CausedBy, 1=Follows, 2=Contradicts, 3=Supports".
    return raise_runtime_error("Invalid edge_type " + std::to_string(edge_type) +
                               ". Valid: 0=CausedBy, 1=Follows, 2=Contradicts, 3=Supports");
  }
  return link_packs(receiver, a, b, static_cast<EdgeType>(edge_type));
}

PyResult<PyRef> add_pack_link(PyObject* self, const BoundArgs& args) {
  CDW_PY_ASSIGN(auto receiver, borrow_engine(self));
  CDW_PY_ASSIGN(const uint64_t a, convert_argument(args, 0, "pack_id_1", to_u64));
  CDW_PY_ASSIGN(const uint64_t b, convert_argument(args, 1, "pack_id_2", to_u64));
  // Here the type is fixed to Follows, so no validation step is needed.
  return link_packs(receiver, a, b, EdgeType::Follows);
}

// The filter stays a raw byte because the engine query takes one. It can be one of the four types
// or the any-type value used by pack_links.
PyResult<PyRef> linked_packs(const EngineReceiver<SharedBorrow>& receiver, uint64_t pack_id, uint8_t type_filter) {
  CDW_PY_ASSIGN(const std::vector<uint64_t> links, run_attached<LockMode::Shared>(receiver, [&](const Engine& e) {
                  return e.pack_links(pack_id, type_filter);
                }));
  return to_python(links);
}

// The link queries of one fixed type filter.
template <uint8_t TypeFilter>
PyResult<PyRef> links_of_type(PyObject* self, const BoundArgs& args) {
  CDW_PY_ASSIGN(auto receiver, borrow_engine(self));
  CDW_PY_ASSIGN(const uint64_t pack_id, convert_argument(args, 0, "pack_id", to_u64));
  // The filter is a compile-time constant chosen by the method table, so it skips the range check
  // that pack_links_by_type applies to caller input.
  return linked_packs(receiver, pack_id, TypeFilter);
}

constexpr const char* kLinksByTypeParams[] = {"pack_id", "edge_type"};
constexpr ArgSpec kPackLinks{"Engine", "pack_links", kPackIdParams, 1};
constexpr ArgSpec kPackLinksByType{"Engine", "pack_links_by_type", kLinksByTypeParams, 2};
constexpr ArgSpec kPackSupports{"Engine", "pack_supports", kPackIdParams, 1};
constexpr ArgSpec kPackContradicts{"Engine", "pack_contradicts", kPackIdParams, 1};

PyResult<PyRef> pack_links_by_type(PyObject* self, const BoundArgs& args) {
  CDW_PY_ASSIGN(auto receiver, borrow_engine(self));
  CDW_PY_ASSIGN(const uint64_t pack_id, convert_argument(args, 0, "pack_id", to_u64));
  CDW_PY_ASSIGN(const uint8_t edge_type, convert_argument(args, 1, "edge_type", to_u8));
  // This path only admits the four listed types, so the any-type filter is reachable through
  // pack_links and not through here.
  if (!is_edge_type(edge_type)) return raise_runtime_error("Invalid edge_type " + std::to_string(edge_type));
  return linked_packs(receiver, pack_id, edge_type);
}

// Template arguments must be constants, so the filters are named here as bytes: the library's
// any-type value and the byte values of the two enum members.
constexpr uint8_t kAnyType = cdw_core::EDGE_TYPE_ANY;
constexpr uint8_t kSupports = static_cast<uint8_t>(EdgeType::Supports);
constexpr uint8_t kContradicts = static_cast<uint8_t>(EdgeType::Contradicts);

}  // namespace

std::span<const PyMethodDef> engine_governance_methods() {
  // The table is built once, on the first call, and is stored statically. Each entry pairs a spec
  // with its function and a docstring in the "name(signature)\n--\n\n" form, from which CPython
  // takes the text signature. list_owners uses noargs_method and names itself, since it has no
  // ArgSpec.
  static const PyMethodDef methods[] = {
      fastcall_method<kCellImportance, cell_importance>("cell_importance($self, cell_id)\n--\n\n"
                                                        "Get the current importance score of a cell.\n\n"
                                                        "None for a cell without a governance entry."),
      fastcall_method<kCellTier, cell_tier>("cell_tier($self, cell_id)\n--\n\n"
                                            "Get the current tier of a cell (0=Draft, 1=Validated, 2=Core).\n\n"
                                            "None for a cell without a governance entry."),
      fastcall_method<kTraceAncestors, trace_ancestors>(
          "trace_ancestors($self, cell_id)\n--\n\n"
          "Get transitive ancestors of a cell following causal edges.\n\n"
          "The cell ids reached along CausedBy edges (cell -> parent), each once, in no\n"
          "particular order."),
      fastcall_method<kAdvanceDays, advance_days>(
          "advance_days($self, days)\n--\n\n"
          "Simulate passage of time for governance decay (testing utility).\n\n"
          "Importance decays by 0.995 per whole governance day crossed; a negative value\n"
          "moves the days back without decay."),
      fastcall_method<kEvictDraftPacks, evict_draft_packs>(
          "evict_draft_packs($self, importance_threshold, owner=None)\n--\n\n"
          "Evict Draft-tier packs below the importance threshold.\n\n"
          "Deletes (durably) every Draft pack, of one owner or of all, whose importance is\n"
          "strictly below the threshold (none for NaN). Returns the number of packs evicted."),
      fastcall_method<kSweepNow, sweep_now>(
          "sweep_now($self, hours=0.0, eviction_threshold=15.0)\n--\n\n"
          "Run a governance sweep synchronously.\n\n"
          "Advances governance time by ``hours`` (when positive), then evicts the Draft\n"
          "packs below ``eviction_threshold`` (none for NaN). Returns the number of packs\n"
          "evicted. Scheduled actions are not fired."),
      noargs_method<list_owners>("list_owners",
                                 "list_owners($self)\n--\n\n"
                                 "Enumerate every owner with at least one pack stored.\n\n"
                                 "The owner ids, ascending."),
      fastcall_method<kOwnerExists, owner_exists>(
          "owner_exists($self, owner)\n--\n\n"
          "Return ``True`` iff the engine has at least one pack for ``owner``."),
      fastcall_method<kDeleteOwner, delete_owner>(
          "delete_owner($self, owner)\n--\n\n"
          "Delete every pack belonging to ``owner``; return the count\n"
          "of packs deleted (0 for an owner without packs). Packs go highest importance\n"
          "first; on a failure the packs deleted before it stay deleted."),
      fastcall_method<kPackImportance, pack_importance>("pack_importance($self, pack_id)\n--\n\n"
                                                        "Get the importance score of a pack.\n\n"
                                                        "None for an unknown pack."),
      fastcall_method<kAddPackEdge, add_pack_edge>(
          "add_pack_edge($self, pack_id_1, pack_id_2, edge_type)\n--\n\n"
          "Create a durable typed trace edge between two packs.\n\n"
          "edge_type: 0=CausedBy, 1=Follows, 2=Contradicts, 3=Supports. The edge is\n"
          "stored in both directions."),
      fastcall_method<kAddPackLink, add_pack_link>("add_pack_link($self, pack_id_1, pack_id_2)\n--\n\n"
                                                   "Create a durable Follows link between two packs."),
      fastcall_method<kPackLinks, links_of_type<kAnyType>>(
          "pack_links($self, pack_id)\n--\n\n"
          "Get all packs linked to a given pack via trace edges (any type).\n\n"
          "Each linked pack once, in no particular order; [] for an unknown pack."),
      fastcall_method<kPackLinksByType, pack_links_by_type>(
          "pack_links_by_type($self, pack_id, edge_type)\n--\n\n"
          "Get packs linked via a specific edge type.\n\n"
          "edge_type: 0=CausedBy, 1=Follows, 2=Contradicts, 3=Supports."),
      fastcall_method<kPackSupports, links_of_type<kSupports>>("pack_supports($self, pack_id)\n--\n\n"
                                                               "Get packs that support a given pack."),
      fastcall_method<kPackContradicts, links_of_type<kContradicts>>("pack_contradicts($self, pack_id)\n--\n\n"
                                                                     "Get packs that contradict a given pack."),
  };
  // The span points into the static array, so it stays valid for the rest of the program and can
  // be registered without copying.
  return methods;
}

}  // namespace cdw_python
