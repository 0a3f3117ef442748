// The temporaries an engine leaves in its directory when it dies between
// writing a file's replacement and renaming it into place
// ("scheduled_actions.json.tmp", "vamana.idx.tmp", ...). Nothing reads
// them; the writer removes them when it opens, before they can be archived
// or mistaken for anything.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "core/fs.h"

namespace cdw_engine {

// Whether `name` is a temporary of one of the engine's own files, in either
// form the file layer makes ("<file>.tmp", "<file>.<pid>.<n>.tmp").
bool is_engine_temporary(std::string_view name);

// Removes every engine temporary directly in `dir` that is not a directory,
// by the rule core/temporaries.h keeps for a directory's writer. Only the
// writer may call it: a temporary is another writer's work in progress while
// that writer lives. A removal that fails is left for the next open; listing
// the directory must work.
cdw_core::IoResult<void> remove_writer_temporaries(cdw_core::fs::FileSystem& fs, const std::string& dir);

}  // namespace cdw_engine
