// The method table of the Engine class, assembled from the groups of methods
// that live in their own files (writes, pack reads, ...). Each group exposes
// its entries; the table lists every entry of every group in the class's
// declared method order, whatever file it comes from.
#pragma once

#include <Python.h>

#include <span>

namespace cdw_python {

// The entries of one group, without a terminating sentinel.
std::span<const PyMethodDef> engine_write_methods();        // methods/py_engine_write.cpp
std::span<const PyMethodDef> engine_read_methods();         // methods/py_engine_read.cpp
std::span<const PyMethodDef> engine_admin_methods();        // methods/py_engine_admin.cpp
std::span<const PyMethodDef> engine_text_methods();         // methods/py_engine_texts.cpp
std::span<const PyMethodDef> engine_cell_read_methods();    // methods/py_engine_cell_read.cpp
std::span<const PyMethodDef> engine_listing_methods();      // methods/py_engine_listing.cpp
std::span<const PyMethodDef> engine_config_methods();       // methods/py_engine_config.cpp
std::span<const PyMethodDef> engine_governance_methods();   // methods/py_engine_governance.cpp
std::span<const PyMethodDef> engine_schedule_methods();     // methods/py_engine_schedule.cpp
std::span<const PyMethodDef> engine_maintenance_methods();  // methods/py_engine_maintenance.cpp
std::span<const PyMethodDef> engine_snapshot_methods();     // methods/py_engine_snapshot.cpp

// The Engine type's method table (sentinel-terminated), built on first use
// and kept for the life of the process.
PyMethodDef* engine_method_table();

}  // namespace cdw_python
