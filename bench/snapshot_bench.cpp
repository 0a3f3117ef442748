// Snapshot and restore of an engine-sized directory against their floors:
// writing an archive against a raw copy of every file into one output file
// (64 KiB reads, one fdatasync), restoring against a raw copy of the same
// bytes into one file per entry (fdatasync each). Our side also hashes
// everything (twice for a restore: the check and the copy) and renames.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "snapshot/snapshot.h"

using namespace cdw_snapshot;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

bool write_file(const std::string& path, size_t bytes, uint8_t fill) {
  std::vector<uint8_t> data(bytes);
  for (size_t i = 0; i < bytes; ++i) data[i] = static_cast<uint8_t>(fill + i * 131);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (fd < 0) return false;
  const bool ok = ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
  ::close(fd);
  return ok;
}

// Reads every file in 64 KiB pieces and appends it to `out_fd`.
bool copy_into(const std::vector<std::string>& files, int out_fd) {
  std::vector<uint8_t> chunk(65536);
  for (const auto& path : files) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return false;
    ssize_t n;
    while ((n = ::read(fd, chunk.data(), chunk.size())) > 0) {
      if (::write(out_fd, chunk.data(), static_cast<size_t>(n)) != n) return false;
    }
    ::close(fd);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t big_mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 48;
  char tmpl[] = "/tmp/cdw_snapshot_bench_XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const std::string root = tmpl;
  const std::string dir = root + "/engine";
  std::filesystem::create_directories(dir);
  std::vector<std::string> files;
  size_t total = 0;
  for (int i = 0; i < 4; ++i) {
    files.push_back(dir + "/segment_00000" + std::to_string(i) + ".cdw");
    if (!write_file(files.back(), big_mib << 20, static_cast<uint8_t>(i))) return 1;
    total += big_mib << 20;
  }
  for (int i = 0; i < 200; ++i) {
    files.push_back(dir + "/small_" + std::to_string(i));
    if (!write_file(files.back(), 4096, static_cast<uint8_t>(i))) return 1;
    total += 4096;
  }

  // Floor of writing: one sequential copy of every file, one sync.
  const std::string raw = root + "/raw.bin";
  const int raw_fd = ::open(raw.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  auto start = Clock::now();
  if (raw_fd < 0 || !copy_into(files, raw_fd) || ::fdatasync(raw_fd) != 0) return 1;
  const double write_floor = seconds_since(start);
  ::close(raw_fd);

  start = Clock::now();
  auto manifest = snapshot_write_archive(dir, root + "/snap.tar", 0, 0, cdw_core::fs::real_file_system());
  const double ours_write = seconds_since(start);
  if (!manifest) {
    std::fprintf(stderr, "%s\n", manifest.error().message().c_str());
    return 1;
  }

  // Floor of restoring: the same bytes into one file per entry, each synced.
  const std::string raw_dir = root + "/raw_restore";
  std::filesystem::create_directories(raw_dir);
  start = Clock::now();
  for (size_t i = 0; i < files.size(); ++i) {
    const int fd = ::open((raw_dir + "/" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (fd < 0 || !copy_into({files[i]}, fd) || ::fdatasync(fd) != 0) return 1;
    ::close(fd);
  }
  const double restore_floor = seconds_since(start);

  start = Clock::now();
  auto restored = snapshot_restore(root + "/snap.tar", root + "/restored", cdw_core::fs::real_file_system());
  const double ours_restore = seconds_since(start);
  if (!restored) {
    std::fprintf(stderr, "%s\n", restored.error().message().c_str());
    return 1;
  }

  const double mib = static_cast<double>(total) / (1 << 20);
  std::printf("snapshot of %.0f MiB in %zu files: %.3f s (%.0f MiB/s), raw copy+fdatasync floor: %.3f s, ratio %.2f\n",
              mib, files.size(), ours_write, mib / ours_write, write_floor, ours_write / write_floor);
  std::printf("restore: %.3f s (%.0f MiB/s), raw copy into synced files floor: %.3f s, ratio %.2f\n", ours_restore,
              mib / ours_restore, restore_floor, ours_restore / restore_floor);
  std::filesystem::remove_all(root);
  return 0;
}
