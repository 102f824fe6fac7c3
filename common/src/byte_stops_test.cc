#include "common/src/byte_stops.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace cdn_common {
namespace {

// Every length around the chunk size (whole chunks, a part chunk after
// them, texts shorter than one), stops at each place: the positions come
// once each, in order, as a plain scan finds them, and a true answer stops
// the walk at once.
template <size_t N>
void visitsEveryStopOnceInOrder(const std::array<char, N>& stops) {
  for (size_t length = 0; length <= 50; ++length) {
    for (size_t period = 1; period <= 17; ++period) {
      std::string text(length, 'a');
      std::vector<size_t> expected;
      for (size_t i = period - 1; i < length; i += period) {
        text[i] = i % 2 == 0 ? '.' : '%';
        expected.push_back(i);
      }
      std::vector<size_t> seen;
      EXPECT_FALSE(anyAtStops(text, stops, [&](size_t i) {
        seen.push_back(i);
        return false;
      }));
      EXPECT_EQ(seen, expected) << "length " << length << ", period " << period;
      if (expected.size() < 2) continue;
      seen.clear();
      EXPECT_TRUE(anyAtStops(text, stops, [&](size_t i) {
        seen.push_back(i);
        return i == expected[1];
      }));
      EXPECT_EQ(seen, std::vector<size_t>(expected.begin(), expected.begin() + 2));
    }
  }
}

TEST(ByteStopsTest, VisitsEveryStopOnceInOrder) {
  visitsEveryStopOnceInOrder(std::array<char, 2>{'.', '%'});
  visitsEveryStopOnceInOrder(std::array<char, 4>{'%', '.', '.', '%'});  // a stop given twice
}

}  // namespace
}  // namespace cdn_common
