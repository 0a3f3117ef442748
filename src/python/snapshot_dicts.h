// The dicts that snapshots and checkpoints return to Python. Built attached,
// after the engine lock is released.
#pragma once

#include "checkpoint/checkpoint.h"
#include "python/binding/py_result.h"
#include "snapshot/snapshot_manifest.h"

namespace cdw_python {

// {"magic", "format_version", "created_at", "pack_count", "owner_count",
//  "sha256", "quantization_codec", "key_codec"}, in that order.
PyResult<PyRef> manifest_to_dict(const cdw_snapshot::SnapshotManifest& manifest);

// {"label", "seq", "path", "manifest"}, in that order. The path is shown as
// text with any bytes that are not UTF-8 replaced, so a listing never fails on
// a name it cannot decode.
PyResult<PyRef> checkpoint_entry_to_dict(const cdw_checkpoint::CheckpointEntry& entry);

}  // namespace cdw_python
