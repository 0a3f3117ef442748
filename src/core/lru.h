// A bounded least-recently-used map. Serves the per-token store's two caches
// and the engine's fingerprint cache.
//
// Entries are kept in recency order, most recent first. A lookup through get()
// makes the entry the most recent; peek() and contains() do not. Nothing is
// allocated up front for the capacity, so a huge capacity costs nothing until
// entries arrive.
//
// Not synchronised: callers that share one cache between threads wrap it in a
// mutex of their own (every lookup reorders, so even a lookup is a write).
//
// Exception safety: put() gives the strong guarantee (an allocation failure
// leaves the cache as it was); every other operation does not throw, provided
// the key's hash and equality do not.
#pragma once

#include <cstddef>
#include <iterator>
#include <list>
#include <optional>
#include <unordered_map>
#include <utility>

namespace cdw_core {

template <typename K, typename V, typename Hash = std::hash<K>>
class LruCache {
 public:
  explicit LruCache(size_t capacity) : capacity_(capacity) {}

  size_t size() const { return index_.size(); }
  bool empty() const { return index_.empty(); }
  size_t capacity() const { return capacity_; }

  // The value of key, made the most recent entry; nullptr when absent. The
  // pointer stays valid until the entry is replaced, erased or evicted.
  V* get(const K& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    order_.splice(order_.begin(), order_, it->second);
    return &it->second->second;
  }

  // The value of key without changing the recency order.
  const V* peek(const K& key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &it->second->second;
  }

  bool contains(const K& key) const { return index_.find(key) != index_.end(); }

  // Stores value under key as the most recent entry, replacing an existing
  // value. A new key in a full cache first makes room by evicting the least
  // recent entry, which is returned. A cache of capacity 0 holds nothing.
  std::optional<std::pair<K, V>> put(const K& key, V value) {
    if (auto it = index_.find(key); it != index_.end()) {
      it->second->second = std::move(value);
      order_.splice(order_.begin(), order_, it->second);
      return std::nullopt;
    }
    if (capacity_ == 0) return std::nullopt;
    order_.emplace_front(key, std::move(value));
    try {
      index_.emplace(key, order_.begin());
    } catch (...) {
      order_.pop_front();
      throw;
    }
    if (index_.size() > capacity_) return evict_least_recent();
    return std::nullopt;
  }

  // Removes key; false when it was absent.
  bool erase(const K& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return false;
    order_.erase(it->second);
    index_.erase(it);
    return true;
  }

  // Changes the capacity, evicting least recent entries until at most the new
  // capacity remain. The survivors keep their order.
  void set_capacity(size_t capacity) {
    capacity_ = capacity;
    while (index_.size() > capacity_) evict_least_recent();
  }

  void clear() {
    index_.clear();
    order_.clear();
  }

  // Calls fn(key, value) for every entry, most recent first, without
  // changing the order.
  template <typename Fn>
  void for_each(Fn&& fn) const {
    for (const auto& [key, value] : order_) fn(key, value);
  }

 private:
  using Entry = std::pair<K, V>;

  std::pair<K, V> evict_least_recent() {
    auto last = std::prev(order_.end());
    std::pair<K, V> evicted(std::move(last->first), std::move(last->second));
    index_.erase(evicted.first);
    order_.erase(last);
    return evicted;
  }

  size_t capacity_;
  std::list<Entry> order_;  // most recent first
  std::unordered_map<K, typename std::list<Entry>::iterator, Hash> index_;
};

}  // namespace cdw_core
