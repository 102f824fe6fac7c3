/*
 * Runs cron expressions through Parse and compares the activations with literal local times, then
 * checks the error text of expressions that must be refused. Local turns each returned time into
 * text, so a failed case shows readable dates. The valid cases walk forward from kBase: each Next
 * result becomes the argument of the following call. kBase is 22:13:20 UTC on the 14th, so the
 * expected texts hold only where local time is eight hours ahead of UTC.
 */
#include "infrastructure/cron/schedule.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "tests/support/local_zone.h"

namespace cron {
namespace {

// Wednesday 2023-11-15 06:13:20.250 local.
const xsync::WallTime kBase = xsync::WallTime(std::chrono::seconds(1700000000)) + std::chrono::milliseconds(250);

// A default-constructed WallTime stands for no further activation and prints as "never". A
// leftover fraction is printed too, so a Next that kept the 250 ms of kBase would give
// "06:13:21.250" and fail against "06:13:21".
std::string Local(xsync::WallTime t) {
  if (t == xsync::WallTime{}) return "never";
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - secs).count();
  time_t tt = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  std::string out = buf;
  if (ms) out += "." + std::to_string(ms);
  return out;
}

// In the table, "0 5/20 * * * ?" means minutes 5, 25 and 45, so from 06:13 the activations are
// 06:25, 06:45 and 07:05. An @every delay counts from the whole second: 06:13:20.250 plus one
// minute gives 06:14:20, and 500ms acts as one second.
TEST(ScheduleTest, NextActivations) {
  struct Case {
    std::string expr;
    std::vector<std::string> want;  // successive activations after kBase
  } cases[] = {
      {"* * * * * ?", {"2023-11-15 06:13:21", "2023-11-15 06:13:22"}},
      {"*/15 * * * * ?", {"2023-11-15 06:13:30", "2023-11-15 06:13:45", "2023-11-15 06:14:00"}},
      {"0 30 4 * * ?", {"2023-11-16 04:30:00", "2023-11-17 04:30:00"}},
      {"0 0 0 * * ?", {"2023-11-16 00:00:00", "2023-11-17 00:00:00"}},
      {"@every 1s", {"2023-11-15 06:13:21", "2023-11-15 06:13:22"}},
      {"@every 1m", {"2023-11-15 06:14:20", "2023-11-15 06:15:20"}},
      {"@every 500ms", {"2023-11-15 06:13:21", "2023-11-15 06:13:22"}},
      {"@every 1m30s", {"2023-11-15 06:14:50"}},
      {"0 0 12 1 * *", {"2023-12-01 12:00:00", "2024-01-01 12:00:00"}},
      {"0 0 0 29 2 ?", {"2024-02-29 00:00:00", "2028-02-29 00:00:00"}},
      {"0 0 0 30 2 ?", {"never"}},
      {"0 0 9 ? * MON-FRI",
       {"2023-11-15 09:00:00", "2023-11-16 09:00:00", "2023-11-17 09:00:00", "2023-11-20 09:00:00"}},
      // Both day fields restricted: either matches (Fridays and the 13th).
      {"0 0 0 13 * 5",
       {"2023-11-17 00:00:00", "2023-11-24 00:00:00", "2023-12-01 00:00:00", "2023-12-08 00:00:00",
        "2023-12-13 00:00:00", "2023-12-15 00:00:00"}},
      {"0 5/20 * * * ?", {"2023-11-15 06:25:00", "2023-11-15 06:45:00", "2023-11-15 07:05:00"}},
      {"30 59 23 31 12 ?", {"2023-12-31 23:59:30", "2024-12-31 23:59:30"}},
      {"0 0 0 1 jan,Jul ?", {"2024-01-01 00:00:00", "2024-07-01 00:00:00", "2025-01-01 00:00:00"}},
      {"10,20 13 6 * * ?", {"2023-11-16 06:13:10", "2023-11-16 06:13:20"}},  // :20 is already past
      {"@daily", {"2023-11-16 00:00:00"}},
      {"@midnight", {"2023-11-16 00:00:00"}},
      {"@hourly", {"2023-11-15 07:00:00", "2023-11-15 08:00:00"}},
      {"@weekly", {"2023-11-19 00:00:00", "2023-11-26 00:00:00"}},
      {"@monthly", {"2023-12-01 00:00:00"}},
      {"@yearly", {"2024-01-01 00:00:00"}},
      {"  0   0  0 *  * ?  ", {"2023-11-16 00:00:00"}},
  };
  for (const auto& c : cases) {
    auto s = Parse(c.expr);
    ASSERT_TRUE(s.ok()) << c.expr << ": " << s.error().ToString();
    std::vector<std::string> got;
    xsync::WallTime t = kBase;
    for (size_t i = 0; i < c.want.size(); ++i) {
      t = (*s)->Next(t);
      got.push_back(Local(t));
      // The zero time is an end marker, not a start for another search. Stopping here leaves
      // "never" as the last entry of got, so a schedule that ends too early fails the comparison
      // below.
      if (t == xsync::WallTime{}) break;
    }
    EXPECT_EQ(got, c.want) << c.expr;
  }
}

// Next must not return its own argument, or a caller that loops on it would make no progress.
// kBase has a fraction, so this boundary needs a whole-second start: 1700000000 must give
// 1700000001.
TEST(ScheduleTest, NextIsStrictlyLaterAtWholeSeconds) {
  auto s = Parse("* * * * * ?");
  ASSERT_TRUE(s.ok());
  auto exact = xsync::WallTime(std::chrono::seconds(1700000000));
  EXPECT_EQ((*s)->Next(exact), exact + std::chrono::seconds(1));
}

TEST(ScheduleTest, Rejections) {
  struct Case {
    std::string expr;
    std::string want;
  } cases[] = {
      {"", "empty expression"},
      {"* * * * *", "expected exactly 6 fields, found 5: [* * * * *]"},
      {"* * * * * * *", "expected exactly 6 fields, found 7: [* * * * * * *]"},
      {"61 * * * * ?", "end of range (61) above maximum (59): 61"},
      {"* * * 0 * ?", "beginning of range (0) below minimum (1): 0"},
      {"* * * * 13 ?", "end of range (13) above maximum (12): 13"},
      {"* * * * * 7", "end of range (7) above maximum (6): 7"},
      {"a * * * * ?", "failed to parse int from a"},
      {"*/0 * * * * ?", "step of range should be a positive number: */0"},
      {"5-1 * * * * ?", "beginning of range (5) beyond end of range (1): 5-1"},
      {"1-2-3 * * * * ?", "too many hyphens: 1-2-3"},
      {"*/2/3 * * * * ?", "too many slashes: */2/3"},
      {"* * ? * * *", "\"?\" is only allowed in a day field: ?"},
      {"* * * * FOO ?", "failed to parse int from FOO"},
      {"@bogus", "unrecognized descriptor: @bogus"},
      {"@every", "unrecognized descriptor: @every"},
      {"@every 1x", "failed to parse duration @every 1x: time: unknown unit \"x\" in duration \"1x\""},
  };
  for (const auto& c : cases) {
    auto s = Parse(c.expr);
    ASSERT_FALSE(s.ok()) << c.expr;
    // The full text is compared, so the wording of these errors, with the offending part after the
    // colon, cannot change without changing the table.
    EXPECT_EQ(s.error().ToString(), c.want) << c.expr;
  }
}

}  // namespace
}  // namespace cron
