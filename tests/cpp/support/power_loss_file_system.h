// A file system for tests that can lose power. It works on the real files
// under one root directory and remembers what a real disk would keep through
// a power cut: a file's content as of its last fdatasync/fsync, and a
// directory's entries (creations, renames, unlinks, made directories) as of
// its last fsync. Everything else is volatile.
//
// A test arms a cut after the nth operation that changes something (an open
// that creates or truncates, a write, a truncate, a sync, a rename, an unlink,
// a mkdir): from then on every call fails with EIO, as if the machine had
// stopped. Once the code under test has let go of its files, apply_power_cut()
// rewrites the root directory to the durable state only, so that a reopen with
// the real file system finds what would have been left.
//
// By default a disk keeps nothing of what was written since the last sync. A
// test of torn appends can have it keep part of a file's unsynced growth
// instead (tear_appends), as a disk that took a write in part does.
//
// Paths outside the root pass through untouched and are not tracked.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "forwarding_file_system.h"

namespace cdw_test {

class PowerLossFileSystem : public ForwardingFileSystem {
 public:
  // Everything under `root` (which must exist) counts as durable at the start.
  explicit PowerLossFileSystem(const std::string& root);

  // The power goes after the nth (1-based) changing operation from now on;
  // 0 disarms.
  void cut_after(uint64_t nth);
  bool power_is_off() const;
  // How many changing operations ran since construction.
  uint64_t changing_operations() const;

  // How a file that grew since its last sync is left by the power cut.
  enum class TornAppend {
    Prefix,      // the first `kept` new bytes reached the disk, no more
    ZeroFilled,  // the new length reached the disk, but only `kept` new bytes: zeros after them
  };
  // At apply_power_cut, every file whose content as of its last sync is a
  // prefix of its content now keeps `kept` of the bytes after it (at most
  // all of them), as `how` says.
  void tear_appends(uint64_t kept, TornAppend how);
  // The most bytes any file grew by since its last sync, as tear_appends
  // counts them: what a test iterates `kept` over.
  uint64_t unsynced_growth() const;
  // Rewrites the root to what was durable. No file of this file system may
  // be open. The file system is then dead; make a new one to continue.
  void apply_power_cut();

  IoResult<File> open(const std::string& path, OpenMode mode) override;
  void close(File& file) override;
  IoResult<size_t> read_at(const File& file, std::span<uint8_t> buf, uint64_t offset) override;
  IoResult<void> write_at(File& file, std::span<const uint8_t> data, uint64_t offset) override;
  IoResult<void> datasync(File& file) override;
  IoResult<void> sync(File& file) override;
  IoResult<uint64_t> size(const File& file) override;
  IoResult<void> truncate(File& file, uint64_t length) override;
  IoResult<bool> try_lock_exclusive(File& file) override;
  IoResult<void> unlock(File& file) override;
  IoResult<cdw_core::fs::FileStat> stat_open(const File& file) override;
  IoResult<std::optional<cdw_core::fs::FileStat>> stat(const std::string& path) override;
  IoResult<bool> is_symlink(const std::string& path) override;
  IoResult<void> rename(const std::string& from, const std::string& to) override;
  IoResult<void> rename_no_replace(const std::string& from, const std::string& to) override;
  IoResult<void> unlink(const std::string& path) override;
  IoResult<void> remove_dir(const std::string& path) override;
  IoResult<void> create_dir(const std::string& path) override;
  IoResult<std::vector<std::string>> list_dir(const std::string& path) override;
  IoResult<std::string> canonical_path(const std::string& path) override;

 private:
  using NodeId = uint64_t;
  struct Node {
    bool is_dir = false;
    std::vector<uint8_t> synced_content;           // files
    std::map<std::string, NodeId> synced_entries;  // directories
  };

  // The path relative to the root ("" for the root), or nullopt outside it.
  std::optional<std::string> relative(const std::string& path) const;
  // Whether the call may go ahead; counts it when it changes something and
  // trips the cut when it is the armed one. Caller holds mutex_.
  bool admit(bool changes);
  NodeId new_node(bool is_dir);
  void scan(const std::string& rel, NodeId id);
  void move_live(const std::string& from_rel, const std::string& to_rel);
  IoResult<void> rename_with(const std::string& from, const std::string& to, bool replaces);
  // unlink and remove_dir: the inner call `remove`, then the name leaves the
  // live tree.
  IoResult<void> remove_name(const std::string& path, IoResult<void> (FileSystem::*remove)(const std::string&));
  void materialize(const std::string& rel, NodeId dir);
  // The file's live content (that of its real file under the root), when its
  // synced content is a prefix of it. Caller holds mutex_.
  std::optional<std::vector<uint8_t>> grown_content(const std::string& rel, NodeId id) const;

  const std::string root_;
  mutable std::mutex mutex_;
  std::unordered_map<NodeId, Node> nodes_;
  // Live tree: path relative to the root → node.
  std::map<std::string, NodeId> live_;
  // Open descriptors of tracked files → node.
  std::unordered_map<int, NodeId> open_;
  NodeId next_node_ = 1;
  uint64_t operations_ = 0;
  uint64_t cut_at_ = 0;
  bool off_ = false;
  std::optional<std::pair<uint64_t, TornAppend>> tear_;
};

}  // namespace cdw_test
