/*
 * Checks duration formatting and parsing with tables of inputs and expected results. The loops use
 * EXPECT for the values, so one wrong row does not hide the others, and print the input of a row
 * that fails; in the parsing tests an ASSERT guards each access to the result or error.
 */
#include "pkg/xduration/xduration.h"

#include <gtest/gtest.h>

namespace xduration {
namespace {

using namespace std::chrono_literals;

// The rows cover each unit below a second, the carry into minutes and hours, and a negative value.
// 1h + 1ns shows that zeros inside a fraction stay while trailing ones go.
TEST(StdStringTest, Table) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string want;
  } cases[] = {
      {0ns, "0s"},          {1ns, "1ns"},           {1100ns, "1.1\xC2\xB5s"}, {2200us, "2.2ms"},
      {1500ms, "1.5s"},     {125s, "2m5s"},         {30min, "30m0s"},         {49h + 30min, "49h30m0s"},
      {-1500ms, "-1.5s"},   {1h + 1ns, "1h0m0.000000001s"},
  };
  for (const auto& c : cases) EXPECT_EQ(StdString(c.d), c.want) << c.d.count();
}

// Rows on both sides of the day boundary: 23h keeps its hours, 24h drops them for "1d", and 25h
// shows both parts.
TEST(ToStringTest, SplitsDaysOffHours) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string want;
  } cases[] = {
      {49h + 30min, "2d1h30m0s"}, {48h, "2d0m0s"},  {24h + 1s, "1d0m1s"}, {90min, "1h30m0s"},
      {30s, "30s"},               {24h, "1d0m0s"},  {25h, "1d1h0m0s"},    {1500ms, "1.5s"},
      {0s, "0s"},                 {23h, "23h0m0s"}, {720h, "30d0m0s"},
  };
  for (const auto& c : cases) EXPECT_EQ(ToString(c.d), c.want) << c.d.count();
}

// Includes a number with no digit before the dot, both signs and a fraction in the last of several
// units.
TEST(ParseTest, Table) {
  struct Case {
    std::string text;
    std::chrono::nanoseconds want;
  } cases[] = {
      {"0", 0ns},        {"1s", 1s},        {"1m", 1min},        {"1h30m", 90min},  {"1.5h", 90min},
      {"-2m", -2min},    {"+5s", 5s},       {"500ms", 500ms},    {"10us", 10us},    {"10\xC2\xB5s", 10us},
      {"7ns", 7ns},      {".5s", 500ms},    {"1h0m0.5s", 1h + 500ms},
  };
  for (const auto& c : cases) {
    auto got = Parse(c.text);
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().ToString();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

// The texts are compared in full because they tell the causes apart. 9999999999999h is well formed
// but exceeds the int64_t nanosecond range, of about 2.5 million hours.
TEST(ParseTest, Errors) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"", "time: invalid duration \"\""},
      {"1", "time: missing unit in duration \"1\""},
      {"1x", "time: unknown unit \"x\" in duration \"1x\""},
      {"s", "time: invalid duration \"s\""},
      {".s", "time: invalid duration \".s\""},
      {"9999999999999h", "time: invalid duration \"9999999999999h\""},
      {"1s ", "time: unknown unit \"s \" in duration \"1s \""},
  };
  for (const auto& c : cases) {
    auto got = Parse(c.text);
    ASSERT_FALSE(got.ok()) << c.text;
    EXPECT_EQ(got.error().ToString(), c.want);
  }
}

}  // namespace
}  // namespace xduration
