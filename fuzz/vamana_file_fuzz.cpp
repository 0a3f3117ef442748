// The graph file "vamana.idx" from untrusted bytes.
//
// Input: the whole file. The cells the loader is given are the node ids the
// file names (so that a well-formed file gets past the count check), with
// vectors of the dimension it announces when that is small.
//
// Properties:
//  - a load either fails, finds the file unusable, or yields a graph whose
//    neighbour and entry positions are all nodes;
//  - a loaded graph saved and loaded again is the same graph;
//  - a search over a loaded graph returns only its nodes.
#include <cstdint>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "fuzz_support.h"
#include "index/vamana/vamana_index.h"

namespace {

using cdw_index::VamanaCellMap;
using cdw_index::VamanaIndex;

constexpr size_t kMaxDim = 64;
constexpr size_t kFallbackDim = 8;
constexpr uint64_t kMaxNodes = 4096;

// The node ids of the file's records, read the way the format lays them out
// as far as the bytes allow.
std::vector<uint64_t> node_ids(std::span<const uint8_t> file) {
  std::vector<uint64_t> ids;
  if (file.size() < 32) return ids;
  const uint64_t count = cdw_core::load_le<uint64_t>(file.data() + 24);
  size_t at = 32;
  for (uint64_t n = 0; n < count && n < kMaxNodes && file.size() - at >= 12; ++n) {
    ids.push_back(cdw_core::load_le<uint64_t>(file.data() + at));
    const uint64_t m = cdw_core::load_le<uint32_t>(file.data() + at + 8);
    at += 12;
    if (m > (file.size() - at) / 8) break;
    at += static_cast<size_t>(m) * 8;
  }
  return ids;
}

void check_graph(const VamanaIndex& index, size_t dim) {
  FUZZ_CHECK(index.dim() == dim);
  const size_t n = index.len();
  for (uint32_t node = 0; node < n; ++node) {
    FUZZ_CHECK(index.position_of(index.cell_id(node)) == node);
    for (uint32_t neighbor : index.neighbors(node)) FUZZ_CHECK(neighbor < n);
  }
  if (index.entry_point()) FUZZ_CHECK(*index.entry_point() < n);
  std::vector<float> query(dim, 0.5f);
  for (const auto& candidate : index.greedy_search(query, 8)) FUZZ_CHECK(candidate.node < n);
  for (const auto& hit : index.search(query, 4, std::nullopt)) FUZZ_CHECK(index.position_of(hit.cell_id).has_value());
}

bool same_graph(const VamanaIndex& a, const VamanaIndex& b) {
  if (a.len() != b.len() || a.entry_point() != b.entry_point()) return false;
  for (uint32_t node = 0; node < a.len(); ++node) {
    if (a.cell_id(node) != b.cell_id(node) || a.owner(node) != b.owner(node)) return false;
    const auto na = a.neighbors(node);
    const auto nb = b.neighbors(node);
    if (!std::equal(na.begin(), na.end(), nb.begin(), nb.end())) return false;
    if (!cdw_fuzz::same_bits(a.vector(node), b.vector(node))) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> file(data, size);
  const uint32_t announced_dim = size >= 12 ? cdw_core::load_le<uint32_t>(data + 8) : 0;
  const size_t dim = announced_dim <= kMaxDim ? announced_dim : kFallbackDim;

  VamanaCellMap cells;
  for (uint64_t id : node_ids(file)) {
    // Vectors of varying length: the loader cuts or pads them to dim.
    std::vector<float> vector(id % (dim + 2));
    for (size_t i = 0; i < vector.size(); ++i) vector[i] = static_cast<float>((id + i) % 7) - 3.0f;
    cells.emplace(id, cdw_index::VamanaCell{std::move(vector), id % 3});
  }

  const std::string dir = cdw_fuzz::Scratch::get().fresh("vamana");
  cdw_fuzz::write_file(dir + "/" + cdw_index::VAMANA_FILE_NAME, file);
  auto loaded = VamanaIndex::load(dir, dim, cells, cdw_core::fs::real_file_system());
  if (!loaded || !*loaded) return 0;
  check_graph(**loaded, dim);

  const std::string again_dir = cdw_fuzz::Scratch::get().fresh("vamana_again");
  FUZZ_CHECK((*loaded)->save(again_dir, cdw_core::fs::real_file_system()).has_value());
  auto again = VamanaIndex::load(again_dir, dim, cells, cdw_core::fs::real_file_system());
  FUZZ_CHECK(again.has_value() && again->has_value());
  FUZZ_CHECK(same_graph(**loaded, **again));
  return 0;
}
