#pragma once
// The upload store's memory: a map from id to file with a total cost limit
// and a time-to-live per entry. An addition that would pass the limit first
// drops expired entries, then evicts the oldest entries until it fits; an
// entry that costs more than the whole limit is refused. Expired entries are
// absent to every lookup.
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

#include "pkg/xsync/clock.h"

namespace dl {

template <typename V>
class Cache {
 public:
  Cache(uint64_t max_cost, xsync::Clock& clock) : max_cost_(max_cost), clock_(clock) {}

  // Stores `value` under `key` with `cost`; a ttl of zero never expires.
  // False when refused.
  bool Set(const std::string& key, V value, uint64_t cost, xsync::Duration ttl) {
    std::lock_guard l(mu_);
    EraseLocked(key);
    if (cost > max_cost_) return false;
    const auto now = clock_.Now();
    if (total_ + cost > max_cost_) DropExpiredLocked(now);
    while (total_ + cost > max_cost_ && !order_.empty()) {
      std::string oldest = order_.front();
      EraseLocked(oldest);
    }
    order_.push_back(key);
    std::optional<xsync::TimePoint> expires;
    if (ttl > xsync::Duration::zero()) expires = now + ttl;
    entries_.emplace(key, Entry{std::move(value), cost, expires, std::prev(order_.end())});
    total_ += cost;
    return true;
  }

  std::optional<V> Get(const std::string& key) {
    std::lock_guard l(mu_);
    auto it = LiveLocked(key);
    if (it == entries_.end()) return std::nullopt;
    return it->second.value;
  }

  std::optional<V> Take(const std::string& key) {
    std::lock_guard l(mu_);
    auto it = LiveLocked(key);
    if (it == entries_.end()) return std::nullopt;
    V value = std::move(it->second.value);
    EraseLocked(key);
    return value;
  }

  uint64_t Cost() const {
    std::lock_guard l(mu_);
    return total_;
  }

 private:
  struct Entry {
    V value;
    uint64_t cost;
    std::optional<xsync::TimePoint> expires;
    std::list<std::string>::iterator pos;
  };
  using Map = std::map<std::string, Entry>;

  typename Map::iterator LiveLocked(const std::string& key) {
    auto it = entries_.find(key);
    if (it == entries_.end()) return it;
    if (it->second.expires && clock_.Now() >= *it->second.expires) {
      EraseLocked(key);
      return entries_.end();
    }
    return it;
  }
  void EraseLocked(const std::string& key) {
    auto it = entries_.find(key);
    if (it == entries_.end()) return;
    total_ -= it->second.cost;
    order_.erase(it->second.pos);
    entries_.erase(it);
  }
  void DropExpiredLocked(xsync::TimePoint now) {
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (it->second.expires && now >= *it->second.expires) {
        total_ -= it->second.cost;
        order_.erase(it->second.pos);
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
  }

  const uint64_t max_cost_;
  xsync::Clock& clock_;
  mutable std::mutex mu_;
  Map entries_;
  std::list<std::string> order_;  // oldest first
  uint64_t total_ = 0;
};

}  // namespace dl
