#pragma once
// MissCounter: the cache-after-misses threshold's count of misses per URL
// text. Bounded, since URLs come from clients (random query strings): an
// entry expires `ttl` after its last miss, and at `capacity` entries the
// oldest (least recently missed) is evicted first.
//
// Thread safety: all members lock an internal mutex.
//
// The plug-in makes its one counter at start-up with makeMissCounter(), so
// that running out of memory there is reported at once and not in the first
// transaction's hook.

#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace sarvick {

class MissCounter {
 public:
  using Clock = std::chrono::steady_clock;

  MissCounter(size_t capacity, Clock::duration ttl) : capacity_(capacity), ttl_(ttl) {}

  // Counts one miss of `url` at `now`; the new count (1 for a new or expired
  // entry).
  uint32_t addMiss(const std::string& url, Clock::time_point now);
  // A hit: forgets `url`.
  void remove(const std::string& url);
  size_t size() const;

 private:
  struct Entry {
    uint32_t count = 0;
    Clock::time_point last;
    std::list<std::string>::iterator order;  // in order_
  };
  void expire(Clock::time_point now);

  const size_t capacity_;
  const Clock::duration ttl_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
  std::list<std::string> order_;  // least recently missed first
};

// The plug-in's counter, made once at start-up. When memory cannot be had:
// ERROR "初始化g_client_request_count时内存不够!" and null; the plug-in then
// counts no miss, so every miss may be stored.
std::unique_ptr<MissCounter> makeMissCounter(size_t capacity, MissCounter::Clock::duration ttl);

}  // namespace sarvick
