// A table keyed by id for ids handed out ascending from a small number, as
// cell and pack ids are: a plain vector indexed by id with a presence bit per
// slot, so an entry costs its value and one bit instead of a hash-map node.
// An id far beyond the ids held so far (a test's id near 2^64, say) goes to a
// small hash map instead, so one outlier never makes the vector huge.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/mapped_allocator.h"

namespace cdw_core {

template <typename Value>
class IdTable {
 public:
  // Sets the id's value, replacing any earlier one.
  void put(uint64_t id, Value value) {
    if (!sparse_.empty()) {
      if (auto it = sparse_.find(id); it != sparse_.end()) {
        it->second = std::move(value);
        return;
      }
    }
    if (id < dense_.size() || id < dense_limit()) {
      if (id >= dense_.size()) {
        dense_.resize(id + 1);
        present_.resize(id + 1, false);
      }
      if (!present_[id]) ++count_;
      present_[id] = true;
      dense_[id] = std::move(value);
      return;
    }
    if (sparse_.insert_or_assign(id, std::move(value)).second) ++count_;
  }

  // The id's value, created empty when absent.
  Value& operator[](uint64_t id) {
    if (Value* found = find(id)) return *found;
    put(id, Value{});
    return *find(id);
  }

  // Whether an entry was erased.
  bool erase(uint64_t id) {
    if (id < dense_.size() && present_[id]) {
      present_[id] = false;
      dense_[id] = Value{};
      --count_;
      return true;
    }
    if (sparse_.empty() || sparse_.erase(id) == 0) return false;
    --count_;
    return true;
  }

  const Value* find(uint64_t id) const {
    // An outlier stays in the map even once the vector has grown past it.
    if (id < dense_.size() && present_[id]) return &dense_[id];
    if (sparse_.empty()) return nullptr;
    auto it = sparse_.find(id);
    return it == sparse_.end() ? nullptr : &it->second;
  }
  Value* find(uint64_t id) { return const_cast<Value*>(std::as_const(*this).find(id)); }
  bool contains(uint64_t id) const { return find(id) != nullptr; }
  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }

  // Room for ids below `ids` without regrowing.
  void reserve(size_t ids) {
    dense_.reserve(ids);
    present_.reserve(ids);
  }
  void clear() { *this = IdTable(); }

  // fn(id, value) for every entry: dense ids ascending, then the outliers in
  // no particular order.
  template <typename Fn>
  void for_each(Fn&& fn) const {
    for (uint64_t id = 0; id < dense_.size(); ++id) {
      if (present_[id]) fn(id, dense_[id]);
    }
    for (const auto& [id, value] : sparse_) fn(id, value);
  }
  // The same with the values open to change (the table's shape is not).
  template <typename Fn>
  void for_each_mutable(Fn&& fn) {
    for (uint64_t id = 0; id < dense_.size(); ++id) {
      if (present_[id]) fn(id, dense_[id]);
    }
    for (auto& [id, value] : sparse_) fn(id, value);
  }

 private:
  // Ids below this go to the vector: it may grow to twice the entries held
  // plus a margin, never more, whatever ids arrive.
  uint64_t dense_limit() const { return 2 * static_cast<uint64_t>(count_) + 4096; }

  std::vector<Value, MappedAllocator<Value>> dense_;
  std::vector<bool, MappedAllocator<bool>> present_;
  std::unordered_map<uint64_t, Value> sparse_;
  size_t count_ = 0;
};

}  // namespace cdw_core
