// Names of the temporary and staging entries the engine makes beside a
// caller's file or directory. Naming only: which of them are abandoned, and
// their removal, is decided in core/temporaries.h.
//
// A temporary is named after what it stands in for, plus a suffix with the
// process id and a counter: "<name>.<pid>.<n>.tmp" beside an archive,
// ".<name>.restore.<pid>.<n>" beside a restore target. The pid only keeps the
// names of processes apart; it says nothing about whether the process lives
// (a process in another pid namespace has an id of its own, or none, here).
// Any name the file system accepts must work as the caller's name, so a name
// too long to leave room for the suffix is cut and followed by a hash of the
// whole name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace cdw_core::fs {

// The longest name of one directory entry on Linux file systems.
inline constexpr size_t MAX_NAME_BYTES = 255;
// The longest suffix fitted_stem leaves room for.
inline constexpr size_t MAX_NAME_SUFFIX_BYTES = 48;
// How the name of a temporary file ends.
inline constexpr std::string_view TEMPORARY_ENDING = ".tmp";
// The owner file of an entry "<entry>" is "<entry>.owner", beside it.
inline constexpr std::string_view OWNER_FILE_SUFFIX = ".owner";

// `name` itself when it leaves MAX_NAME_SUFFIX_BYTES of room within
// MAX_NAME_BYTES; otherwise its first bytes (cut at a character boundary),
// "~" and 16 hexadecimal digits of a hash of the whole name. The same name
// always gives the same stem, and names that differ give different stems.
std::string fitted_stem(const std::string& name);

// The stem of the temporaries beside the file at `path`: its last path
// component, shortened as fitted_stem does. The n-th temporary is named
// claimed_name(stem, n, TEMPORARY_ENDING).
std::string temporary_stem(std::string_view path);

// "<stem>.<this process's id>.<n><ending>".
std::string claimed_name(const std::string& stem, uint64_t n, std::string_view ending);

// Whether `name` is "<stem>.<pid>.<n><ending>" (pid and n all digits) or,
// with a non-empty ending, "<stem>.<pid>.<n><ending>.<more>" (a name claimed
// beside a claimed one).
bool is_claimed_name(std::string_view name, std::string_view stem, std::string_view ending);

// The owner file's name of entry `name`.
std::string owner_file_name(std::string_view name);

}  // namespace cdw_core::fs
