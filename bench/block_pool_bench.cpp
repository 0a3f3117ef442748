// The block pool beside its floors, in one run on one disk:
//  (a) appends of one ~4 KiB record, each with its fdatasync, against a plain
//      pwrite+fdatasync loop of the same bytes;
//  (b) batches of 64 such records against one pwrite+fdatasync of the same bytes;
//  (c) random reads by id at 1M cells against a bare pread of the same bytes
//      (and an append on that full pool, which must not copy the index);
//  (d) open and reload at 1M cells against a sequential read of the same files.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "storage/block_pool.h"

using Clock = std::chrono::steady_clock;
using cdw_core::CellRecord;
using cdw_core::Tier;
using namespace cdw_storage;

namespace {

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

CellRecord record_of(CellId id, size_t value_len) {
  CellRecord r;
  r.cell_id = id;
  r.owner = 1;
  r.pack_id = id / 8 + 1;
  r.layer = static_cast<uint16_t>(id % 8 == 0 ? cdw_core::RETRIEVAL_KEY_LAYER : id % 8);
  r.tier = Tier::Draft;
  r.key.resize(128);
  for (size_t i = 0; i < r.key.size(); ++i) r.key[i] = std::sin(0.01f * static_cast<float>(i + id));
  r.value.resize(value_len);
  for (size_t i = 0; i < r.value.size(); ++i) r.value[i] = std::cos(0.003f * static_cast<float>(i * (id % 97 + 1)));
  return r;
}

std::vector<uint8_t> encoded(const CellRecord& r) {
  PayloadCompressor compressor;
  std::vector<uint8_t> out;
  (void)encode_cell_record(r, compressor, out);
  return out;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The floor: a plain file appended with pwrite, each call ending in fdatasync.
class RawAppender {
 public:
  explicit RawAppender(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0666)) {}
  ~RawAppender() { ::close(fd_); }
  double append(const std::vector<uint8_t>& bytes) {
    auto start = Clock::now();
    if (::pwrite(fd_, bytes.data(), bytes.size(), offset_) < 0 || ::fdatasync(fd_) != 0) std::abort();
    offset_ += static_cast<off_t>(bytes.size());
    return seconds_since(start);
  }

 private:
  int fd_;
  off_t offset_ = 0;
};

}  // namespace

