/*
 * Checks the logging path from macro to sink, the fake clock, and the thinning of repeated log
 * lines. The plain log tests install a function as sink or fatal hook, which writes to a test's
 * local variable through a global pointer. LogThinner is first tested directly with chosen times.
 * The ThinnedLogTest fixture then drives the real macros with a fake time source and reads the
 * captured lines. Sinks, hooks and the thinning clock are process-wide, so tests that replace them
 * must put them back.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/src/clock.h"
#include "common/src/log_thinner.h"
#include "common/src/log_thinner_testing.h"
#include "common/src/plugin_log.h"

namespace cdn_common {
namespace {

// Sink and hook are plain functions that cannot capture anything, so they reach the running test's
// locals through globals. Set the pointer before installing the function and clear it after
// removing the function, or a message in between would go through a null pointer.
std::vector<std::string>* g_lines = nullptr;

// Appends without a lock, so the tests using it log from one thread.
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
  // logMessage takes finished text, with no format to expand. 600 characters show that a long
  // message arrives uncut.
  logMessage(LogLevel::kDebug, "grellin_plugin", "f.cc", 1, "fn", std::string(600, 'y'));
  setLogSink(nullptr);
  g_lines = nullptr;
  ASSERT_EQ(lines.size(), 2u);
  // CDN_LOG reports the enclosing function, which inside a TEST is gtest's TestBody.
  EXPECT_EQ(lines[0], "WARN cdn_common TestBody value 7 of x");
  EXPECT_EQ(lines[1].size(), std::string("DEBUG grellin_plugin fn ").size() + 600);
}

TEST(PluginLogTest, LongFormattedMessagesAreWhole) {
  std::vector<std::string> lines;
  g_lines = &lines;
  setLogSink(&sink);
  const std::string big(2000, 'z');
  // The closing bar is the 2001st character of the message, so a cut anywhere in the formatted
  // text would show.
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
  // Control comes back here once the hook returns, which lets the test go on to check the message.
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
  // advance() moves both clocks together: 1000 s plus 1500 ms is 1001500 ms of wall time.
  EXPECT_EQ(clock.wallNow(), std::chrono::system_clock::time_point(std::chrono::milliseconds(1001500)));
  const auto s0 = systemClock().now();
  EXPECT_LE(s0, systemClock().now());
}

TEST(LogThinnerTest, OneLinePerPeriodWithTheNumberHeldBack) {
  // Occurrences at these offsets (ms) from the first, with a 10 s period:
  // logged or not, and how many the logged one reports as held back.
  struct Case {
    int64_t at_ms;
    bool logged;
    uint64_t held_back;
  };
  // The first call is logged although nothing came before it. Those at 1 and 9999 are held, so
  // 10000 reports 2. Periods run from the last logged line, not on a fixed grid: after 25000 the
  // next line is due at 35000, and exactly one period is enough.
  const Case cases[] = {
      {0, true, 0},     {1, false, 0},     {9999, false, 0},   {10000, true, 2},
      {10001, false, 0}, {25000, true, 1},  {35000, true, 0},
  };
  FakeClock clock;
  const auto start = clock.now();
  LogThinner thinner(std::chrono::seconds(10));
  for (const Case& c : cases) {
    // 99 is a value no case reports, so it shows whether admit() wrote to the output.
    uint64_t held_back = 99;
    EXPECT_EQ(thinner.admit(start + std::chrono::milliseconds(c.at_ms), &held_back), c.logged) << c.at_ms;
    EXPECT_EQ(held_back, c.logged ? c.held_back : 99u) << c.at_ms;  // untouched when not logged
  }
}

TEST(LogThinnerTest, ManyThreadsLogOncePerPeriodAndLoseNoCount) {
  LogThinner thinner(std::chrono::hours(1));
  // All threads pass the same instant. Whoever comes after the winner sees zero time elapsed, and
  // whoever races with it fails the exchange, so one call logs.
  const auto now = systemClock().now();
  std::atomic<int> logged{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        uint64_t held_back = 0;
        if (thinner.admit(now, &held_back)) logged.fetch_add(1);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(logged.load(), 1);
  uint64_t held_back = 0;
  ASSERT_TRUE(thinner.admit(now + std::chrono::hours(1), &held_back));
  EXPECT_EQ(held_back, 3999u);
}

// Thinned lines on a fake clock, captured with their level and function.
class ThinnedLogTest : public ::testing::Test {
 protected:
  using Line = CapturedLog::Line;

  // Each test starts with a line of every statement just written, so
  // nothing is held back from an earlier test.
  ThinnedLogTest() {
    refuse(0);
    other();
    named();
    // The thinners are static and outlive each test. Moving on a period lets the first call of
    // each statement in the test body be written.
    time_.nextPeriod();
    log_.clear();
    // The refuse(0) above may have evaluated its argument, which must not count for the test.
    evaluated_ = 0;
  }

  // One statement, as a request path writes it; `evaluated` counts the
  // evaluations of its argument.
  void refuse(int client) {
    // The macro puts one static thinner here, shared by all calls of refuse(). Since url() stands
    // among the macro's arguments, it runs only after admit() has said yes.
    CDN_LOG_THINNED(kWarn, "tavrel_plugin", "本次请求被防盗链机制拦截，URL：%s", url(client).c_str());
  }
  void other() { CDN_LOG_THINNED(kNote, "grellin_plugin", "[%s]HTTP请求被WAF托管规则阻止", "a.example"); }
  // The line reports "httpVersion" as its function in place of "named".
  void named() { CDN_LOG_THINNED_AS("httpVersion", kNote, "grellin_plugin", "HTTP版本: %d", 3); }
  std::string url(int client) {
    ++evaluated_;
    return "http://a.example/?q=" + std::to_string(client);
  }

  CapturedLog log_;
  ThinnedLogFakeTime time_;
  int evaluated_ = 0;
};

TEST_F(ThinnedLogTest, OneLinePerPeriodThenTheNumberHeldBackWithLevelAndTextKept) {
  // Client 0 is written and the other 999 are held. Client 1000, at 9999 ms, makes 1000. One
  // millisecond later client 1001 is written, followed by the NOTE with that number, and 1002
  // begins the next count.
  for (int i = 0; i < 1000; ++i) refuse(i);
  time_.advance(std::chrono::milliseconds(9999));
  refuse(1000);
  ASSERT_EQ(log_.lines().size(), 1u);
  EXPECT_EQ(log_.lines()[0], (Line{LogLevel::kWarn, "tavrel_plugin", "refuse", "本次请求被防盗链机制拦截，URL：http://a.example/?q=0"}));
  time_.advance(std::chrono::milliseconds(1));
  refuse(1001);
  refuse(1002);
  ASSERT_EQ(log_.lines().size(), 3u);
  // The follow-up is a NOTE although the thinned line is a WARN. It quotes the format with its %s
  // unexpanded, so it carries no client's URL.
  EXPECT_EQ(log_.lines()[1], (Line{LogLevel::kWarn, "tavrel_plugin", "refuse", "本次请求被防盗链机制拦截，URL：http://a.example/?q=1001"}));
  EXPECT_EQ(log_.lines()[2], (Line{LogLevel::kNote, "tavrel_plugin", "refuse",
                             "此前另有1000条“本次请求被防盗链机制拦截，URL：%s”日志未写出（日志已限频）"}));
  // The arguments of a line held back are never evaluated.
  EXPECT_EQ(evaluated_, 2);
  time_.advance(std::chrono::seconds(10));
  refuse(1003);
  // After a period without any held back: the line alone.
  time_.advance(std::chrono::seconds(10));
  refuse(1004);
  // The six are clients 0, 1001, a NOTE, 1003, a NOTE and 1004.
  ASSERT_EQ(log_.lines().size(), 6u);
  EXPECT_EQ(log_.lines()[3].message, "本次请求被防盗链机制拦截，URL：http://a.example/?q=1003");
  EXPECT_EQ(log_.lines()[4].message, "此前另有1条“本次请求被防盗链机制拦截，URL：%s”日志未写出（日志已限频）");
  EXPECT_EQ(log_.lines()[5].message, "本次请求被防盗链机制拦截，URL：http://a.example/?q=1004");
}

TEST_F(ThinnedLogTest, EachStatementIsThinnedApart) {
  for (int i = 0; i < 3; ++i) {
    refuse(i);
    other();
    named();
  }
  // Nine calls give three lines, each from the first round, since a thinner belongs to a statement
  // and not to a tag or level.
  ASSERT_EQ(log_.lines().size(), 3u);
  EXPECT_EQ(log_.lines()[0].message, "本次请求被防盗链机制拦截，URL：http://a.example/?q=0");
  EXPECT_EQ(log_.lines()[1], (Line{LogLevel::kNote, "grellin_plugin", "other", "[a.example]HTTP请求被WAF托管规则阻止"}));
  EXPECT_EQ(log_.lines()[2], (Line{LogLevel::kNote, "grellin_plugin", "httpVersion", "HTTP版本: 3"}));
}

TEST_F(ThinnedLogTest, ManyThreadsWriteOneLineAndLoseNoCount) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Uses other(), whose argument is a constant; refuse() would change the plain int evaluated_
    // from several threads.
    threads.emplace_back([this] {
      for (int i = 0; i < 500; ++i) other();
    });
  }
  for (auto& thread : threads) thread.join();
  ASSERT_EQ(log_.lines().size(), 1u);
  time_.advance(kThinnedLogPeriod);
  other();
  ASSERT_EQ(log_.lines().size(), 3u);
  EXPECT_EQ(log_.lines()[2].message, "此前另有1999条“[%s]HTTP请求被WAF托管规则阻止”日志未写出（日志已限频）");
}

TEST(ThinnedLogClockTest, SystemClockUnlessOneIsSet) {
  EXPECT_EQ(&thinnedLogClock(), &systemClock());
  FakeClock fake;
  setThinnedLogClock(&fake);
  EXPECT_EQ(&thinnedLogClock(), &fake);
  // `fake` is a local, so the global pointer must be reset before it goes out of scope.
  setThinnedLogClock(nullptr);
  EXPECT_EQ(&thinnedLogClock(), &systemClock());
}

}  // namespace
}  // namespace cdn_common
