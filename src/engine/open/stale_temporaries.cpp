/*
 * Recognises the engine's own temporaries by name and hands that test to the file layer's cleanup
 * for a directory's writer. The test strips the temporary suffix, turns a cut note's name into the
 * file it notes, and then accepts one of the fixed engine file names or any name that parses as a
 * segment file.
 */
#include "engine/open/stale_temporaries.h"

#include <array>

#include "core/temporaries.h"
#include "index/vamana/vamana_index.h"
#include "schedule/schedule.h"
#include "storage/cut_note.h"
#include "storage/deletion_log.h"
#include "storage/reader_boundary.h"
#include "storage/segment.h"
#include "storage/synaptic_file.h"
#include "storage/text_store.h"
#include "trace/trace_wal.h"

namespace cdw_engine {

namespace fs = cdw_core::fs;

bool is_engine_temporary(std::string_view name) {
  auto target = fs::temporary_target(name);
  // A name not in a temporary form is never an engine temporary, whatever it contains.
  if (!target) return false;
  // A cut note is replaced through a temporary beside it too.
  if (auto noted = cdw_storage::cut_note_target(*target)) target = noted;
  static constexpr std::array<std::string_view, 7> kFiles = {
      cdw_storage::TEXT_STORE_FILE,      cdw_storage::DELETION_LOG_FILE,   cdw_storage::SYNAPTIC_FILE,
      cdw_trace::TRACE_WAL_FILE_NAME,    cdw_schedule::SCHEDULE_FILE_NAME, cdw_index::VAMANA_FILE_NAME,
      cdw_storage::READER_BOUNDARY_FILE,
  };
  for (const std::string_view file : kFiles) {
    if (*target == file) return true;
  }
  // Segment files are matched by parsing the name rather than by a fixed entry.
  return cdw_storage::parse_segment_file_name(*target).has_value();
}

cdw_core::IoResult<void> remove_writer_temporaries(fs::FileSystem& fs, const std::string& dir) {
  return fs::remove_writer_temporaries(fs, dir, is_engine_temporary);
}

}  // namespace cdw_engine
