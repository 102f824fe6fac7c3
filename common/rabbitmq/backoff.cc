/*
 * Computes a jittered, growing interval and waits it out from the last tick taken, so time the
 * caller spends working counts towards it.
 */
#include "common/rabbitmq/backoff.h"

#include <mutex>
#include <random>

namespace rabbitmq {
namespace {

double ProcessRandom() {
  static std::mutex mu;
  static std::mt19937_64 gen{std::random_device{}()};
  // The generator is shared by all back-offs in the process, which may run on different threads.
  std::lock_guard l(mu);
  return std::uniform_real_distribution<double>(0.0, 1.0)(gen);
}

}  // namespace

ForeverBackoff::ForeverBackoff(xsync::Clock& clock, RandomFunc random)
    : clock_(clock), random_(random ? std::move(random) : RandomFunc(ProcessRandom)) {}

xsync::Duration ForeverBackoff::NextInterval() {
  const double nominal = static_cast<double>(current_.count());
  const double delta = kRandomizationFactor * nominal;
  const double low = nominal - delta;
  const double high = nominal + delta;
  double r = random_();
  if (r < 0) r = 0;
  if (r > 1) r = 1;
  const auto drawn = xsync::Duration(static_cast<int64_t>(low + r * (high - low)));

  const double max = static_cast<double>(kMaxInterval.count());
  // Compared before multiplying, so the cap is never passed: 5766 ms grows to 8649 ms, which is
  // above 10000 / 1.5 and therefore becomes 10000 ms.
  if (nominal >= max / kMultiplier) {
    current_ = kMaxInterval;
  } else {
    current_ = xsync::Duration(static_cast<int64_t>(nominal * kMultiplier));
  }
  return drawn;
}

bool ForeverBackoff::Wait(std::initializer_list<const xsync::Waitable*> cancel) {
  if (!last_tick_) {
    for (const auto* w : cancel) {
      if (w != nullptr && w->Ready()) return false;
    }
    last_tick_ = clock_.Now();
    return true;
  }
  // The schedule moves on here even if the wait is then cancelled; only `last_tick_` stays as it
  // was.
  const xsync::TimePoint deadline = *last_tick_ + NextInterval();
  if (xsync::Select(clock_, cancel, deadline) != -1) return false;
  last_tick_ = clock_.Now();
  return true;
}

void ForeverBackoff::Reset() {
  current_ = kInitialInterval;
  last_tick_.reset();
}

}  // namespace rabbitmq
