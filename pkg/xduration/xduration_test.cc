#include "pkg/xduration/xduration.h"

#include <gtest/gtest.h>

namespace xduration {
namespace {

using namespace std::chrono_literals;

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

}  // namespace
}  // namespace xduration
