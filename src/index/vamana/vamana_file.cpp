// Saving and loading "vamana.idx". The loader trusts nothing in the file:
// every count is checked against the bytes left before anything is sized by
// it, so a damaged file fails fast and never costs more memory than its size.
#include <algorithm>
#include <cstring>
#include <limits>
#include <unordered_map>

#include "core/bytes.h"
#include "core/fs.h"
#include "index/vamana/vamana_index.h"

namespace cdw_index {

namespace fs = cdw_core::fs;
using cdw_core::fail_io;
using cdw_core::IoError;

namespace {

// A node record without neighbours: u64 cell id and u32 m.
constexpr uint64_t MIN_NODE_RECORD_BYTES = 12;
constexpr uint64_t NEIGHBOR_ID_BYTES = 8;
constexpr size_t READ_CHUNK_BYTES = 64 * 1024;

IoResult<void> write_graph(fs::File& file, const VamanaIndex& index) {
  fs::BufferedAppender out(file, 0);

  std::vector<uint8_t> bytes;
  cdw_core::ByteWriter w(bytes);
  w.put<uint32_t>(VAMANA_MAGIC);
  w.put<uint32_t>(VAMANA_VERSION);
  w.put<uint32_t>(static_cast<uint32_t>(index.dim()));
  w.put<uint32_t>(static_cast<uint32_t>(index.max_degree()));
  const auto entry = index.entry_point();
  w.put<uint64_t>(entry ? index.cell_id(*entry) : VAMANA_NO_ENTRY);
  w.put<uint64_t>(index.len());
  if (auto r = out.append(bytes); !r) return r;

  for (uint32_t node = 0; node < index.len(); ++node) {
    bytes.clear();
    const auto neighbors = index.neighbors(node);
    w.put<uint64_t>(index.cell_id(node));
    w.put<uint32_t>(static_cast<uint32_t>(neighbors.size()));
    for (uint32_t neighbor : neighbors) w.put<uint64_t>(index.cell_id(neighbor));
    if (auto r = out.append(bytes); !r) return r;
  }
  return out.flush();  // replace_file syncs
}

// Reads a file front to back through a fixed buffer and knows how many bytes
// are left, so that announced counts can be checked before they are used.
class SequentialReader {
 public:
  SequentialReader(const fs::File& file, uint64_t size) : file_(file), size_(size) {}

  uint64_t remaining() const { return size_ - offset_; }

  // Fills `out` exactly, or fails with "failed to fill whole buffer".
  IoResult<void> read(std::span<uint8_t> out) {
    while (!out.empty()) {
      if (buffered_ == consumed_) {
        if (auto r = refill(); !r) return r;
      }
      const size_t n = std::min(out.size(), buffered_ - consumed_);
      std::memcpy(out.data(), buffer_.data() + consumed_, n);
      consumed_ += n;
      offset_ += n;
      out = out.subspan(n);
    }
    return {};
  }

  template <typename T>
  IoResult<T> get() {
    uint8_t raw[sizeof(T)];
    if (auto r = read(raw); !r) return fail_io(r.error());
    return cdw_core::load_le<T>(raw);
  }

 private:
  IoResult<void> refill() {
    buffer_.resize(READ_CHUNK_BYTES);
    auto n = file_.read_at(buffer_, offset_);
    if (!n) return fail_io(n.error());
    if (*n == 0) return fail_io(IoError::unexpected_eof());
    buffered_ = *n;
    consumed_ = 0;
    return {};
  }

