#include "plugins/sarvick/miss_counter.h"

namespace sarvick {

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
    order_.splice(order_.end(), order_, it->second.order);
    it->second.last = now;
    return ++it->second.count;
  }
  if (capacity_ == 0) return 1;
  if (entries_.size() >= capacity_) {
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

}  // namespace sarvick