int main() {
  char tmpl[] = "/tmp/cdw_block_pool_bench_XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const std::string root = tmpl;
  constexpr size_t kValue4K = 6272;  // a Draft record of 4092 bytes
  const CellRecord sample = record_of(0, kValue4K);
  const std::vector<uint8_t> one = encoded(sample);
  std::printf("record bytes: %zu\n\n", one.size());

  // (a) and (b): ours and the floor alternate call by call, and each reports
  // its median, so the disk's drifting latency hits both alike.
  {
    constexpr int kSingles = 400, kBatches = 100, kBatch = 64;
    auto pool = *BlockPool::open(root + "/append", cdw_core::fs::real_file_system());
    std::vector<uint8_t> batch_bytes;
    for (int i = 0; i < kBatch; ++i) batch_bytes.insert(batch_bytes.end(), one.begin(), one.end());
    RawAppender floor_file(root + "/floor.bin");
    std::vector<double> ours, floor;
    CellId next = 0;
    for (int i = 0; i < kSingles; ++i) {
      CellRecord r = sample;
      r.cell_id = next++;
      // Who goes first alternates: a sync right after another one behaves differently.
      if (i % 2 == 1) floor.push_back(floor_file.append(one));
      auto start = Clock::now();
      if (!pool->append(r)) return 1;
      ours.push_back(seconds_since(start));
      if (i % 2 == 0) floor.push_back(floor_file.append(one));
    }
    std::printf(
        "(a) single ~4 KiB appends: ours %.0f/s (median %.1f us), write+fdatasync %.0f/s (%.1f us), "
        "ours/floor %.2f\n",
        1 / median(ours), median(ours) * 1e6, 1 / median(floor), median(floor) * 1e6, median(floor) / median(ours));

    ours.clear();
    floor.clear();
    std::vector<CellRecord> batch(kBatch, sample);
    for (int b = 0; b < kBatches; ++b) {
      for (auto& r : batch) r.cell_id = next++;
      if (b % 2 == 1) floor.push_back(floor_file.append(batch_bytes));
      auto start = Clock::now();
      if (!pool->append_batch(batch)) return 1;
      ours.push_back(seconds_since(start));
      if (b % 2 == 0) floor.push_back(floor_file.append(batch_bytes));
    }
    std::printf(
        "(b) batches of 64: ours %.0f records/s (median %.1f us per batch), floor %.0f records/s (%.1f us), "
        "ours/floor %.2f\n\n",
        kBatch / median(ours), median(ours) * 1e6, kBatch / median(floor), median(floor) * 1e6,
        median(floor) / median(ours));
  }

  // (c) and (d) on a pool of 1M smaller cells (~0.5 KiB each).
  {
    constexpr CellId kCells = 1'000'000;
    constexpr size_t kValueSmall = 512;
    const std::string dir = root + "/million";
    {
      auto pool = *BlockPool::open(dir, cdw_core::fs::real_file_system(), 64ull << 20);
      auto start = Clock::now();
      std::vector<CellRecord> batch;
      for (CellId id = 0; id < kCells; ++id) {
        batch.push_back(record_of(id, kValueSmall));
        if (batch.size() == 8192 || id + 1 == kCells) {
          if (!pool->append_batch(batch)) return 1;
          batch.clear();
        }
      }
      std::printf("built %llu cells in %zu segments in %.1f s\n", static_cast<unsigned long long>(kCells),
                  pool->segments()->size(), seconds_since(start));
    }

    // (d) Floor first, so both run from a warm page cache.
    auto start = Clock::now();
    uint64_t total = 0;
    std::vector<char> buffer(1 << 20);
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      int fd = ::open(entry.path().c_str(), O_RDONLY);
      ssize_t n;
      while ((n = ::read(fd, buffer.data(), buffer.size())) > 0) total += static_cast<uint64_t>(n);
      ::close(fd);
    }
    const double sequential = seconds_since(start);
    start = Clock::now();
    auto pool = *BlockPool::open(dir, cdw_core::fs::real_file_system(), 64ull << 20);
    const double open_s = seconds_since(start);
    start = Clock::now();
    if (!pool->reload()) return 1;
    const double reload_s = seconds_since(start);
    std::printf("(d) %.0f MiB: sequential read %.3f s; open %.3f s (%.2fx); reload %.3f s (%.2fx)\n\n",
                static_cast<double>(total) / (1 << 20), sequential, open_s, open_s / sequential, reload_s,
                reload_s / sequential);

    // (c) Random reads by id; the floor preads the same record bytes on a held descriptor, without decoding.
    constexpr int kReads = 200'000;
    std::mt19937_64 rng(1);
    std::vector<CellId> ids(kReads);
    for (auto& id : ids) id = rng() % kCells;
    // The floor's offsets come from a scan of the same files.
    const auto segments = pool->segments();
    struct Where {
      int fd;
      uint64_t offset;
      uint32_t len;
    };
    std::vector<Where> where(kCells);
    std::vector<int> fds;
    for (const auto& s : *segments) {
      fds.push_back(::open(s->path.c_str(), O_RDONLY));
      const auto scan = scan_segment(*s);
      if (!scan) return 1;
      for (const auto& r : scan->records) where[r.cell_id] = {fds.back(), r.offset, r.record_len + 4};
    }
    size_t sink = 0;
    start = Clock::now();
    for (CellId id : ids) {
      auto r = pool->get(id);
      if (!r) return 1;
      sink += r->value.size();
    }
    const double ours = seconds_since(start) / kReads;
    start = Clock::now();
    for (CellId id : ids) {
      auto r = pool->get(id, CellParts::header_only());
      if (!r) return 1;
      sink += r->layer;
    }
    const double header_only = seconds_since(start) / kReads;

    std::vector<uint8_t> bytes;
    start = Clock::now();
    for (CellId id : ids) {
      const Where& w = where[id];
      bytes.resize(w.len);
      if (::pread(w.fd, bytes.data(), w.len, static_cast<off_t>(w.offset)) != static_cast<ssize_t>(w.len)) return 1;
      sink += bytes[4];
    }
    const double floor = seconds_since(start) / kReads;
    for (int fd : fds) ::close(fd);
    std::printf(
        "(c) random get at 1M cells: %.0f reads/s (%.2f us); header only %.2f us; bare pread %.2f us; "
        "pread/get %.2f\n",
        1 / ours, ours * 1e6, header_only * 1e6, floor * 1e6, floor / ours);

    // Publishing on a full pool copies only the touched index nodes.
    CellRecord extra = record_of(kCells, kValueSmall);
    const std::vector<uint8_t> extra_bytes = encoded(extra);
    RawAppender floor_file(root + "/floor_small.bin");
    std::vector<double> appends, floors;
    for (int i = 0; i < 200; ++i) {
      extra.cell_id = kCells + static_cast<CellId>(i);
      if (i % 2 == 1) floors.push_back(floor_file.append(extra_bytes));
      auto t = Clock::now();
      if (!pool->append(extra)) return 1;
      appends.push_back(seconds_since(t));
      if (i % 2 == 0) floors.push_back(floor_file.append(extra_bytes));
    }
    std::printf("    single append at 1M cells: median %.1f us, write+fdatasync %.1f us, ours/floor %.2f  (%zu)\n",
                median(appends) * 1e6, median(floors) * 1e6, median(floors) / median(appends), sink % 7);
  }

  std::filesystem::remove_all(root);
  return 0;
}
