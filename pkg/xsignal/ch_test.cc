#include "pkg/xsignal/ch.h"

#include <gtest/gtest.h>

#include "pkg/xsync/clock.h"

namespace xsignal {
namespace {

TEST(ChTest, SignalsMergeIntoOneSlot) {
  Ch ch(1);
  ch.Signal();
  ch.Signal();
  ch.Signal();
  ch.Wait();  // returns at once
  EXPECT_FALSE(ch.IsReady()) << "three signals left exactly one";
}

TEST(ChTest, IsReadyConsumes) {
  Ch ch;
  ch.Signal();
  EXPECT_TRUE(ch.IsReady());
  EXPECT_FALSE(ch.IsReady());
}

TEST(ChTest, RawChanIsSelectable) {
  Ch ch;
  xsync::FakeClock clock;
  EXPECT_EQ(xsync::Select(clock, {&ch.RawChan()}, clock.Now()), -1);
  ch.Signal();
  EXPECT_EQ(xsync::Select(clock, {&ch.RawChan()}), 0);
  EXPECT_TRUE(ch.IsReady());
}

}  // namespace
}  // namespace xsignal
