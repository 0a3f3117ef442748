// The cost of one text put when the store already holds many texts, beside
// its floor: the same record appended with one write and one fsync on a plain
// file. Also a lock-free get beside a plain hash-map lookup.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/fs.h"
#include "storage/text_store.h"

using Clock = std::chrono::steady_clock;
using cdw_storage::TextEntry;
using cdw_storage::TextStore;

namespace {

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

int main() {
  char tmpl[] = "/tmp/cdw_text_bench_XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const std::string dir = tmpl;
  const std::string text(200, 'x');
  constexpr int kPuts = 200;

  // Floor: one write plus fsync of a 212-byte record per put.
  double floor_s = 0;
  {
    int fd = ::open((dir + "/floor.bin").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0666);
    std::vector<char> record(12 + text.size(), 'x');
    auto start = Clock::now();
    for (int i = 0; i < kPuts; ++i) {
      if (::write(fd, record.data(), record.size()) < 0 || ::fsync(fd) != 0) return 1;
    }
    floor_s = seconds_since(start) / kPuts;
    ::close(fd);
  }

  auto store = *TextStore::open(dir, cdw_core::fs::real_file_system());
  std::printf("%-12s %14s %14s %8s\n", "texts", "put (us)", "floor (us)", "ratio");
  uint64_t next_id = 1;
  for (uint64_t target : {0ull, 100'000ull, 1'000'000ull}) {
    // Preload in large batches (one fsync each).
    while (next_id <= target) {
      std::vector<TextEntry> batch;
      for (int i = 0; i < 50'000 && next_id <= target; ++i) batch.push_back({next_id++, text});
      if (!store->put_batch(batch)) return 1;
    }
    auto start = Clock::now();
    for (int i = 0; i < kPuts; ++i) {
      TextEntry one{next_id + static_cast<uint64_t>(i) % 7, text};
      if (!store->put_batch(std::span(&one, 1))) return 1;
    }
    const double put_s = seconds_since(start) / kPuts;
    std::printf("%-12llu %14.1f %14.1f %8.2f\n", static_cast<unsigned long long>(target), put_s * 1e6, floor_s * 1e6,
                put_s / floor_s);
  }

  // Reopening parses and indexes every record; its floor is reading the file.
  {
    auto start = Clock::now();
    auto bytes = cdw_core::fs::real_file_system().read_file(store->path());
    const double read_s = seconds_since(start);
    start = Clock::now();
    auto reopened = TextStore::open(dir, cdw_core::fs::real_file_system());
    const double open_s = seconds_since(start);
    if (!bytes || !reopened) return 1;
    std::printf("open of %zu MB: %.0f ms, read_file floor: %.0f ms, ratio %.2f\n", bytes->size() >> 20, open_s * 1e3,
                read_s * 1e3, open_s / read_s);
  }

  // Lock-free get against a plain map lookup plus copy.
  std::unordered_map<uint64_t, std::string> plain;
  for (uint64_t id = 1; id <= 1'000'000; ++id) plain.emplace(id, text);
  constexpr int kGets = 2'000'000;
  size_t sink = 0;
  auto start = Clock::now();
  for (int i = 0; i < kGets; ++i) sink += store->get(1 + (static_cast<uint64_t>(i) * 7919) % 1'000'000)->size();
  const double get_s = seconds_since(start) / kGets;
  start = Clock::now();
  for (int i = 0; i < kGets; ++i)
    sink += std::string(plain.find(1 + (static_cast<uint64_t>(i) * 7919) % 1'000'000)->second).size();
  const double map_s = seconds_since(start) / kGets;
  std::printf("get: %.1f ns, plain map find+copy: %.1f ns, ratio %.2f (%zu)\n", get_s * 1e9, map_s * 1e9, get_s / map_s,
              sink % 10);

  std::filesystem::remove_all(dir);
  return 0;
}
