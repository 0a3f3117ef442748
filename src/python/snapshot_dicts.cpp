/*
 * Builds the dicts for snapshot manifests and checkpoint entries. Keys are inserted one at a time,
 * and the first failure returns at once, dropping the partly filled dict. A checkpoint entry nests
 * its manifest's dict.
 */
#include "python/snapshot_dicts.h"

#include <string>
#include <utility>

#include "python/binding/results.h"

namespace cdw_python {
namespace {

PyResult<PyRef> lossy_text(const std::string& bytes) {
  // The "replace" handler puts U+FFFD in place of each invalid sequence instead of raising.
  return checked(PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "replace"));
}

}  // namespace

PyResult<PyRef> manifest_to_dict(const cdw_snapshot::SnapshotManifest& manifest) {
  CDW_PY_ASSIGN(PyRef dict, new_dict());
  PyObject* d = dict.get();
  CDW_PY_TRY(set_str_item(d, "magic", manifest.magic));
  CDW_PY_TRY(set_u64_item(d, "format_version", manifest.format_version));
  CDW_PY_TRY(set_str_item(d, "created_at", manifest.created_at));
  // The manifest's nested stats and codecs become top-level keys of the one dict.
  CDW_PY_TRY(set_u64_item(d, "pack_count", manifest.stats.pack_count));
  CDW_PY_TRY(set_u64_item(d, "owner_count", manifest.stats.owner_count));
  CDW_PY_TRY(set_str_item(d, "sha256", manifest.sha256));
  CDW_PY_TRY(set_str_item(d, "quantization_codec", manifest.codecs.quantization));
  CDW_PY_TRY(set_str_item(d, "key_codec", manifest.codecs.key));
  return dict;
}

PyResult<PyRef> checkpoint_entry_to_dict(const cdw_checkpoint::CheckpointEntry& entry) {
  CDW_PY_ASSIGN(PyRef dict, new_dict());
  PyObject* d = dict.get();
  CDW_PY_TRY(set_str_item(d, "label", entry.label));
  CDW_PY_TRY(set_u64_item(d, "seq", entry.seq));
  CDW_PY_ASSIGN(PyRef path, lossy_text(entry.path));
  CDW_PY_TRY(set_item(d, "path", std::move(path)));
  CDW_PY_ASSIGN(PyRef manifest, manifest_to_dict(entry.manifest));
  CDW_PY_TRY(set_manifest_item(d, std::move(manifest)));
  return dict;
}

}  // namespace cdw_python
