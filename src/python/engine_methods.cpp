/*
 * Builds the Engine type's single method table from the entry groups that each method file
 * exposes. The entries are concatenated group by group, then reordered to match the declared name
 * list below. The table is assembled once, on the first call to engine_method_table, and kept in a
 * function-local static vector whose storage the interpreter points at. Names missing from the
 * list keep their group order after every listed name. A null sentinel entry is appended after
 * sorting, so it always ends the table.
 */
#include "python/engine_methods.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <vector>

namespace cdw_python {
namespace {

// The order in which the Engine class declares its methods. A method that is
// not built is simply absent from the table.
constexpr const char* kDeclaredOrder[] = {
    "mem_write",
    "mem_write_batch",
    "mem_read",
    "mem_read_tokens",
    "set_refinement_mode",
    "refinement_mode",
    "set_token_reweighting",
    "token_reweighting",
    "cell_importance",
    "cell_tier",
    "cell_count",
    "trace_ancestors",
    "has_vamana",
    "advance_days",
    "evict_draft_packs",
    "sweep_now",
    "list_owners",
    "schedule_evict_draft",
    "cancel_scheduled",
    "list_scheduled",
    "fire_due_scheduled",
    "owner_exists",
    "delete_owner",
    "snapshot",
    "restore_from",
    "open_with_write_buffer",
    "flush_buffer",
    "pipeline_stage_count",
    "store_synapsis",
    "load_synapsis",
    "status",
    "compact",
    "start_maintenance",
    "stop_maintenance",
    "is_maintenance_running",
    "maintenance_status",
    "mem_write_batch_packs",
    "mem_write_pack_tokens",
    "mem_write_pack",
    "add_view_keys",
    "view_count",
    "mem_write_pack_with_auto_link",
    "mem_read_pack",
    "mem_read_pack_batch",
    "mem_read_multi_layer",
    "pack_count",
    "refresh",
    "pack_importance",
    "list_packs_metadata",
    "load_embedding_table",
    "embedding_table_load_count",
    "set_projection_matrix",
    "compute_retrieval_key",
    "set_fingerprint_capacity",
    "fingerprint_get",
    "fingerprint_put",
    "fingerprint_release",
    "fingerprint_len",
    "list_packs",
    "load_pack_by_id",
    "add_pack_edge",
    "add_pack_link",
    "pack_links",
    "pack_links_by_type",
    "pack_supports",
    "pack_contradicts",
    "mem_read_pack_with_trace_boost",
    "mem_read_pack_with_trace_boost_and_follow",
    "pack_text",
    "set_pack_text",
    "set_pack_texts",
    "pack_exists",
    "delete_pack",
    "flush",
    "durable_offset",
    "metrics_prometheus_text",
};

// The index of `name` in kDeclaredOrder, found by a linear strcmp scan. A name not in the list
// gets the list's length, one past the last index, so it sorts after every declared name.
std::size_t declared_position(const char* name) {
  const auto* found = std::find_if(std::begin(kDeclaredOrder), std::end(kDeclaredOrder),
                                   [name](const char* declared) { return std::strcmp(declared, name) == 0; });
  return static_cast<std::size_t>(found - std::begin(kDeclaredOrder));
}

std::vector<PyMethodDef> assemble() {
  std::vector<PyMethodDef> table;
  // Each group is a span over a static array in its own file, so listing them here copies only the
  // spans, not the entries.
  for (auto group :
       {engine_write_methods(), engine_read_methods(), engine_admin_methods(), engine_text_methods(),
        engine_cell_read_methods(), engine_listing_methods(), engine_config_methods(), engine_governance_methods(),
        engine_schedule_methods(), engine_maintenance_methods(), engine_snapshot_methods()}) {
    table.insert(table.end(), group.begin(), group.end());
  }
  // Stable, so entries with equal positions keep the order in which their groups were inserted
  // above. This covers unlisted names, and a name present in two groups, which stays in the table
  // twice.
  std::stable_sort(table.begin(), table.end(), [](const PyMethodDef& a, const PyMethodDef& b) {
    return declared_position(a.ml_name) < declared_position(b.ml_name);
  });
  // Appended only after sorting, so the comparison never looks up the sentinel's null name and the
  // sentinel stays last.
  table.push_back(PyMethodDef{nullptr, nullptr, 0, nullptr});
  return table;
}

}  // namespace

PyMethodDef* engine_method_table() {
  // Initialized once on the first call (function-local static initialization is thread-safe in
  // C++) and never modified afterwards, so the pointer from data() stays valid for the rest of the
  // process.
  static std::vector<PyMethodDef> table = assemble();
  return table.data();
}

}  // namespace cdw_python
