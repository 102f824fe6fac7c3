/*
 * Lets a task sleep until one of several conditions holds. Select puts a Waker on its stack,
 * registers it with each item, waits on the clock and rechecks the items after a wake-up.
 * Event::Set releases both kinds of waiter: threads in Wait through the condition variable, Select
 * calls through the waker list.
 */
#include "pkg/xsync/waitable.h"

#include <algorithm>

#include "pkg/xsync/clock.h"

namespace xsync {

void WakerList::Add(Waker* w) {
  std::lock_guard l(mu_);
  wakers_.push_back(w);
}

void WakerList::Remove(Waker* w) {
  std::lock_guard l(mu_);
  auto it = std::find(wakers_.begin(), wakers_.end(), w);
  if (it != wakers_.end()) wakers_.erase(it);
}

void WakerList::NotifyAll() {
  // Holding mu_ while notifying makes Remove wait, so a Waker on Select's stack cannot vanish
  // during Notify.
  std::lock_guard l(mu_);
  for (Waker* w : wakers_) w->Notify();
}

int Select(Clock& clock, std::initializer_list<const Waitable*> items, std::optional<TimePoint> deadline) {
  auto first_ready = [&]() -> int {
    int i = 0;
    for (const Waitable* it : items) {
      if (it && it->Ready()) return i;
      ++i;
    }
    return -1;
  };
  if (int i = first_ready(); i >= 0) return i;
  if (deadline && clock.Now() >= *deadline) return -1;

  Waker w;
  for (const Waitable* it : items)
    if (it) it->AddWaker(&w);
  int result = -1;
  for (;;) {
    // Re-check after registering: a change between the first check and the
    // registration has set the waker or is visible here.
    if ((result = first_ready()) >= 0) break;
    if (!clock.Wait(w, deadline)) {
      // An item that became ready right at the deadline still wins over -1.
      result = first_ready();
      break;
    }
  }
  for (const Waitable* it : items)
    if (it) it->RemoveWaker(&w);
  return result;
}

bool Event::Set() {
  {
    std::lock_guard l(mu_);
    if (set_) return false;
    set_ = true;
    cv_.notify_all();
  }
  wakers_.NotifyAll();
  return true;
}

bool Event::IsSet() const {
  std::lock_guard l(mu_);
  return set_;
}

void Event::Wait() const {
  std::unique_lock l(mu_);
  cv_.wait(l, [&] { return set_; });
}

}  // namespace xsync
