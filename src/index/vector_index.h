// The interface every candidate source of the index list implements, and the
// candidate record they return.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <unordered_set>
#include <vector>

#include "core/ids.h"

namespace cdw_index {

using cdw_core::CellId;
using cdw_core::OwnerId;

// One candidate cell. Scores of different sources are not comparable.
struct IndexHit {
  CellId cell_id = 0;
  OwnerId owner = 0;  // 0 where the source does not record owners
  float score = 0.0f;
};

// Maps a cell id to the cell's stored key vector, or nullopt when the cell
// cannot be read. The engine hands one to the indexes so that they never
// reach into storage themselves.
using KeyFetcher = std::function<std::optional<std::vector<float>>(CellId)>;

using CellIdSet = std::unordered_set<CellId>;

class PerTokenStore;  // per_token.h

// The group of a cell for a read that wants at most one hit per group (a
// pack read: a cell's live pack), or nullopt for a cell such a read cannot
// use at all. May be called from several threads of one search at once.
using CellGroup = std::function<std::optional<uint64_t>(CellId)>;

// A read's query, parsed once by the reader: the key as given, and its dense
// view (empty when the key is rejected). Members that score the dense view
// take it from here instead of parsing and averaging the key again.
struct ParsedQuery {
  std::span<const float> key;
  std::span<const float> dense;
  // When set, a member that can (the flat index) returns the best cell of
  // each of the k best groups, skipping cells of no group, in one scan:
  // many keys of one pack then cost a reader no second search. Other members
  // ignore it.
  const CellGroup* one_per_group = nullptr;
};

class VectorIndex {
 public:
  virtual ~VectorIndex() = default;

  virtual std::vector<IndexHit> search(std::span<const float> query, size_t k, std::optional<OwnerId> owner) const = 0;
  // A key that KeyView::parse rejects is ignored.
  virtual void insert(CellId cell_id, OwnerId owner, std::span<const float> key) = 0;
  virtual void remove(CellId cell_id) = 0;
  // remove() of every listed cell (a cell listed twice or never inserted is
  // no fault), leaving the member as those calls in order would. A member
  // whose removal repeats work over its whole structure does it once here.
  virtual void remove_many(std::span<const CellId> cell_ids) {
    for (CellId cell_id : cell_ids) remove(cell_id);
  }
  // Entry count in the member's own unit.
  virtual size_t len() const = 0;
  bool is_empty() const { return len() == 0; }
  // True for a member that takes every key KeyView::parse accepts, whatever
  // its form or dimension, one entry per insert: its len() then counts every
  // cell inserted into the list. A read asks it whether the lookaside cache
  // still holds them all.
  virtual bool holds_every_cell() const { return false; }
  // The member as the per-token store, or null for any other kind: a typed
  // downcast that only the per-token store answers, so no caller casts.
  virtual PerTokenStore* as_per_token() { return nullptr; }
  virtual const PerTokenStore* as_per_token() const { return nullptr; }
  // Defaults to search(), ignoring exclude and fetch_key.
  virtual std::vector<IndexHit> search_with_context(std::span<const float> query, size_t k,
                                                    std::optional<OwnerId> owner, const CellIdSet* exclude,
                                                    const KeyFetcher& fetch_key) const {
    (void)exclude;
    (void)fetch_key;
    return search(query, k, owner);
  }
  // A read's search. Defaults to search_with_context() on the key as given.
  virtual std::vector<IndexHit> search_parsed(const ParsedQuery& query, size_t k, std::optional<OwnerId> owner,
                                              const CellIdSet* exclude, const KeyFetcher& fetch_key) const {
    return search_with_context(query.key, k, owner, exclude, fetch_key);
  }
};

}  // namespace cdw_index
