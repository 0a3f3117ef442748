// The temporary and staging entries the engine makes beside a caller's files
// (an archive's temporary, a checkpoint's, a restore's staging directory):
// claiming one for as long as its writer works on it, and removing those
// whose writer is gone. This is the one place that decides which of them are
// abandoned; core/temporary_names.h only names them.
//
// An entry "<entry>" is a candidate only when the engine made it: it carries
// the engine's naming and an owner file "<entry>.owner" beside it that holds
// OWNER_MARKER. Its writer keeps an exclusive advisory lock (flock) on the
// owner file for as long as it works on the entry. A lock ends with its
// process, whatever pid namespace or host that process is in, so an owner
// file whose lock can be taken belongs to a writer that is gone. A sweep
// removes an entry only after it has taken that lock and found the locked
// file still to be the one at the owner's name; then it removes the entry and
// last the owner file, so a sweep cut short is finished by the next one.
// Entries without an owner file (a user's, or one an earlier build left) are
// never removed.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/fs.h"

namespace cdw_core::fs {

// What an owner file holds, whole.
inline constexpr std::string_view OWNER_MARKER = "calderwisp temporary owner\n";

// A claimed entry: its owner file, open and locked, until release().
class OwnedEntry {
 public:
  OwnedEntry() = default;
  ~OwnedEntry() { release(); }
  OwnedEntry(OwnedEntry&& other) noexcept = default;
  OwnedEntry& operator=(OwnedEntry&& other) noexcept;
  OwnedEntry(const OwnedEntry&) = delete;
  OwnedEntry& operator=(const OwnedEntry&) = delete;

  // The entry's path (directory joined with its name).
  const std::string& path() const { return path_; }

  // Removes the owner file and lets its lock go: the entry is no longer
  // claimed. Whatever is left at path() is the caller's to have moved or
  // removed first. In a forked child nothing happens: the claim, its file and
  // its lock stay the parent's.
  void release();
  // Lets the lock go but leaves the owner file: for an entry that could not
  // be removed whole. It then looks abandoned, and the next sweep of its
  // directory removes what is left of it, then the owner file.
  void abandon() { owner_.close(); }

 private:
  friend IoResult<OwnedEntry> claim_owned_entry(FileSystem& fs, const std::string& dir,
                                                const std::function<std::string(uint64_t)>& name_for,
                                                const std::function<IoResult<void>(const std::string&)>& create);
  FileSystem* fs_ = nullptr;
  std::string path_;
  File owner_;
  pid_t claimed_in_ = 0;
};

// Claims an entry in the existing directory `dir` under the first name
// name_for(n) (n from a counter of the process) that is free: its owner file
// is created exclusively, marked and locked, then create(path) makes the
// entry itself, failing with EEXIST when the name is taken (the next n is
// tried then). A missing `dir` is ENOENT naming it.
IoResult<OwnedEntry> claim_owned_entry(FileSystem& fs, const std::string& dir,
                                       const std::function<std::string(uint64_t n)>& name_for,
                                       const std::function<IoResult<void>(const std::string& path)>& create);

// A temporary file beside `path`, "<path>.<pid>.<n>.tmp" (with path's last
// component shortened as fitted_stem does), created exclusively and empty,
// claimed. Abandoned temporaries beside the same name are removed first: a
// killed save's temporary can be as large as the store.
IoResult<OwnedEntry> claim_temporary_beside(FileSystem& fs, const std::string& path);

// Removes, in directory `dir`, every entry whose name `named_ours` accepts
// and whose owner file holds the marker and can be locked, then that owner
// file. Best effort: what cannot be removed stays for the next sweep, and
// nothing is reported.
void remove_abandoned_entries(FileSystem& fs, const std::string& dir,
                              const std::function<bool(std::string_view name)>& named_ours);

// Removes, in directory `dir`, every entry whose name `named_ours` accepts
// and that is not a directory (a link is removed itself, never what it
// points at). Only for a directory whose writer lock the caller holds and in
// which nobody but its writer makes such entries: the lock proves that every
// one of them was left by a writer that is gone. A removal that fails is left
// for the next writer; listing the directory must work.
IoResult<void> remove_writer_temporaries(FileSystem& fs, const std::string& dir,
                                         const std::function<bool(std::string_view name)>& named_ours);

}  // namespace cdw_core::fs
