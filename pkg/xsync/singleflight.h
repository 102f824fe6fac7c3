#pragma once
// Duplicate-call suppression: callers that ask for the same key while a call
// for it is running wait for that call and share its result instead of
// running the function again (the proxy operator's configuration reload).
// A call that starts after the previous one finished runs the function anew.
//
// The function returns xerrors::Result<T>. Do gives each caller
// {value, err, shared}: `shared` is true when the result went to more than one
// caller. On an error the value is T's empty value. When the function
// returns an empty value (an empty std::any, std::optional or pointer), the
// caller gets an empty value, no error and shared false. An exception thrown
// by the function reaches every caller of that call.
//
// Thread safety: every member may be called from any thread.

#include <any>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>

#include "pkg/xerrors/error.h"

namespace xsync {

namespace singleflight_internal {
template <typename T>
bool IsEmpty(const T&) {
  return false;
}
inline bool IsEmpty(const std::any& v) { return !v.has_value(); }
template <typename U>
bool IsEmpty(const std::optional<U>& v) {
  return !v.has_value();
}
template <typename U>
bool IsEmpty(const std::shared_ptr<U>& v) {
  return v == nullptr;
}
template <typename U>
bool IsEmpty(U* v) {
  return v == nullptr;
}
}  // namespace singleflight_internal

template <typename T>
class SingleFlightGroup {
 public:
  struct Outcome {
    T value{};
    xerrors::Error err;
    bool shared = false;
  };

  Outcome Do(const std::string& key, const std::function<xerrors::Result<T>()>& fn) {
    std::unique_lock l(mu_);
    if (auto it = calls_.find(key); it != calls_.end()) {
      std::shared_ptr<Call> c = it->second;
      ++c->dups;
      changed_.notify_all();
      c->cv.wait(l, [&] { return c->done; });
      return Finish(*c);
    }
    auto c = std::make_shared<Call>();
    calls_.emplace(key, c);
    l.unlock();

    try {
      auto r = fn();
      if (r.ok()) {
        c->value = std::move(*r);
      } else {
        c->err = r.error();
      }
    } catch (...) {
      c->exception = std::current_exception();
    }

    l.lock();
    c->done = true;
    calls_.erase(key);
    c->cv.notify_all();
    changed_.notify_all();
    return Finish(*c);
  }

  // How many callers are waiting for the running call of `key` (0 when none
  // runs). Lets tests know duplicates have arrived.
  size_t Waiting(const std::string& key) const {
    std::lock_guard l(mu_);
    auto it = calls_.find(key);
    return it == calls_.end() ? 0 : it->second->dups;
  }

  // Blocks until at least `n` callers wait for `key` or `timeout` passes.
  bool AwaitWaiting(const std::string& key, size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock l(mu_);
    return changed_.wait_for(l, timeout, [&] {
      auto it = calls_.find(key);
      return it != calls_.end() && it->second->dups >= n;
    });
  }

 private:
  struct Call {
    std::condition_variable cv;
    bool done = false;
    size_t dups = 0;
    T value{};
    xerrors::Error err;
    std::exception_ptr exception;
  };

  static Outcome Finish(const Call& c) {
    if (c.exception) std::rethrow_exception(c.exception);
    bool shared = c.dups > 0;
    if (c.err) return Outcome{T{}, c.err, shared};
    if (singleflight_internal::IsEmpty(c.value)) return Outcome{T{}, {}, false};
    return Outcome{c.value, {}, shared};
  }

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::unordered_map<std::string, std::shared_ptr<Call>> calls_;
};

}  // namespace xsync
