// Names of the temporary and staging entries the engine makes beside a
// caller's file or directory, and the removal of those a process that is
// gone left behind.
//
// A temporary is named after what it stands in for, plus a suffix with the
// process id: "<name>.<pid>.<n>.tmp" beside an archive, ".<name>.restore.<pid>.<n>"
// beside a restore target. Any name the file system accepts must work as the
// caller's name, so a name too long to leave room for the suffix is cut and
// followed by a hash of the whole name. The pid lets a later call tell a
// temporary of a killed process (gone: removed) from one still being written
// (left alone).
#pragma once

#include <cstddef>
#include <string>

#include "core/error.h"
#include "core/fs.h"

namespace cdw_core::fs {

// The longest name of one directory entry on Linux file systems.
inline constexpr size_t MAX_NAME_BYTES = 255;
// The longest suffix fitted_stem leaves room for.
inline constexpr size_t MAX_NAME_SUFFIX_BYTES = 48;

// `name` itself when it leaves MAX_NAME_SUFFIX_BYTES of room within
// MAX_NAME_BYTES; otherwise its first bytes (cut at a character boundary),
// "~" and 16 hexadecimal digits of a hash of the whole name. The same name
// always gives the same stem, and names that differ give different stems.
std::string fitted_stem(const std::string& name);

// Whether process `pid` no longer exists. This process and one that exists
// but belongs to another user are not gone.
bool process_gone(long pid);

// Whether `name` is "<stem>.<pid>.<n><ending>" (pid and n all digits) or,
// with a non-empty ending, "<stem>.<pid>.<n><ending>.<more>" (a temporary
// claimed beside a temporary), and process pid is gone.
bool left_by_gone_process(const std::string& name, const std::string& stem, const std::string& ending);

// Removes, in directory `dir`, every temporary "<stem>.<pid>.<n>.tmp" (and
// every one claimed beside such a one) whose process is gone. Best effort:
// an entry that cannot be removed stays, and nothing is reported.
void remove_stale_temporaries(FileSystem& fs, const std::string& dir, const std::string& stem);

// Removes `path` and, when it is a directory (not a link to one), everything
// below it.
IoResult<void> remove_tree(FileSystem& fs, const std::string& path);

}  // namespace cdw_core::fs
