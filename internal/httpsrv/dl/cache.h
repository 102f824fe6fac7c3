#pragma once
// The upload store's memory: a map from id to value with a total cost limit
// and a time-to-live per entry. Each entry costs what its caller says plus
// a fixed overhead (what holding an entry takes besides its value's bytes),
// so many tiny entries are bounded like a few large ones. An addition first
// drops every expired entry, then evicts the oldest entries until it fits;
// an entry that costs more than the whole limit is refused. Expired entries
// are absent to every lookup, and Sweep drops them without one. Values are
// destroyed outside the lock.
//
// Thread safety: every member may be called from any thread; Take is atomic
// per key (of two concurrent takers one gets the value).

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pkg/xsync/clock.h"

namespace dl {

template <typename V>
class Cache {
 public:
  Cache(uint64_t max_cost, xsync::Clock& clock, uint64_t entry_overhead = 0)
      : max_cost_(max_cost), overhead_(entry_overhead), clock_(clock) {}

  // Stores `value` under `key` with `cost`; a ttl of zero never expires.
  // False when refused.
  bool Set(const std::string& key, V value, uint64_t cost, xsync::Duration ttl) {
    std::vector<V> gone;  // destroyed after the lock is released
    std::lock_guard l(mu_);
    EraseLocked(key, &gone);
    const auto now = clock_.Now();
    DropExpiredLocked(now, &gone);
    cost += overhead_;
    if (cost > max_cost_) return false;
    while (total_ + cost > max_cost_ && !order_.empty()) {
      std::string oldest = order_.front();
      EraseLocked(oldest, &gone);
    }
    order_.push_back(key);
    auto it = entries_.emplace(key, Entry{std::move(value), cost, std::prev(order_.end()), expiry_.end()}).first;
    if (ttl > xsync::Duration::zero()) it->second.expiry = expiry_.emplace(now + ttl, key);
    total_ += cost;
    return true;
  }

  std::optional<V> Get(const std::string& key) {
    std::vector<V> gone;
    std::lock_guard l(mu_);
    auto it = LiveLocked(key, &gone);
    if (it == entries_.end()) return std::nullopt;
    return it->second.value;
  }

  std::optional<V> Take(const std::string& key) {
    std::vector<V> gone;
    std::lock_guard l(mu_);
    auto it = LiveLocked(key, &gone);
    if (it == entries_.end()) return std::nullopt;
    V value = std::move(it->second.value);
    EraseLocked(key, &gone);
    return value;
  }

  // Drops every expired entry; the cost they held.
  uint64_t Sweep() {
    std::vector<V> gone;
    std::lock_guard l(mu_);
    const uint64_t before = total_;
    DropExpiredLocked(clock_.Now(), &gone);
    return before - total_;
  }

  // When the next entry expires; nothing when none will.
  std::optional<xsync::TimePoint> NextExpiry() const {
    std::lock_guard l(mu_);
    if (expiry_.empty()) return std::nullopt;
    return expiry_.begin()->first;
  }

  // The cost of every entry held, overheads included.
  uint64_t Cost() const {
    std::lock_guard l(mu_);
    return total_;
  }

  size_t Size() const {
    std::lock_guard l(mu_);
    return entries_.size();
  }

 private:
  using Expiry = std::multimap<xsync::TimePoint, std::string>;
  struct Entry {
    V value;
    uint64_t cost;
    std::list<std::string>::iterator pos;
    typename Expiry::iterator expiry;  // end(): never expires
  };
  using Map = std::map<std::string, Entry>;

  typename Map::iterator LiveLocked(const std::string& key, std::vector<V>* gone) {
    auto it = entries_.find(key);
    if (it == entries_.end()) return it;
    if (it->second.expiry != expiry_.end() && clock_.Now() >= it->second.expiry->first) {
      EraseLocked(key, gone);
      return entries_.end();
    }
    return it;
  }
  void EraseLocked(const std::string& key, std::vector<V>* gone) {
    auto it = entries_.find(key);
    if (it == entries_.end()) return;
    total_ -= it->second.cost;
    order_.erase(it->second.pos);
    if (it->second.expiry != expiry_.end()) expiry_.erase(it->second.expiry);
    gone->push_back(std::move(it->second.value));
    entries_.erase(it);
  }
  void DropExpiredLocked(xsync::TimePoint now, std::vector<V>* gone) {
    while (!expiry_.empty() && expiry_.begin()->first <= now) {
      const std::string key = expiry_.begin()->second;
      EraseLocked(key, gone);
    }
  }

  const uint64_t max_cost_;
  const uint64_t overhead_;
  xsync::Clock& clock_;
  mutable std::mutex mu_;
  Map entries_;
  std::list<std::string> order_;  // oldest first
  Expiry expiry_;                 // soonest first
  uint64_t total_ = 0;
};

}  // namespace dl
