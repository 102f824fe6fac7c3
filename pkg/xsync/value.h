#pragma once
// A typed atomic value: an address, a token, a time-out or a list that one
// task replaces while others read it.
//
// The value is kept as an immutable snapshot behind an atomic shared pointer:
// readers copy out the snapshot they loaded, writers swap in a new one, and
// CompareAndSwap compares values (T's operator==), not snapshots.
// Load and Swap before the first Store see T's empty value.
//
// Thread safety: every member may be called from any thread.

#include <atomic>
#include <memory>
#include <utility>

namespace xsync {

template <typename T>
class Value {
 public:
  void Store(T v) { p_.store(std::make_shared<const T>(std::move(v))); }

  T Load() const { return LoadOrZero(); }

  // The stored value, or T's empty value when nothing was stored yet.
  T LoadOrZero() const {
    auto p = p_.load();
    return p ? *p : T{};
  }

  // Stores `v` and returns the previous value.
  T Swap(T v) {
    auto old = p_.exchange(std::make_shared<const T>(std::move(v)));
    return old ? *old : T{};
  }

  // Replaces the value with `desired` only when it currently equals `old`
  // (nothing stored counts as T's empty value only when `old` is empty too).
  bool CompareAndSwap(const T& old, T desired) {
    auto next = std::make_shared<const T>(std::move(desired));
    auto cur = p_.load();
    for (;;) {
      if (!cur) {
        if (!(old == T{})) return false;
      } else if (!(*cur == old)) {
        return false;
      }
      if (p_.compare_exchange_weak(cur, next)) return true;
      // `cur` now holds the newer snapshot; compare again.
    }
  }

 private:
  std::atomic<std::shared_ptr<const T>> p_;
};

}  // namespace xsync
