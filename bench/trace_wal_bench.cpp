// Cost of logging one trace edge (open, cut check, 26-byte write, fdatasync,
// close) against its floor: a raw 26-byte write + fdatasync loop on a
// descriptor that stays open.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "trace/trace_wal.h"

using namespace cdw_trace;
using Clock = std::chrono::steady_clock;

namespace {
double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }
}  // namespace

int main(int argc, char** argv) {
  // The edge count comes from the first argument, defaulting to 2000. Both loops and the replay
  // check use it.
  const int n = argc > 1 ? std::atoi(argv[1]) : 2000;
  char tmpl[] = "/tmp/cdw_trace_bench_XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const std::string dir = tmpl;

  auto wal = TraceWal::open(dir, cdw_core::fs::real_file_system());
  if (!wal) return 1;
  auto start = Clock::now();
  for (int i = 0; i < n; ++i) {
    // Each append is timed as one edge on its own. Fields are built from i, so every edge differs.
    if (!wal->append(TraceEdge{uint64_t(i), uint64_t(i) + 1, uint64_t(i), EdgeType::Follows})) return 1;
  }
  // Seconds per edge, later scaled to µs.
  const double ours = seconds_since(start) / n;

  const std::string raw_path = dir + "/raw.wal";
  int fd = ::open(raw_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0666);
  if (fd < 0) return 1;
  // One record is encoded once and written repeatedly, so encoding cost stays out of the floor.
  const TraceRecordBytes record = encode_trace_record(TraceEdge{1, 2, 3, EdgeType::Follows});
  start = Clock::now();
  for (int i = 0; i < n; ++i) {
    if (::write(fd, record.data(), record.size()) != static_cast<ssize_t>(record.size())) return 1;
    if (::fdatasync(fd) != 0) return 1;
  }
  const double floor = seconds_since(start) / n;
  ::close(fd);

  start = Clock::now();
  auto replayed = wal->replay();
  const double replay = seconds_since(start);
  // Replay must yield exactly n edges, otherwise the run exits with status 1 before printing.
  if (!replayed || replayed->size() != static_cast<size_t>(n)) return 1;

  // A ratio of ours over floor; 1.00 means logging costs no more than the raw write plus sync.
  std::printf("trace append: %.1f us/edge, raw write+fdatasync floor: %.1f us/edge, ratio %.2f\n", ours * 1e6,
              floor * 1e6, ours / floor);
  std::printf("replay of %d records: %.3f ms\n", n, replay * 1e3);
  std::filesystem::remove_all(dir);
  return 0;
}