  const fs::File& file_;
  uint64_t size_;
  uint64_t offset_ = 0;  // file offset of the next unread byte
  std::vector<uint8_t> buffer_;
  size_t buffered_ = 0;
  size_t consumed_ = 0;
};

struct FileHeader {
  uint32_t dim = 0;
  uint32_t max_degree = 0;
  uint64_t entry_cell = VAMANA_NO_ENTRY;
  uint64_t node_count = 0;
};

IoResult<FileHeader> read_header(SequentialReader& in) {
  auto magic = in.get<uint32_t>();
  if (!magic) return fail_io(magic.error());
  if (*magic != VAMANA_MAGIC) return fail_io(IoError::invalid_data("bad vamana magic"));
  auto version = in.get<uint32_t>();
  if (!version) return fail_io(version.error());
  if (*version != VAMANA_VERSION) return fail_io(IoError::invalid_data("unsupported vamana version"));
  FileHeader h;
  auto dim = in.get<uint32_t>();
  if (!dim) return fail_io(dim.error());
  auto degree = in.get<uint32_t>();
  if (!degree) return fail_io(degree.error());
  auto entry = in.get<uint64_t>();
  if (!entry) return fail_io(entry.error());
  auto count = in.get<uint64_t>();
  if (!count) return fail_io(count.error());
  h.dim = *dim;
  h.max_degree = *degree;
  h.entry_cell = *entry;
  h.node_count = *count;
  return h;
}

using FileRecords = VamanaSavedGraph;

// nullopt when a node's cell id repeats.
IoResult<std::optional<FileRecords>> read_records(SequentialReader& in, uint64_t node_count) {
  FileRecords records;
  // node_count has been bounded by the file size and the cell map.
  records.cell_ids.reserve(node_count);
  records.neighbor_offsets.reserve(node_count + 1);
  records.neighbor_offsets.push_back(0);
  std::unordered_map<CellId, uint32_t> seen;
  seen.reserve(node_count);
  for (uint64_t node = 0; node < node_count; ++node) {
    auto cell_id = in.get<uint64_t>();
    if (!cell_id) return fail_io(cell_id.error());
    auto m = in.get<uint32_t>();
    if (!m) return fail_io(m.error());
    if (*m > in.remaining() / NEIGHBOR_ID_BYTES) return fail_io(IoError::unexpected_eof());
    if (!seen.emplace(*cell_id, static_cast<uint32_t>(node)).second) return std::optional<FileRecords>{};
    records.cell_ids.push_back(*cell_id);
    for (uint32_t i = 0; i < *m; ++i) {
      auto neighbor = in.get<uint64_t>();
      if (!neighbor) return fail_io(neighbor.error());
      records.neighbor_ids.push_back(*neighbor);
    }
    records.neighbor_offsets.push_back(records.neighbor_ids.size());
  }
  return std::optional<FileRecords>{std::move(records)};
}

// The records of the graph file at `path` when it was written for
// `expected_dim` and VAMANA_MAX_DEGREE and, if `node_count` is given, holds
// that many nodes (checked before the records are read); nullopt otherwise,
// or when there is no file.
IoResult<std::optional<FileRecords>> read_graph_file(fs::FileSystem& fs, const std::string& path, size_t expected_dim,
                                                     std::optional<uint64_t> node_count) {
  using Saved = std::optional<FileRecords>;
  // A file whose metadata cannot be read counts as absent: the caller then
  // rebuilds the graph and saves it anew.
  auto exists = fs.file_size(path);
  if (!exists || !*exists) return Saved{};
  auto file = fs.open_read(path);
  if (!file) return fail_io(file.error());
  auto size = file->size();
  if (!size) return fail_io(size.error());
  SequentialReader in(*file, *size);
  auto header = read_header(in);
  if (!header) return fail_io(header.error());
  if (header->node_count > in.remaining() / MIN_NODE_RECORD_BYTES) return fail_io(IoError::unexpected_eof());
  // Written for another engine shape: not ours to use.
  if (header->dim != expected_dim || header->max_degree != VAMANA_MAX_DEGREE) return Saved{};
  if (node_count && header->node_count != *node_count) return Saved{};
  if (header->node_count >= std::numeric_limits<uint32_t>::max()) return Saved{};
  auto records = read_records(in, header->node_count);
  if (!records) return fail_io(records.error());
  if (*records) (*records)->entry_cell = header->entry_cell;
  return records;
}

}  // namespace

IoResult<void> VamanaIndex::save(const std::string& dir, fs::FileSystem& fs) const {
  return fs.replace_file(fs::join(dir, VAMANA_FILE_NAME), [this](fs::File& file) { return write_graph(file, *this); });
}

IoResult<std::optional<VamanaIndex>> VamanaIndex::load(const std::string& dir, size_t expected_dim,
                                                       const VamanaCellMap& cells, fs::FileSystem& fs,
                                                       std::shared_ptr<DenseKeyArena> keys) {
  auto records = read_graph_file(fs, fs::join(dir, VAMANA_FILE_NAME), expected_dim, cells.size());
  if (!records) return fail_io(records.error());
  if (!*records) return std::optional<VamanaIndex>{};
  return from_saved(**records, expected_dim, cells, std::move(keys));
}

std::optional<VamanaIndex> VamanaIndex::from_saved(const VamanaSavedGraph& r, size_t dim, const VamanaCellMap& cells,
                                                   std::shared_ptr<cdw_index::DenseKeyArena> keys) {
  if (r.cell_ids.size() != cells.size()) return std::nullopt;
  VamanaIndex index(dim, VAMANA_MAX_DEGREE, VAMANA_ALPHA, std::move(keys));
  const size_t n = r.cell_ids.size();
  index.cell_ids_.assign(r.cell_ids.begin(), r.cell_ids.end());
  index.owners_.assign(n, 0);
  index.neighbors_.resize(n);
  index.removed_.assign(n, 0);
  std::vector<float> v(dim);
  for (uint32_t node = 0; node < n; ++node) {
    if (!index.id_to_index_.contains(r.cell_ids[node])) index.id_to_index_.put(r.cell_ids[node], node);
    std::fill(v.begin(), v.end(), 0.0f);
    auto cell = cells.find(r.cell_ids[node]);
    if (cell != cells.end()) {
      const auto& given = cell->second.vector;
      std::copy_n(given.begin(), std::min(given.size(), dim), v.begin());
      index.owners_[node] = cell->second.owner;
    }
    index.keys_->hold(r.cell_ids[node], index.owners_[node], v, DenseKeyHolder::Graph);
  }
  for (uint32_t node = 0; node < n; ++node) {
    auto& list = index.neighbors_[node];
    for (uint64_t i = r.neighbor_offsets[node]; i < r.neighbor_offsets[node + 1]; ++i) {
      if (auto pos = index.position_of(r.neighbor_ids[i])) list.push_back(*pos);
    }
  }
  if (r.entry_cell != VAMANA_NO_ENTRY) index.entry_point_ = index.position_of(r.entry_cell);
  return index;
}

IoResult<std::optional<VamanaSavedGraph>> VamanaIndex::read_saved(const std::string& dir, size_t expected_dim,
                                                                  fs::FileSystem& fs) {
  return read_graph_file(fs, fs::join(dir, VAMANA_FILE_NAME), expected_dim, std::nullopt);
}

}  // namespace cdw_index
