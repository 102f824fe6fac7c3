/*
 * Compares the stamp by shape rather than by value, because the time is taken from the running
 * clock.
 */
#include "pkg/stdlog/stdlog.h"

#include <gtest/gtest.h>

#include <cctype>

namespace stdlog {
namespace {

// "2006/01/02 15:04:05 " in front and exactly one newline at the end.
TEST(StdLogTest, LinesCarryTheLocalDateAndTimeAndOneNewline) {
  // A 'd' stands for a digit; other characters must match exactly.
  const std::string shape = "dddd/dd/dd dd:dd:dd ";
  for (const std::string text : {"Info: rabbitmq reconnect success", "already ends\n", ""}) {
    const std::string line = Line(std::chrono::system_clock::now(), text);
    // The empty text is tested first, since back() needs a character.
    const std::string want = text.empty() || text.back() != '\n' ? text + "\n" : text;
    ASSERT_EQ(line.size(), shape.size() + want.size()) << line;
    for (size_t i = 0; i < shape.size(); ++i) {
      if (shape[i] == 'd') {
        // The cast keeps negative char values out of isdigit, which is undefined for them.
        EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(line[i]))) << line;
      } else {
        EXPECT_EQ(line[i], shape[i]) << line;
      }
    }
    EXPECT_EQ(line.substr(shape.size()), want);
  }
}

}  // namespace
}  // namespace stdlog
