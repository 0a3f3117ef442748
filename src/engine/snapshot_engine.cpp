// Engine::snapshot and Engine::restore_from: the engine's side of snapshot
// archives (snapshot.h).
#include <chrono>

#include "engine/engine.h"
#include "metrics/metrics.h"
#include "snapshot/snapshot.h"

namespace cdw_engine {

Result<cdw_snapshot::SnapshotManifest> Engine::snapshot(const std::string& out_path) {
  const auto start = std::chrono::steady_clock::now();
  CDW_TRY(flush_write_buffer());
  CDW_TRY(stores_.trace_wal.sync());
  // The manifest's counts come from this handle's view and the archive from
  // the files: a reader's view may be behind what the writer has written
  // since, so it first catches up (staying a reader).
  if (!is_writer()) CDW_TRY(reload_and_rebuild_within_boundary());
  const uint64_t pack_count = pack_directory_.pack_count();
  const uint64_t owner_count = owners().size();
  CDW_ASSIGN_OR_RETURN(auto manifest,
                       cdw_snapshot::snapshot_write_archive(stores_.dir, out_path, pack_count, owner_count, fs_));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  cdw_metrics::record_snapshot_write_seconds(
      std::max(std::chrono::nanoseconds::zero(), std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed)));
  return manifest;
}

Result<std::unique_ptr<Engine>> Engine::restore_from(const std::string& in_path, const std::string& target_dir,
                                                     EngineOptions options) {
  CDW_TRY(cdw_snapshot::snapshot_restore(in_path, target_dir, options.file_system));
  return Engine::open(target_dir, std::move(options));
}

}  // namespace cdw_engine
