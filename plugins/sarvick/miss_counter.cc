/*
 * Counts misses in a hash map and keeps the URLs in a list ordered by last miss, with each map
 * entry holding its URL's place in the list. Both containers must change together under the mutex.
 * addMiss() first drops expired entries from the front, then refreshes or inserts the URL at the
 * back.
 */
#include "plugins/sarvick/miss_counter.h"

#include <new>

#include "common/src/plugin_log.h"
#include "plugins/sarvick/host_files.h"

namespace sarvick {

// The caller must hold mutex_. The front is the oldest, so the first live entry ends the scan; an
// age of exactly ttl_ counts as expired.
void MissCounter::expire(Clock::time_point now) {
  while (!order_.empty()) {
    auto it = entries_.find(order_.front());
    if (now - it->second.last < ttl_) break;
    entries_.erase(it);
    order_.pop_front();
  }
}

uint32_t MissCounter::addMiss(const std::string& url, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  expire(now);
  auto it = entries_.find(url);
  if (it != entries_.end()) {
    // splice() moves the node without copying it, so the iterator stored in the entry stays valid.
    order_.splice(order_.end(), order_, it->second.order);
    it->second.last = now;
    return ++it->second.count;
  }
  // Without this return, front() below would be called on an empty list.
  if (capacity_ == 0) return 1;
  if (entries_.size() >= capacity_) {
    // The map goes first: pop_front() destroys the string used as the key here.
    entries_.erase(order_.front());
    order_.pop_front();
  }
  order_.push_back(url);
  entries_.emplace(url, Entry{1, now, std::prev(order_.end())});
  return 1;
}

void MissCounter::remove(const std::string& url) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(url);
  if (it == entries_.end()) return;
  order_.erase(it->second.order);
  entries_.erase(it);
}

size_t MissCounter::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}

std::unique_ptr<MissCounter> makeMissCounter(size_t capacity, MissCounter::Clock::duration ttl) {
  std::unique_ptr<MissCounter> counter(new (std::nothrow) MissCounter(capacity, ttl));
  if (!counter) CDN_LOG(kError, kTag, "初始化g_client_request_count时内存不够!");
  return counter;
}

}  // namespace sarvick
