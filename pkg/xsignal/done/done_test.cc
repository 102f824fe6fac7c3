#include "pkg/xsignal/done/done.h"

#include <gtest/gtest.h>

namespace done {
namespace {

TEST(DoneTest, CloseTwiceIsHarmless) {
  auto d = New();
  EXPECT_FALSE(d->IsDone());
  EXPECT_FALSE(d->Close());
  EXPECT_FALSE(d->Close());
  EXPECT_TRUE(d->IsDone());
  EXPECT_TRUE(d->Wait().Ready());
}

TEST(DoneTest, WaitWithEndedContextReturnsItsErrorEvenWhenClosed) {
  auto d = New();
  d->Close();
  auto [ctx, cancel] = xsync::WithCancel(xsync::Context::Background());
  EXPECT_FALSE(d->WaitWithContext(ctx));
  cancel();
  EXPECT_TRUE(xsync::IsCanceled(d->WaitWithContext(ctx)));
}

}  // namespace
}  // namespace done
