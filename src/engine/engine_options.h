// How an engine is opened: the one place where the real file system and the
// process environment are the defaults. Every layer below the engine takes
// its file system from here, explicitly.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "core/fs.h"
#include "index/per_token/per_token_environment.h"

namespace cdw_engine {

inline constexpr uint64_t DEFAULT_VAMANA_THRESHOLD = 10000;

// The queue of pack writes an engine opened for streaming ingest starts with
// (write_buffer.h).
struct WriteBufferSettings {
  // Queued packs are written as one batch once this many wait (every pack at
  // once for 0).
  uint64_t max_batch_size = 0;
  // Kept and reported; nothing writes the buffer on a timer.
  uint64_t max_idle_ms = 0;
};

struct EngineOptions {
  // Every store's file layer, and the snapshot's; must outlive the engine.
  cdw_core::fs::FileSystem& file_system = cdw_core::fs::real_file_system();
  // The stored-cell count from which a refresh builds (or loads) the graph
  // index.
  uint64_t vamana_threshold = DEFAULT_VAMANA_THRESHOLD;
  // The size of a new segment file; DEFAULT_SEGMENT_SIZE when absent.
  std::optional<uint64_t> segment_size;
  // With a value, pack writes are queued in a write buffer of these settings.
  std::optional<WriteBufferSettings> write_buffer;
  // The per-token store's layout, asked for whenever the engine builds its
  // index list (at open and at every refresh). By default it is read from the
  // process environment each time, so a refresh picks up a changed value.
  std::function<cdw_index::PerTokenLayout()> per_token_layout = cdw_index::per_token_layout_from_environment;
};

}  // namespace cdw_engine
