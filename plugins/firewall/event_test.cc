/*
 * Checks the text line an Event turns into and how FirewallLog carries such lines through a named
 * pipe. The format tests call toString() directly and compare whole lines or count fields. The log
 * tests queue events with addEvent() on a pipe inside a temporary directory; two of them attach a
 * FifoReader and judge what comes out of the pipe, while the queue-limit test attaches none.
 */
#include "plugins/firewall/event.h"

#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/proxy_harness.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace firewall {
namespace {

using namespace std::chrono_literals;

// Fields that are not listed stay empty and print as "-", so a case names only what it is about.
Event eventWith(std::initializer_list<std::pair<size_t, std::string>> fields) {
  Event event;
  for (const auto& [index, text] : fields) event[index] = text;
  return event;
}

// The range is half open: dashes(13, 16) gives three "- ". Each dash brings its own blank, which
// matches the blank a line has after its last field too.
std::string dashes(size_t from, size_t to) {
  std::string text;
  for (size_t i = from; i < to; ++i) text += "- ";
  return text;
}

TEST(EventTest, ToStringWritesSixteenBlankSeparatedFields) {
  struct Case {
    const char* name;
    Event event;
    std::string line;
  };
  // Each blank inside a field becomes one "-split--" and runs are not merged, so "a b  c" gets one
  // marker after a and two after b. The marker case shows that text already holding the marker is
  // not escaped, so the change cannot be undone with certainty.
  const std::vector<Case> cases = {
      {"all empty", Event(), dashes(0, 16) + "\n"},
      {"blank inside a field", eventWith({{0, "a b  c"}}), "a-split--b-split---split--c " + dashes(1, 16) + "\n"},
      {"marker kept as it is", eventWith({{15, "x-split--y"}}), dashes(0, 15) + "x-split--y \n"},
      {"empty between filled", eventWith({{13, "p"}, {15, "ua"}}), dashes(0, 13) + "p - ua \n"},
      {"lone blank field", eventWith({{0, " "}}), "-split-- " + dashes(1, 16) + "\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.event.toString(), c.line) << c.name;
  }
}

TEST(EventTest, EveryLineHasSixteenFieldsForAReaderThatSplitsOnBlankRuns) {
  // Positions 3 and 5 are left empty between filled ones. Without a dash there, a reader that
  // splits on runs of blanks would see fewer fields and shift the later ones.
  Event custom_rule_event = eventWith({{0, "1"}, {1, "r1"}, {2, "r1"}, {4, "custom_rules"}, {6, "block"}});
  const std::string line = custom_rule_event.toString();
  size_t fields = 0;
  bool in_field = false;
  for (char c : line) {
    if (c == ' ' || c == '\n') {
      in_field = false;
    } else if (!in_field) {
      in_field = true;
      ++fields;
    }
  }
  EXPECT_EQ(fields, 16u);
}

class FirewallLogTest : public ::testing::Test {
 protected:
  std::string pipePath() const { return (dir_ / "firewall.pipe").string(); }
  testsupport::TempDir dir_{"firewall_log"};
};

TEST_F(FirewallLogTest, EventsWaitForTheReaderAndArriveInOrder) {
  FirewallLog log(pipePath());
  // No reader yet: queuing returns at once.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(log.addEvent(eventWith({{0, std::to_string(i)}})));
  proxytest::FifoReader reader(pipePath());
  reader.start();
  ASSERT_TRUE(reader.waitForLines(3, 10s));
  const auto lines = reader.lines();
  // The reader hands lines back without the newline, so the expected text ends in the blank after
  // field 15.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(lines[i], std::to_string(i) + " " + dashes(1, 16));
  struct stat st {};
  ASSERT_EQ(stat(pipePath().c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  // Only the owner may read or write the pipe.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(FirewallLogTest, PipeIsOpenedAgainAfterTheReaderGoesAway) {
  FirewallLog log(pipePath());
  {
    proxytest::FifoReader first(pipePath());
    first.start();
    log.addEvent(eventWith({{0, "first"}}));
    ASSERT_TRUE(first.waitForLines(1, 10s));
  }
  // The reader is gone: the next write fails (SIGPIPE must not end the
  // process) and the writer opens the pipe again for the next reader.
  log.addEvent(eventWith({{0, "during"}}));
  proxytest::FifoReader second(pipePath());
  second.start();
  log.addEvent(eventWith({{0, "second"}}));
  // Whether "during" is lost or reaches the second reader depends on timing, so the test looks
  // only for a line that starts with "second ".
  auto seenSecond = [&] {
    for (const std::string& line : second.lines()) {
      if (line.rfind("second ", 0) == 0) return true;
    }
    return false;
  };
  EXPECT_TRUE(testsupport::WaitFor(seenSecond, 10000));
  // "first" and "second" surely count as written; "during" may make it three.
  EXPECT_GE(log.written(), 2u);
}

TEST_F(FirewallLogTest, FullQueueDropsAndCounts) {
  // With room for two events and no reader to drain them, the third is refused and counted.
  FirewallLog log(pipePath(), 2);
  EXPECT_TRUE(log.addEvent(Event()));
  EXPECT_TRUE(log.addEvent(Event()));
  EXPECT_FALSE(log.addEvent(Event()));
  EXPECT_EQ(log.dropped(), 1u);
}

}  // namespace
}  // namespace firewall
