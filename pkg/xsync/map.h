#pragma once
// A typed concurrent map (the generator's per-site locks live in one).
//
// Readers share a lock and never wait for each other; writers are brief.
//
// Thread safety: every member may be called from any thread.

#include <functional>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

namespace xsync {

template <typename K, typename V, typename Hash = std::hash<K>>
class Map {
 public:
  struct Loaded {
    V value{};
    bool loaded = false;
  };

  // The value under `key` and whether it is present.
  Loaded Load(const K& key) const {
    std::shared_lock l(mu_);
    auto it = m_.find(key);
    if (it == m_.end()) return {};
    return {it->second, true};
  }

  // When `key` is present: its value and true; nothing is stored. When it is
  // absent: stores `value` and returns V's EMPTY value and false (not the
  // stored value) - follow a false result with Load to get what was stored.
  Loaded LoadOrStore(const K& key, V value) {
    {
      std::shared_lock l(mu_);
      auto it = m_.find(key);
      if (it != m_.end()) return {it->second, true};
    }
    std::unique_lock l(mu_);
    auto [it, inserted] = m_.try_emplace(key, std::move(value));
    if (!inserted) return {it->second, true};
    return {};
  }

  void Store(const K& key, V value) {
    std::unique_lock l(mu_);
    m_.insert_or_assign(key, std::move(value));
  }

  void Delete(const K& key) {
    std::unique_lock l(mu_);
    m_.erase(key);
  }

  // Calls fn(key, value) for a snapshot of the entries until it returns false.
  void Range(const std::function<bool(const K&, const V&)>& fn) const {
    std::vector<std::pair<K, V>> snapshot;
    {
      std::shared_lock l(mu_);
      snapshot.assign(m_.begin(), m_.end());
    }
    for (const auto& [k, v] : snapshot) {
      if (!fn(k, v)) return;
    }
  }

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<K, V, Hash> m_;
};

}  // namespace xsync
