/*
 * Drives MissCounter with made-up time points instead of a real clock, so expiry and eviction are
 * exact and need no waiting. The start-up test makes the allocation in makeMissCounter() fail
 * through a replaced operator new and a flag.
 */
#include "plugins/sarvick/miss_counter.h"

#include <atomic>
#include <new>

#include <gtest/gtest.h>

#include "common/src/traffic/capture_fakes_testing.h"
#include "plugins/sarvick/host_files.h"

namespace {
// While set, every allocation that may fail without throwing fails.
std::atomic<bool> g_refuse_nothrow_new{false};
}  // namespace

// Replaces the non-throwing operator new for the whole test program, so it must stand outside any
// namespace. It passes on to the throwing form, whose memory ordinary delete can release, and
// turns its exception into null because a throw out of a noexcept function ends the program.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  if (g_refuse_nothrow_new.load()) return nullptr;
  try {
    return ::operator new(size);
  } catch (...) {
    return nullptr;
  }
}

namespace sarvick {
namespace {

using std::chrono::seconds;

TEST(MissCounter, CountsUntilAHitRemoves) {
  MissCounter counter(10, seconds(60));
  const auto t0 = MissCounter::Clock::time_point{};
  EXPECT_EQ(counter.addMiss("u", t0), 1u);
  EXPECT_EQ(counter.addMiss("u", t0 + seconds(1)), 2u);
  EXPECT_EQ(counter.addMiss("u", t0 + seconds(2)), 3u);
  counter.remove("u");
  EXPECT_EQ(counter.addMiss("u", t0 + seconds(3)), 1u);
}

TEST(MissCounter, EntriesExpireAfterTheirLastMiss) {
  MissCounter counter(10, seconds(60));
  const auto t0 = MissCounter::Clock::time_point{};
  counter.addMiss("u", t0);
  EXPECT_EQ(counter.addMiss("u", t0 + seconds(59)), 2u);  // refreshed
  // Each miss restarts the 60 seconds: 118 - 59 = 59 is still alive, while 178 - 118 = 60 below is
  // expired.
  EXPECT_EQ(counter.addMiss("u", t0 + seconds(118)), 3u);
  EXPECT_EQ(counter.addMiss("u", t0 + seconds(178)), 1u);  // expired
  counter.addMiss("v", t0 + seconds(179));
  // At 400 both "u" (last missed at 178) and "v" (179) are over age, so only "w" remains.
  counter.addMiss("w", t0 + seconds(400));
  EXPECT_EQ(counter.size(), 1u);
}

TEST(MissCounter, CapacityEvictsTheOldestFirst) {
  MissCounter counter(3, seconds(3600));
  const auto t0 = MissCounter::Clock::time_point{};
  counter.addMiss("a", t0);
  counter.addMiss("b", t0 + seconds(1));
  counter.addMiss("c", t0 + seconds(2));
  counter.addMiss("a", t0 + seconds(3));  // a is now the newest
  counter.addMiss("d", t0 + seconds(4));  // evicts b
  EXPECT_EQ(counter.size(), 3u);
  EXPECT_EQ(counter.addMiss("a", t0 + seconds(5)), 3u);
  // The order before this miss is c, d, a, so "c" goes. "d" then moves to the back, and the new
  // "c" pushes out "a".
  EXPECT_EQ(counter.addMiss("b", t0 + seconds(6)), 1u);  // was evicted; evicts c
  EXPECT_EQ(counter.addMiss("d", t0 + seconds(7)), 2u);
  EXPECT_EQ(counter.addMiss("c", t0 + seconds(8)), 1u);
  EXPECT_EQ(counter.size(), 3u);
}

TEST(MissCounter, MadeAtStartUpOrReportedWhenMemoryIsShort) {
  cdn_traffic::fakes::LogRecorder log;
  const auto made = makeMissCounter(10, seconds(60));
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->addMiss("u", MissCounter::Clock::time_point{}), 1u);

  // The flag is up only around the one call, so other code that uses this form of new is not
  // affected.
  g_refuse_nothrow_new = true;
  const auto refused = makeMissCounter(10, seconds(60));
  g_refuse_nothrow_new = false;
  EXPECT_EQ(refused, nullptr);
  EXPECT_EQ(log.count(cdn_common::LogLevel::kError, kTag, "初始化g_client_request_count时内存不够!"), 1u);
}

}  // namespace
}  // namespace sarvick
