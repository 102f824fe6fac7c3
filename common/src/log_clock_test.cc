#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/src/clock.h"
#include "common/src/plugin_log.h"

namespace cdn_common {
namespace {

std::vector<std::string>* g_lines = nullptr;

void sink(LogLevel level, const char* tag, const char*, int, const char* func, std::string_view message) {
  g_lines->push_back(std::string(logLevelName(level)) + " " + tag + " " + func + " " + std::string(message));
}

std::string* g_fatal = nullptr;
void fatalHook(const char*, int, const char* func, std::string_view message) {
  *g_fatal = std::string(func) + ": " + std::string(message);
}

TEST(PluginLogTest, SinkGetsFormattedMessages) {
  std::vector<std::string> lines;
  g_lines = &lines;
  setLogSink(&sink);
  CDN_LOG(kWarn, "cdn_common", "value %d of %s", 7, "x");
  logMessage(LogLevel::kDebug, "grellin_plugin", "f.cc", 1, "fn", std::string(600, 'y'));
  setLogSink(nullptr);
  g_lines = nullptr;
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "WARN cdn_common TestBody value 7 of x");
  EXPECT_EQ(lines[1].size(), std::string("DEBUG grellin_plugin fn ").size() + 600);
}

TEST(PluginLogTest, LongFormattedMessagesAreWhole) {
  std::vector<std::string> lines;
  g_lines = &lines;
  setLogSink(&sink);
  const std::string big(2000, 'z');
  CDN_LOG(kError, "t", "%s|", big.c_str());
  setLogSink(nullptr);
  g_lines = nullptr;
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "ERROR t TestBody " + big + "|");
}

TEST(PluginLogTest, FatalHookReceivesTheMessage) {
  std::string fatal;
  g_fatal = &fatal;
  setFatalHook(&fatalHook);
  CDN_FATAL("node file %s broken", "node.json");
  setFatalHook(nullptr);
  g_fatal = nullptr;
  EXPECT_EQ(fatal, "TestBody: node file node.json broken");
}

TEST(ClockTest, FakeClockMovesOnlyWhenTold) {
  FakeClock clock(std::chrono::system_clock::time_point(std::chrono::seconds(1000)));
  const auto t0 = clock.now();
  EXPECT_EQ(clock.now(), t0);
  clock.advance(std::chrono::milliseconds(1500));
  EXPECT_EQ(clock.now() - t0, std::chrono::milliseconds(1500));
  EXPECT_EQ(clock.wallNow(), std::chrono::system_clock::time_point(std::chrono::milliseconds(1001500)));
  const auto s0 = systemClock().now();
  EXPECT_LE(s0, systemClock().now());
}

}  // namespace
}  // namespace cdn_common
