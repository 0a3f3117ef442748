// Engine::snapshot and Engine::restore_from: the engine's side of snapshot
// archives (snapshot.h).
#include <chrono>
#include <optional>

#include "engine/engine.h"
#include "metrics/metrics.h"
#include "snapshot/snapshot.h"
#include "storage/deletion_log.h"
#include "storage/reader_boundary.h"
#include "storage/segment.h"
#include "storage/synaptic_file.h"
#include "storage/text_store.h"
#include "trace/trace_wal.h"

namespace cdw_engine {

namespace {

// What of each file a reader under `boundary` may archive: the writes the
// writer acknowledged, and nothing of one still in flight or failed since
// (which the writer cuts back, but which the archive would keep).
cdw_snapshot::ArchivedExtentOf extent_under(const cdw_storage::ReadLimits& limits) {
  return [limits](std::string_view relative) -> cdw_snapshot::ArchivedExtent {
    if (const auto segment = cdw_storage::parse_segment_file_name(relative)) {
      if (*segment > limits.active_segment) return {.included = false};
      if (*segment == limits.active_segment) return {.max_length = limits.active_segment_length};
      return {};
    }
    if (relative == cdw_storage::TEXT_STORE_FILE) return {.max_length = limits.text_store_length};
    if (relative == cdw_storage::DELETION_LOG_FILE) return {.max_length = limits.deletion_log_length};
    if (relative == cdw_trace::TRACE_WAL_FILE_NAME) return {.max_length = limits.trace_log_length};
    if (relative == cdw_storage::SYNAPTIC_FILE) return {.max_length = limits.adapter_file_length};
    return {};
  };
}

constexpr int kReaderSnapshotAttempts = 16;

}  // namespace

Result<cdw_snapshot::SnapshotManifest> Engine::snapshot(const std::string& out_path) {
  const auto start = std::chrono::steady_clock::now();
  CDW_TRY(flush_write_buffer());
  CDW_TRY(stores_.trace_wal.sync());
  // The manifest's counts come from this handle's view and the archive from
  // the files.
  const auto archive = [&](const cdw_snapshot::ArchivedExtentOf& extent,
                           const cdw_snapshot::BeforePublish& before_publish) {
    return cdw_snapshot::snapshot_write_archive(stores_.dir, out_path, pack_directory_.pack_count(), owners().size(),
                                                fs_, extent, before_publish);
  };
  // A writer's files change only through this handle, which its caller holds.
  std::optional<Result<cdw_snapshot::SnapshotManifest>> written;
  if (is_writer()) written = archive({}, {});
  // A reader's view may be behind what the writer has written since, so it
  // first catches up (staying a reader), and archives no more than it read.
  // A compaction meanwhile moves live records beyond that and removes the
  // files they were in: an archive read across one misses them, so it is
  // checked before it is published, and taken again.
  for (int attempt = 0; !written && attempt < kReaderSnapshotAttempts; ++attempt) {
    CDW_TRY(reload_and_rebuild_within_boundary());
    const std::optional<cdw_storage::PublishedBoundary> read = read_under_;
    bool replaced = false;
    const auto still_read = [&]() -> Result<void> {
      CDW_ASSIGN_OR_RETURN(const auto now, cdw_core::lift_io(cdw_storage::read_published_boundary(stores_.dir, fs_)));
      if (cdw_storage::same_view(read, now)) return {};
      replaced = true;
      return cdw_core::fail(EngineError::io(
          cdw_core::IoError::custom("files of " + stores_.dir + " were replaced while this snapshot read them")));
    };
    auto archived = archive(read ? extent_under(read->limits) : cdw_snapshot::ArchivedExtentOf{}, still_read);
    // A read that failed may have met a file the writer removed: then the
    // snapshot is taken again too.
    if (!archived && !replaced) (void)still_read();
    if (!replaced) written = std::move(archived);
  }
  if (!written) {
    return cdw_core::fail(EngineError::io(cdw_core::IoError::custom(
        "the writer kept replacing files of " + stores_.dir + " while this snapshot read them; snapshot again")));
  }
  CDW_TRY(*written);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  cdw_metrics::record_snapshot_write_seconds(
      std::max(std::chrono::nanoseconds::zero(), std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed)));
  return std::move(**written);
}

Result<std::unique_ptr<Engine>> Engine::restore_from(const std::string& in_path, const std::string& target_dir,
                                                     EngineOptions options) {
  CDW_TRY(cdw_snapshot::snapshot_restore(in_path, target_dir, options.file_system));
  return Engine::open(target_dir, std::move(options));
}

}  // namespace cdw_engine
