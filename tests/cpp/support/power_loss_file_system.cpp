/*
 * Mirrors real file operations under one root with two records: live_ maps each current relative
 * path to a node id, and each node in nodes_ keeps its durable state (synced bytes for a file,
 * synced child entries for a directory). Every override takes mutex_ and asks admit whether power
 * is still on, counting the calls that change something. Opens, renames, unlinks and create_dir
 * update only live_. sync copies the live state of a tracked file or directory into its node. A
 * test arms cut_after, runs the code, closes every file, then calls apply_power_cut, which tears
 * grown files if asked, wipes the root and rebuilds it from the nodes reachable through
 * synced_entries from the root.
 */
#include "power_loss_file_system.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace cdw_test {

using cdw_core::fail_io;
using cdw_core::IoError;
using cdw_core::IoResult;
using cdw_core::fs::File;
using cdw_core::fs::FileKind;
using cdw_core::fs::OpenMode;

namespace {
// Every call refused after the cut gets this same EIO error.
std::unexpected<IoError> power_off() { return fail_io(IoError::from_errno(EIO)); }

// The root's relative path is "", so its children are bare names: child_of("", "a") is "a" and
// child_of("a", "b") is "a/b".
std::string child_of(const std::string& rel, const std::string& name) { return rel.empty() ? name : rel + "/" + name; }

// Whether `path` is `dir` itself or lies below it (both relative to the root).
bool is_at_or_below(const std::string& path, const std::string& dir) {
  // An empty dir is the root, which contains every path.
  if (dir.empty()) return true;
  // The '/' check keeps siblings apart: "ab" is not below "a", but "a/b" is.
  return path == dir || (path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/');
}
}  // namespace

// The root is canonicalized because relative() matches paths against root_ by plain string prefix.
// A path that does not start with this exact string counts as outside.
PowerLossFileSystem::PowerLossFileSystem(const std::string& root)
    : ForwardingFileSystem(cdw_core::fs::real_file_system()), root_(std::filesystem::canonical(root).string()) {
  // The root node is filed under "". scan then records everything already present as both live and
  // synced.
  const NodeId top = new_node(true);
  live_[""] = top;
  scan("", top);
}

PowerLossFileSystem::NodeId PowerLossFileSystem::new_node(bool is_dir) {
  // Ids start at 1 and are never reused. Indexing nodes_ creates the entry.
  const NodeId id = next_node_++;
  nodes_[id].is_dir = is_dir;
  return id;
}

// Takes the tree below rel as durable, as it is now.
void PowerLossFileSystem::scan(const std::string& rel, NodeId dir) {
  // Each entry gets one new node, filed under both its live path and its parent's synced_entries,
  // so the live and durable views agree at construction.
  const std::filesystem::path at = rel.empty() ? std::filesystem::path(root_) : std::filesystem::path(root_) / rel;
  for (const auto& entry : std::filesystem::directory_iterator(at)) {
    const std::string name = entry.path().filename().string();
    const std::string child = child_of(rel, name);
    const NodeId id = new_node(entry.is_directory());
    live_[child] = id;
    nodes_[dir].synced_entries[name] = id;
    if (entry.is_directory()) {
      scan(child, id);
    } else {
      std::ifstream in(entry.path(), std::ios::binary);
      // A file's whole current content is taken as already synced.
      nodes_[id].synced_content.assign(std::istreambuf_iterator<char>(in), {});
    }
  }
}

std::optional<std::string> PowerLossFileSystem::relative(const std::string& path) const {
  if (path == root_) return std::string();
  // The character after the root must be '/': with root "/r", "/r/x" is inside and "/rx" is
  // outside.
  if (path.size() <= root_.size() || path.compare(0, root_.size(), root_) != 0 || path[root_.size()] != '/') {
    return std::nullopt;
  }
  // Drop empty and "." components so that one file has one name here.
  std::string rel;
  size_t pos = root_.size();
  while (pos < path.size()) {
    // min turns npos into the path's end, so the last component is taken as well.
    const size_t next = std::min(path.find('/', pos + 1), path.size());
    // Example: root "/r" and path "/r/./a//b" give the parts ".", "a", "" and "b", and rel becomes
    // "a/b".
    const std::string part = path.substr(pos + 1, next - pos - 1);
    if (!part.empty() && part != ".") rel = child_of(rel, part);
    pos = next;
  }
  return rel;
}

bool PowerLossFileSystem::admit(bool changes) {
  // Once off, every call is refused, reads included.
  if (off_) return false;
  if (changes) {
    // Only changing calls are counted. Example: with operations_ at 10, cut_after(3) sets cut_at_
    // to 13; calls 11, 12 and 13 go ahead, 13 turns the power off while still landing, and any
    // call after it fails.
    ++operations_;
    // This operation is the last one the disk takes.
    if (cut_at_ != 0 && operations_ >= cut_at_) off_ = true;
  }
  return true;
}

void PowerLossFileSystem::cut_after(uint64_t nth) {
  std::lock_guard lock(mutex_);
  // cut_at_ is an absolute count, measured from the operations already run.
  cut_at_ = nth == 0 ? 0 : operations_ + nth;
}

bool PowerLossFileSystem::power_is_off() const {
  std::lock_guard lock(mutex_);
  return off_;
}

uint64_t PowerLossFileSystem::changing_operations() const {
  std::lock_guard lock(mutex_);
  return operations_;
}

void PowerLossFileSystem::move_live(const std::string& from, const std::string& to) {
  // Whatever the target named before is gone from the live tree.
  std::erase_if(live_, [&](const auto& entry) { return is_at_or_below(entry.first, to); });
  // The renamed keys are collected first and inserted after the loop, so the loop that is erasing
  // never meets a key it just added. Node ids move unchanged, so synced state follows the file.
  // For example, "a/x" becomes "b/x" when "a" moves to "b".
  std::vector<std::pair<std::string, NodeId>> moved;
  for (auto it = live_.begin(); it != live_.end();) {
    if (is_at_or_below(it->first, from)) {
      moved.emplace_back(to + it->first.substr(from.size()), it->second);
      it = live_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& [path, id] : moved) live_[path] = id;
}

IoResult<File> PowerLossFileSystem::open(const std::string& path, OpenMode mode) {
  std::lock_guard lock(mutex_);
  const auto rel = relative(path);
  const bool known = rel && live_.contains(*rel);
  // A create, or a ReadWrite open of a name the live tree does not know, counts as a change. Paths
  // outside the root never count.
  const bool changes = rel && (mode == OpenMode::CreateExclusive || mode == OpenMode::CreateTruncate ||
                               (mode == OpenMode::ReadWrite && !known));
  // admit runs before the real open, so the open that trips the cut still happens.
  if (!admit(changes)) return power_off();
  // inner() is called directly and adopt is called here, so adoption happens exactly once.
  auto file = inner().open(path, mode);
  if (!file) return file;
  adopt(*file);
  if (rel) {
    NodeId id;
    // A known name keeps its node and synced state. A new name gets an empty node that no parent
    // lists until that parent directory is synced.
    if (known) {
      id = live_.at(*rel);
    } else {
      id = new_node(std::filesystem::is_directory(path));
      live_[*rel] = id;
    }
    // Only tracked files are keyed by descriptor. Writes, truncates and syncs use this map to
    // decide whether they count.
    open_[file->fd()] = id;
  }
  return file;
}

void PowerLossFileSystem::close(File& file) {
  std::lock_guard lock(mutex_);
  // close is not admitted, so files can still be closed after the cut, which apply_power_cut
  // requires.
  open_.erase(file.fd());
  inner().close(file);
}

IoResult<size_t> PowerLossFileSystem::read_at(const File& file, std::span<uint8_t> buf, uint64_t offset) {
  std::lock_guard lock(mutex_);
  if (!admit(false)) return power_off();
  return inner().read_at(file, buf, offset);
}

IoResult<void> PowerLossFileSystem::write_at(File& file, std::span<const uint8_t> data, uint64_t offset) {
  std::lock_guard lock(mutex_);
  // A write counts as a change only for a tracked file.
  if (!admit(open_.contains(file.fd()))) return power_off();
  return inner().write_at(file, data, offset);
}

// datasync and fsync both record full content here.
IoResult<void> PowerLossFileSystem::datasync(File& file) { return sync(file); }

IoResult<void> PowerLossFileSystem::sync(File& file) {
  std::lock_guard lock(mutex_);
  const auto open = open_.find(file.fd());
  if (!admit(open != open_.end())) return power_off();
  auto synced = inner().sync(file);
  // A failed or untracked sync leaves every node as it was.
  if (!synced || open == open_.end()) return synced;
  Node& node = nodes_.at(open->second);
  if (node.is_dir) {
    // The directory's entries as they are now become durable.
    std::string dir;
    // The directory's path is found by searching live_ for its node id.
    for (const auto& [path, id] : live_) {
      if (id == open->second) dir = path;
    }
    node.synced_entries.clear();
    for (const auto& [path, id] : live_) {
      // Only direct children are recorded. For dir "a", "a/b" gives the name "b", while "a/b/c"
      // gives "b/c", which contains '/' and is skipped.
      if (!is_at_or_below(path, dir) || path == dir) continue;
      const std::string name = dir.empty() ? path : path.substr(dir.size() + 1);
      if (name.find('/') == std::string::npos) node.synced_entries[name] = id;
    }
    // A directory sync makes names durable but not the content of the files they name.
    return {};
  }
  auto length = inner().size(file);
  if (!length) return fail_io(length.error());
  // The file is read back through inner from offset 0, then trimmed to the byte count actually
  // read.
  std::vector<uint8_t> content(*length);
  auto read = inner().read_at(file, content, 0);
  if (!read) return fail_io(read.error());
  content.resize(*read);
  node.synced_content = std::move(content);
  return {};
}

IoResult<uint64_t> PowerLossFileSystem::size(const File& file) {
  std::lock_guard lock(mutex_);
  if (!admit(false)) return power_off();
  return inner().size(file);
}

IoResult<void> PowerLossFileSystem::truncate(File& file, uint64_t length) {
  std::lock_guard lock(mutex_);
  // A truncate counts exactly as a write does.
  if (!admit(open_.contains(file.fd()))) return power_off();
  return inner().truncate(file, length);
}

IoResult<bool> PowerLossFileSystem::try_lock_exclusive(File& file) {
  std::lock_guard lock(mutex_);
  // Locking is never counted as a change, but it still fails once power is off.
  if (!admit(false)) return power_off();
  return inner().try_lock_exclusive(file);
}

IoResult<void> PowerLossFileSystem::unlock(File& file) {
  std::lock_guard lock(mutex_);
  if (!admit(false)) return power_off();
  return inner().unlock(file);
}

IoResult<cdw_core::fs::FileStat> PowerLossFileSystem::stat_open(const File& file) {
  std::lock_guard lock(mutex_);
  if (!admit(false)) return power_off();
  return inner().stat_open(file);
}

IoResult<std::optional<cdw_core::fs::FileStat>> PowerLossFileSystem::stat(const std::string& path) {
  std::lock_guard lock(mutex_);
  if (!admit(false)) return power_off();
  return inner().stat(path);
}

IoResult<bool> PowerLossFileSystem::is_symlink(const std::string& path) {
  std::lock_guard lock(mutex_);
  if (!admit(false)) return power_off();
  return inner().is_symlink(path);
}

IoResult<void> PowerLossFileSystem::rename(const std::string& from, const std::string& to) {
  return rename_with(from, to, /*replaces=*/true);
}

IoResult<void> PowerLossFileSystem::rename_no_replace(const std::string& from, const std::string& to) {
  return rename_with(from, to, /*replaces=*/false);
}

// Both renames track the live tree the same way; only a rename that may
// replace has to drop what stood at the target before.
IoResult<void> PowerLossFileSystem::rename_with(const std::string& from, const std::string& to, bool replaces) {
  std::lock_guard lock(mutex_);
  const auto from_rel = relative(from);
  const auto to_rel = relative(to);
  // The rename counts if either side lies under the root.
  if (!admit(from_rel || to_rel)) return power_off();
  auto renamed = replaces ? inner().rename(from, to) : inner().rename_no_replace(from, to);
  if (!renamed) return renamed;
  // If both sides are inside, the subtree is re-keyed. If only from is inside, the name leaves
  // tracking. If only to is inside, a fresh node appears.
  if (from_rel && to_rel) {
    move_live(*from_rel, *to_rel);
  } else if (from_rel) {
    std::erase_if(live_, [&](const auto& entry) { return is_at_or_below(entry.first, *from_rel); });
  } else if (to_rel) {
    if (replaces) std::erase_if(live_, [&](const auto& entry) { return is_at_or_below(entry.first, *to_rel); });
    // The node is fresh and has no synced bytes, so even after its directory is synced it rebuilds
    // as an empty file.
    live_[*to_rel] = new_node(std::filesystem::is_directory(to));
  }
  return {};
}

IoResult<void> PowerLossFileSystem::remove_name(const std::string& path,
                                                IoResult<void> (FileSystem::*remove)(const std::string&)) {
  std::lock_guard lock(mutex_);
  const auto rel = relative(path);
  if (!admit(rel.has_value())) return power_off();
  // The removal is called through the member pointer on inner(). On success only the exact name is
  // erased from live_.
  auto removed = (inner().*remove)(path);
  if (removed && rel) live_.erase(*rel);
  return removed;
}

IoResult<void> PowerLossFileSystem::unlink(const std::string& path) { return remove_name(path, &FileSystem::unlink); }

IoResult<void> PowerLossFileSystem::remove_dir(const std::string& path) {
  return remove_name(path, &FileSystem::remove_dir);
}

IoResult<void> PowerLossFileSystem::create_dir(const std::string& path) {
  std::lock_guard lock(mutex_);
  const auto rel = relative(path);
  // An existing directory is not a change (create_dir_all asks for each part).
  const bool changes = rel && !live_.contains(*rel);
  if (!admit(changes)) return power_off();
  auto made = inner().create_dir(path);
  // The new directory starts with no synced entries.
  if (made && rel) live_[*rel] = new_node(true);
  return made;
}

IoResult<std::vector<std::string>> PowerLossFileSystem::list_dir(const std::string& path) {
  std::lock_guard lock(mutex_);
  if (!admit(false)) return power_off();
  return inner().list_dir(path);
}

IoResult<std::string> PowerLossFileSystem::canonical_path(const std::string& path) {
  std::lock_guard lock(mutex_);
  if (!admit(false)) return power_off();
  return inner().canonical_path(path);
}

void PowerLossFileSystem::tear_appends(uint64_t kept, TornAppend how) {
  std::lock_guard lock(mutex_);
  // The setting is stored here and takes effect only in apply_power_cut.
  tear_ = std::pair{kept, how};
}

std::optional<std::vector<uint8_t>> PowerLossFileSystem::grown_content(const std::string& rel, NodeId id) const {
  const Node& node = nodes_.at(id);
  if (node.is_dir) return std::nullopt;
  std::ifstream in(std::filesystem::path(root_) / rel, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<uint8_t> live(std::istreambuf_iterator<char>(in), {});
  const auto& synced = node.synced_content;
  // Example: synced "ab" with live "abcd" returns "abcd". Live "xbcd" or "a" returns nullopt, and
  // such a file falls back to its synced content.
  if (live.size() <= synced.size() || !std::equal(synced.begin(), synced.end(), live.begin())) return std::nullopt;
  return live;
}

uint64_t PowerLossFileSystem::unsynced_growth() const {
  std::lock_guard lock(mutex_);
  // The result is 0 when no file has grown since its last sync.
  uint64_t most = 0;
  for (const auto& [rel, id] : live_) {
    if (auto live = grown_content(rel, id)) {
      most = std::max<uint64_t>(most, live->size() - nodes_.at(id).synced_content.size());
    }
  }
  return most;
}

void PowerLossFileSystem::apply_power_cut() {
  std::lock_guard lock(mutex_);
  // No file may be open when the cut is applied.
  if (!open_.empty()) throw std::logic_error("power cut applied while files are open");
  off_ = true;
  if (tear_) {
    const auto [kept, how] = *tear_;
    // Tearing reads the real files, so it has to run before the root is wiped below.
    for (const auto& [rel, id] : live_) {
      auto live = grown_content(rel, id);
      if (!live) continue;
      auto& synced = nodes_.at(id).synced_content;
      // Example: 4 synced bytes and 10 live bytes. With kept 3, end is 7: Prefix cuts the file to
      // 7 bytes, and ZeroFilled keeps all 10 with bytes 7 to 9 set to zero. With kept 100, end is
      // 10 and every byte is kept.
      const size_t end = synced.size() + static_cast<size_t>(std::min<uint64_t>(kept, live->size() - synced.size()));
      if (how == TornAppend::ZeroFilled)
        std::fill(live->begin() + static_cast<std::ptrdiff_t>(end), live->end(), 0);
      else
        live->resize(end);
      // The torn content becomes the synced content, which materialize then writes.
      synced = std::move(*live);
    }
  }
  // Everything under the root is removed, then rebuilt from the root node's durable tree.
  for (const auto& entry : std::filesystem::directory_iterator(root_)) std::filesystem::remove_all(entry.path());
  materialize("", live_.at(""));
}

void PowerLossFileSystem::materialize(const std::string& rel, NodeId dir) {
  // The tree is rebuilt only from synced_entries, so names that existed but were never synced into
  // their parent are not recreated.
  for (const auto& [name, id] : nodes_.at(dir).synced_entries) {
    const std::string child = child_of(rel, name);
    const std::filesystem::path at = std::filesystem::path(root_) / child;
    const Node& node = nodes_.at(id);
    if (node.is_dir) {
      std::filesystem::create_directory(at);
      materialize(child, id);
    } else {
      // A file is rewritten with its synced bytes; a file that has none comes back empty.
      std::ofstream out(at, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(node.synced_content.data()),
                static_cast<std::streamsize>(node.synced_content.size()));
    }
  }
}

}  // namespace cdw_test
