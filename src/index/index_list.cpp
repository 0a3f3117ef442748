/*
 * Merges the members of an index list into one ranked hit list for a query. The parsed overload
 * asks each member in order. It grows a set of cells already found, and each later member is told
 * to exclude that set. The raw-key overload parses the key once and hands it to the parsed
 * overload.
 */
#include "index/index_list.h"

#include <algorithm>

#include "core/numeric.h"
#include "keys/key_view.h"

namespace cdw_index {

using cdw_keys::dense_or_empty;

std::vector<IndexHit> search_all_indexes(const IndexList& list, const ParsedQuery& query, size_t k,
                                         std::optional<OwnerId> owner, const KeyFetcher& fetch_key) {
  // With k = 10 and oversample 2, each member is asked for 20 hits.
  const size_t target = cdw_core::saturating_mul(k, list.oversample);
  CellIdSet seen;
  std::vector<IndexHit> result;
  for (const auto& member : list.members) {
    if (!member || member->is_empty()) continue;
    // The first member searched gets no exclude set at all.
    const CellIdSet* exclude = seen.empty() ? nullptr : &seen;
    for (const IndexHit& hit : member->search_parsed(query, target, owner, exclude, fetch_key)) {
      // A duplicate fails the insert, so a cell keeps its first member's hit.
      if (seen.insert(hit.cell_id).second) result.push_back(hit);
    }
    // The check runs only after a whole member, so the result can pass k before it is trimmed.
    if (result.size() >= k) break;
  }
  std::stable_sort(result.begin(), result.end(),
                   [](const IndexHit& a, const IndexHit& b) { return cdw_core::score_ranks_above(a.score, b.score); });
  if (result.size() > k) result.resize(k);
  return result;
}

std::vector<IndexHit> search_all_indexes(const IndexList& list, std::span<const float> query, size_t k,
                                         std::optional<OwnerId> owner, const KeyFetcher& fetch_key) {
  // Kept as a named local so it lives until the delegated call returns.
  const std::vector<float> dense = dense_or_empty(query);
  return search_all_indexes(list, ParsedQuery{query, dense}, k, owner, fetch_key);
}

}  // namespace cdw_index
