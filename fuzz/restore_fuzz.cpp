// Restoring untrusted snapshot archives.
//
// Input: an archive. It is restored as it is, then resealed: its entries
// (header checksums repaired first) are written into a new archive behind a
// manifest whose digest matches them, so that arbitrary entry paths and
// types reach the part of restore that writes files.
//
// Each restore goes into "target" inside an otherwise empty sandbox
// directory. Properties:
//  - nothing appears outside the target: not in the sandbox (no staging
//    directory left behind either) and not beside it;
//  - a failed restore leaves the sandbox empty;
//  - a successful one leaves exactly the archive's "engine_state" regular
//    files below the target, each with the data of its last entry.
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "snapshot/snapshot.h"
#include "snapshot/snapshot_files.h"
#include "tar_checksums.h"

namespace {

namespace tar = cdw_format::tar;

struct ArchiveEntry {
  tar::HeaderFields fields;
  std::vector<uint8_t> data;
};

// The entries of an archive up to its end or its first error.
std::vector<ArchiveEntry> read_entries(const std::string& path) {
  std::vector<ArchiveEntry> entries;
  auto reader = tar::TarReader::open(path, cdw_core::fs::real_file_system());
  if (!reader) return entries;
  for (;;) {
    auto next = reader->next();
    if (!next || !*next) break;
    const tar::Entry& e = **next;
    ArchiveEntry entry;
    entry.fields.path = e.path;
    entry.fields.type = e.type;
    entry.fields.mode = e.mode;
    entry.fields.mtime = e.mtime;
    entry.data.resize(static_cast<size_t>(e.size));
    if (!reader->read_data(e, 0, entry.data)) break;
    entries.push_back(std::move(entry));
  }
  return entries;
}

bool is_state_file(const ArchiveEntry& e) {
  const std::string& path = e.fields.path;
  const bool regular = e.fields.type == tar::TYPE_REGULAR || e.fields.type == tar::TYPE_OLD_REGULAR;
  return regular && path.substr(0, path.find('/')) == cdw_snapshot::SNAPSHOT_STATE_DIR;
}

std::string below_state_dir(const std::string& path) {
  const size_t prefix = std::string_view(cdw_snapshot::SNAPSHOT_STATE_DIR).size();
  return path.size() > prefix ? path.substr(prefix + 1) : std::string();
}

// The archive the engine would accept for these entries: a manifest whose
// digest covers their "engine_state" regular files, then the entries.
void write_sealed(const std::string& path, const std::vector<ArchiveEntry>& entries) {
  std::vector<std::pair<std::string, const ArchiveEntry*>> files;
  for (const auto& e : entries) {
    if (is_state_file(e)) files.emplace_back(below_state_dir(e.fields.path), &e);
  }
  std::stable_sort(files.begin(), files.end(),
                   [](const auto& a, const auto& b) { return cdw_snapshot::snapshot_path_less(a.first, b.first); });
  cdw_snapshot::SnapshotDigest digest;
  for (const auto& [relative, e] : files) {
    digest.begin_file(relative, e->data.size());
    digest.update(e->data);
  }
  const std::string manifest =
      cdw_snapshot::render_snapshot_manifest(cdw_snapshot::build_snapshot_manifest(1, 1, digest.finish_hex()));

  auto file = cdw_core::fs::real_file_system().create_truncate(path);
  FUZZ_CHECK(file.has_value());
  tar::TarWriter writer(*file);
  tar::HeaderFields manifest_fields;
  manifest_fields.path = cdw_snapshot::SNAPSHOT_MANIFEST_ENTRY;
  manifest_fields.mode = 0644;
  FUZZ_CHECK(
      writer
          .append_entry(manifest_fields, std::span(reinterpret_cast<const uint8_t*>(manifest.data()), manifest.size()))
          .has_value());
  for (const auto& e : entries) {
    if (e.fields.path == cdw_snapshot::SNAPSHOT_MANIFEST_ENTRY) continue;  // the last manifest would count
    FUZZ_CHECK(writer.append_entry(e.fields, e.data).has_value());
  }
  FUZZ_CHECK(writer.finish().has_value());
}

void check_restore(const std::string& archive, const std::string& sandbox, const std::set<std::string>& scratch_names) {
  const std::string target = sandbox + "/target";
  const bool restored = cdw_snapshot::snapshot_restore(archive, target, cdw_core::fs::real_file_system()).has_value();

  const auto outside = cdw_fuzz::list_tree(cdw_fuzz::Scratch::get().root());
  for (const auto& path : outside) {
    const std::string top = path.substr(0, path.find('/'));
    FUZZ_CHECK(scratch_names.contains(top));
  }
  const auto in_sandbox = cdw_fuzz::list_tree(sandbox);
  if (!restored) {
    FUZZ_CHECK(in_sandbox.empty());
    return;
  }
  std::map<std::string, std::vector<uint8_t>> expected;
  for (auto& e : read_entries(archive)) {
    if (is_state_file(e)) expected[below_state_dir(e.fields.path)] = std::move(e.data);
  }
  std::set<std::string> expected_dirs = {"target"};
  for (const auto& [relative, data] : expected) {
    for (size_t slash = relative.find('/'); slash != std::string::npos; slash = relative.find('/', slash + 1)) {
      expected_dirs.insert("target/" + relative.substr(0, slash));
    }
  }
  size_t files = 0;
  for (const auto& path : in_sandbox) {
    if (expected_dirs.contains(path)) continue;
    FUZZ_CHECK(path.starts_with("target/"));
    const auto it = expected.find(path.substr(7));
    FUZZ_CHECK(it != expected.end());
    FUZZ_CHECK(cdw_fuzz::read_file(sandbox + "/" + path) == it->second);
    ++files;
  }
  FUZZ_CHECK(files == expected.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto& scratch = cdw_fuzz::Scratch::get();
  const std::set<std::string> scratch_names = {"restore_in", "restore"};
  const std::string in_dir = scratch.fresh("restore_in");
  const std::string raw = in_dir + "/raw.tar";
  const std::string sealed = in_dir + "/sealed.tar";
  const std::string repaired = in_dir + "/repaired.tar";

  cdw_fuzz::write_file(raw, std::span(data, size));
  check_restore(raw, scratch.fresh("restore"), scratch_names);

  cdw_fuzz::write_file(repaired, cdw_fuzz::with_repaired_checksums(std::span(data, size)));
  write_sealed(sealed, read_entries(repaired));
  check_restore(sealed, scratch.fresh("restore"), scratch_names);
  return 0;
}
