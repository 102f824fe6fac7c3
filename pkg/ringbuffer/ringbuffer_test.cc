/*
 * Checks both rings through their public calls: the refusing one step by step until it wraps, the
 * overwriting one by how many items survive. Contents are compared through Arrays, which copies
 * without consuming, so a check leaves the ring as it was. The last test runs writers and readers
 * together and relies on joining them before the final look.
 */
#include "pkg/ringbuffer/ringbuffer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace ringbuffer {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Both ends are included: Range(2, 4) gives "2", "3", "4".
std::vector<std::string> Range(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i <= to; ++i) out.push_back(std::to_string(i));
  return out;
}

TEST(RingBufferTest, FillDrainAndWrap) {
  RingBuffer<std::string> rb(3);
  EXPECT_THAT(rb.Arrays(), IsEmpty());
  auto empty = rb.ReadOne();
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().ToString(), "ringbuffer is empty");
  EXPECT_FALSE(rb.WriteOne("a"));
  EXPECT_FALSE(rb.WriteOne("b"));
  EXPECT_FALSE(rb.IsFull());
  EXPECT_FALSE(rb.WriteOne("c"));
  EXPECT_TRUE(rb.IsFull());
  auto err = rb.WriteOne("d");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.ToString(), "ringbuffer is full");
  EXPECT_THAT(rb.Arrays(), ElementsAre("a", "b", "c"));
  EXPECT_EQ(*rb.ReadOne(), "a");
  EXPECT_FALSE(rb.IsFull());
  // Reading "a" moved r_ to 1 and freed slot 0, where w_ stands. "d" goes there, w_ meets r_ at 1
  // and the ring is full again, read as slots 1, 2, 0.
  EXPECT_FALSE(rb.WriteOne("d"));  // wraps
  EXPECT_THAT(rb.Arrays(), ElementsAre("b", "c", "d"));
  EXPECT_EQ(*rb.ReadOne(), "b");
  EXPECT_EQ(*rb.ReadOne(), "c");
  EXPECT_EQ(*rb.ReadOne(), "d");
  EXPECT_FALSE(rb.ReadOne().ok());
  EXPECT_THAT(rb.Arrays(), IsEmpty());
}

TEST(RingBufferTest, ZeroCapacityHoldsNothing) {
  RingBuffer<int> rb(0);
  EXPECT_TRUE(rb.IsFull());
  // A true Error means the write was refused; the size check comes before any modulo by the zero
  // capacity.
  EXPECT_TRUE(rb.WriteOne(1));
  EXPECT_FALSE(rb.ReadOne().ok());
  EXPECT_THAT(rb.Arrays(), IsEmpty());
  RingBuffer2<int> rb2(0);
  rb2.WriteOne(1);
  EXPECT_THAT(rb2.Arrays(), IsEmpty());
}

TEST(RingBuffer2Test, KeepsTheLastItems) {
  // With capacity 10, 25 writes push out the first 15 and leave 16 to 25.
  struct Case {
    int writes;
    std::vector<std::string> want;
  } cases[] = {
      {0, {}}, {3, Range(1, 3)}, {10, Range(1, 10)}, {11, Range(2, 11)}, {12, Range(3, 12)}, {25, Range(16, 25)},
  };
  for (const auto& c : cases) {
    RingBuffer2<std::string> rb(10);
    for (int i = 1; i <= c.writes; ++i) rb.WriteOne(std::to_string(i));
    EXPECT_EQ(rb.Arrays(), c.want) << c.writes;
  }
}

TEST(RingBuffer2Test, ConcurrentWritersNeverLoseTheRing) {
  RingBuffer2<int> rb(10);
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&rb, t] {
      for (int i = 0; i < 1000; ++i) {
        // The value carries its writer: 2999 / 1000 gives back writer 2.
        rb.WriteOne(t * 1000 + i);
        (void)rb.Arrays();
      }
    });
  }
  for (auto& t : ts) t.join();
  auto items = rb.Arrays();
  ASSERT_EQ(items.size(), 10u);
  // Each writer's items stay in its own order.
  for (int t = 0; t < 4; ++t) {
    // Below the smallest value, 0, so the first item of a writer passes.
    int last = -1;
    for (int v : items) {
      if (v / 1000 != t) continue;
      EXPECT_GT(v, last);
      last = v;
    }
  }
}

}  // namespace
}  // namespace ringbuffer
