#pragma once
// Cancellable contexts: the stop token of every service and operation.
//
// A Context carries a Done event, the error that ended it, the clock its
// time-outs run on, and typed values (for example the store transaction of the
// current session). Cancelling a context cancels its children, never its
// parent. A service's serve loop ends when its context's Done fires.
//
// Contexts are cheap handles; copies refer to the same context. Thread safety:
// every member may be used from any thread.

#include <functional>
#include <memory>
#include <typeindex>
#include <utility>

#include "pkg/xerrors/error.h"
#include "pkg/xsync/clock.h"
#include "pkg/xsync/waitable.h"

namespace xsync {

// The error of a context that was cancelled / whose deadline passed.
xerrors::Error Canceled();
xerrors::Error DeadlineExceeded();
bool IsCanceled(const xerrors::Error& err);
bool IsDeadlineExceeded(const xerrors::Error& err);

class Context;
using CancelFunc = std::function<void()>;

class Context {
 public:
  // A context that never ends, on the system clock.
  static Context Background();
  // A context that never ends, on `clock` (which must outlive it).
  static Context Background(Clock& clock);

  const Waitable& Done() const;
  bool IsDone() const;
  // No error while live; Canceled() or DeadlineExceeded() (or the cause given
  // to CancelWithCause) once ended.
  xerrors::Error Err() const;
  Clock& clock() const;

  // The nearest value of type T stored with WithValue, or nullptr.
  template <typename T>
  std::shared_ptr<T> Value() const {
    return std::static_pointer_cast<T>(FindValue(std::type_index(typeid(T))));
  }

  // Sleeps for `d` on the context's clock; false when the context ended first.
  bool Sleep(Duration d) const;

  struct State;

 private:
  friend std::pair<Context, CancelFunc> WithCancel(const Context&);
  friend std::pair<Context, std::function<void(xerrors::Error)>> WithCancelCause(const Context&);
  friend std::pair<Context, CancelFunc> WithTimeout(const Context&, Duration);
  template <typename T>
  friend Context WithValue(const Context&, std::shared_ptr<T>);
  static Context WithValueImpl(const Context& parent, std::type_index type, std::shared_ptr<void> value);

  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<void> FindValue(std::type_index type) const;
  std::shared_ptr<State> s_;
};

// A child that ends when cancel() is called or the parent ends.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// Like WithCancel, but cancel(err) records `err` as the context's error.
std::pair<Context, std::function<void(xerrors::Error)>> WithCancelCause(const Context& parent);
// A child that also ends with DeadlineExceeded after `d` on the parent's clock.
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration d);
// A child carrying `value`, found by Value<T>() on it and its descendants.
template <typename T>
Context WithValue(const Context& parent, std::shared_ptr<T> value) {
  return Context::WithValueImpl(parent, std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(value)));
}

}  // namespace xsync
