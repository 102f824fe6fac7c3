/*
 * Checks the tc limiter at three levels: the argument lists alone, the limiter against a runner
 * that records commands and returns prepared answers, and real processes, including htb commands
 * on the loopback device. Tests that queue chains call waitIdle() before they look at results,
 * because the chains run on the limiter's own thread. The kernel test skips itself where the
 * capability or a private network is not to be had.
 */
#include "plugins/tavrel/bandwidth_limit.h"

#include <sys/stat.h>

#include <fstream>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "plugins/tavrel/config/config_rw_mutex.h"
#include "plugins/tavrel/config/config_test_util.h"
#include "plugins/tavrel/recording_runner_test_util.h"
#include "tests/support/proxy_harness.h"

namespace tavrel {
namespace {

using testing::exited;
using testing::LogCapture;
using testing::RecordingRunner;
using Words = std::vector<std::string>;

BandwidthLimit limitOf(int32_t rate, int32_t mark, std::string nic) {
  BandwidthLimit limit;
  limit.rate = rate;
  limit.mark = mark;
  limit.nic = std::move(nic);
  return limit;
}

TEST(TcCommands, EachChainWordForWordInOrder) {
  struct Case {
    SetBandwidthLimitType type;
    BandwidthLimit limit;
    std::vector<Words> chain;
  } cases[] = {
      {SetBandwidthLimitType::kLimitAdd,
       limitOf(800, 7, "eth0"),
       {{"tc", "class", "add", "dev", "eth0", "parent", "1:0", "classid", "1:7", "htb", "rate", "800Kbit", "ceil",
         "800Kbit"},
        {"tc", "qdisc", "add", "dev", "eth0", "parent", "1:7", "handle", "17:0", "sfq", "perturb", "10"},
        {"tc", "filter", "add", "dev", "eth0", "parent", "1:0", "protocol", "ip", "prio", "16", "handle", "7", "fw",
         "classid", "1:7"}}},
      {SetBandwidthLimitType::kLimitChange,
       limitOf(1600, 7, "eth0"),
       {{"tc", "class", "change", "dev", "eth0", "parent", "1:0", "classid", "1:7", "htb", "rate", "1600Kbit", "ceil",
         "1600Kbit"}}},
      {SetBandwidthLimitType::kLimitDelete,
       limitOf(800, 9900, "eth1"),
       {{"tc", "filter", "del", "dev", "eth1", "parent", "1:0", "protocol", "ip", "prio", "16", "handle", "9900",
         "fw", "classid", "1:9900"},
        {"tc", "class", "del", "dev", "eth1", "parent", "1:0", "classid", "1:9900", "htb", "rate", "800Kbit", "ceil",
         "800Kbit"}}},
      // A host on no listed interface: the commands name an empty interface.
      {SetBandwidthLimitType::kLimitChange,
       limitOf(8, 1, ""),
       {{"tc", "class", "change", "dev", "", "parent", "1:0", "classid", "1:1", "htb", "rate", "8Kbit", "ceil",
         "8Kbit"}}},
  };
  // The delete case carries its rate into the class command too, and the empty interface name
  // stays in place as an empty argument instead of shifting the words after it.
  for (const Case& c : cases) {
    EXPECT_EQ(tc::limitChain(c.limit, c.type), c.chain) << static_cast<int>(c.type);
  }
  EXPECT_EQ(tc::listRoot("eth0"), (Words{"tc", "qdisc", "ls", "dev", "eth0"}));
  EXPECT_EQ(tc::deleteRoot("eth0"), (Words{"tc", "qdisc", "del", "dev", "eth0", "root"}));
  EXPECT_EQ(tc::addRoot("eth0"), (Words{"tc", "qdisc", "add", "dev", "eth0", "root", "handle", "1:0", "htb"}));
}

TEST(TcCommands, AnInterfaceNameWithShellCharactersIsOneArgument) {
  const std::string nasty = "eth0; rm -rf / $(id) `x` |y";
  const auto chain = tc::limitChain(limitOf(800, 7, nasty), SetBandwidthLimitType::kLimitAdd);
  // Index 4 is the word after "dev" in all three commands. The fixed sizes, 14 for class, 12 for
  // qdisc and 16 for filter, show that the blanks in the name did not split it into more
  // arguments.
  for (const Words& command : chain) {
    EXPECT_EQ(command[4], nasty);
    EXPECT_EQ(command.size(), command[1] == "qdisc" ? 12u : command[1] == "class" ? 14u : 16u);
  }
}

// The prepared listing decides the path: an empty one leads straight to the add, one with the htb
// root puts a delete in between, and a listing that never started ends the call with no further
// command.
TEST(BandwidthLimiter, RootIsAddedAndALeftoverOneDeletedFirst) {
  struct Case {
    const char* name;
    CommandResult listing;
    std::vector<Words> expected;
  } cases[] = {
      {"fresh interface",
       exited(0, ""),
       {{"tc", "qdisc", "ls", "dev", "eth0"}, {"tc", "qdisc", "add", "dev", "eth0", "root", "handle", "1:0", "htb"}}},
      {"leftover htb root",
       exited(0, "qdisc htb 1: root refcnt 2 r2q 10 default 0 direct_packets_stat 0"),
       {{"tc", "qdisc", "ls", "dev", "eth0"},
        {"tc", "qdisc", "del", "dev", "eth0", "root"},
        {"tc", "qdisc", "add", "dev", "eth0", "root", "handle", "1:0", "htb"}}},
      {"tc cannot be started", CommandResult{}, {{"tc", "qdisc", "ls", "dev", "eth0"}}},
  };
  // A new runner and log capture for each case, so commands and messages of one case cannot count
  // in the next.
  for (const Case& c : cases) {
    RecordingRunner runner;
    runner.answer("tc qdisc ls dev eth0", c.listing);
    LogCapture logs;
    {
      BandwidthLimiter limiter(runner);
      limiter.initInterfaceLimitQueue("eth0");
    }
    EXPECT_EQ(runner.commands(), c.expected) << c.name;
    if (!c.listing.started) {
      EXPECT_EQ(logs.count(cdn_common::LogLevel::kNote, "网卡名称：eth0，cannot popen cmd：tc qdisc ls dev eth0"), 1u);
    }
  }
}

TEST(BandwidthLimiter, SlotOnlyQueuesAndTheChainRunsOnceTheWriteLockIsReleased) {
  RecordingRunner runner;
  BandwidthLimiter limiter(runner);
  installBandwidthLimiter(&limiter);
  {
    std::unique_lock lock(g_config_rw_mutex);  // as the loader holds it
    setBandwidthLimitFilter(limitOf(800, 7, "eth0"), SetBandwidthLimitType::kLimitAdd);
    setBandwidthLimitFilter(limitOf(1600, 7, "eth0"), SetBandwidthLimitType::kLimitChange);
    // The worker may already have taken the first chain, but it stops at its shared lock on
    // g_config_rw_mutex while this scope holds the lock exclusively, so nothing can have run yet.
    EXPECT_TRUE(runner.commands().empty());
  }
  // Has to come after the scope that holds the write lock. Inside it the worker could not pass its
  // barrier, and this wait would never end.
  limiter.waitIdle();
  installBandwidthLimiter(nullptr);
  std::vector<Words> expected = tc::limitChain(limitOf(800, 7, "eth0"), SetBandwidthLimitType::kLimitAdd);
  // A change chain has a single command, so element 0 is all of it. The expected list is the three
  // add commands followed by this one, which also proves that chains keep their queue order.
  expected.push_back(tc::limitChain(limitOf(1600, 7, "eth0"), SetBandwidthLimitType::kLimitChange)[0]);
  EXPECT_EQ(runner.commands(), expected);

  // Without a limiter the slot does nothing.
  runner.clear();
  // The limiter is still alive here but no longer installed, so the call finds a null pointer and
  // queues nothing.
  setBandwidthLimitFilter(limitOf(800, 8, "eth0"), SetBandwidthLimitType::kLimitAdd);
  limiter.waitIdle();
  EXPECT_TRUE(runner.commands().empty());
}

TEST(BandwidthLimiter, AFailedCommandEndsItsChainAndIsLoggedWithItsStatus) {
  RecordingRunner runner;
  // Makes the second of the three add commands fail with status 2, so that the class command
  // before it succeeds and the filter command after it must not appear.
  runner.answer("tc qdisc add dev eth0 parent 1:7 handle 17:0 sfq perturb 10", exited(2));
  LogCapture logs;
  BandwidthLimiter limiter(runner);
  limiter.enqueue(limitOf(800, 7, "eth0"), SetBandwidthLimitType::kLimitAdd);
  limiter.waitIdle();
  EXPECT_EQ(runner.commands().size(), 2u);  // no filter after the failed queue
  EXPECT_EQ(logs.count(cdn_common::LogLevel::kError,
                       "限速命令执行失败：tc qdisc add dev eth0 parent 1:7 handle 17:0 sfq perturb 10，退出状态：2"),
            1u);
}

TEST(ProcessRunner, ReadsTheFirstLineAndTheExitStatusWithoutAShell) {
  ProcessRunner runner;
  CommandResult r = runner.run({"printf", "first line\nsecond line\n"});
  EXPECT_TRUE(r.succeeded());
  EXPECT_EQ(r.first_line, "first line");
  // One argument stays one argument: no shell sees "; false".
  r = runner.run({"printf", "%s", "a; false"});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.first_line, "a; false");
  // 500 characters without a line break: the line is cut at kFirstLineMax instead of growing with
  // the output.
  r = runner.run({"printf", std::string(500, 'x')});
  EXPECT_EQ(r.first_line.size(), ProcessRunner::kFirstLineMax);
  // Three different outcomes: a program that runs and exits with 1, a program that cannot be
  // found, and an empty command. Only the first counts as started.
  EXPECT_EQ(runner.run({"false"}).exit_status, 1);
  EXPECT_FALSE(runner.run({"no-such-program-here"}).started);
  EXPECT_FALSE(runner.run({}).started);
}

TEST(ProcessRunner, AChildPastItsTimeLimitIsKilled) {
  ProcessRunner runner({"/usr/bin", "/bin"}, std::chrono::milliseconds(200));
  // The sleep is far longer than the 200 ms limit, so the runner has to end it. Such a child still
  // counts as started, and its status of -1 tells it apart from a normal exit.
  CommandResult r = runner.run({"sleep", "30"});
  EXPECT_TRUE(r.started);
  EXPECT_EQ(r.exit_status, -1);
}

// CAP_NET_ADMIN (bit 12) in the effective set.
bool hasNetAdmin() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    // The value is hexadecimal, and stoull skips the blank space after the label. A mask of 1000
    // hex shifted right by 12 leaves 1, so the bit is set; 0fff hex leaves 0.
    if (line.rfind("CapEff:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> 12) & 1;
  }
  return false;
}

std::string firstLine(ProcessRunner& runner, const Words& argv) { return runner.run(argv).first_line; }

// The htb root and class commands against the kernel, in a network
// namespace of this test's own. (This kernel has neither the sfq queue nor
// the fw classifier, so those stay behind the recording seam above.)
TEST(BandwidthLimiterOnTheKernel, HtbRootAndClassCommandsTakeEffect) {
  if (!hasNetAdmin()) GTEST_SKIP() << "this machine does not grant CAP_NET_ADMIN";
  // A non-empty string is the reason the network could not be set up. On Linux a new thread
  // inherits the namespace of the thread that starts it, so the limiter and its worker are created
  // only after this call.
  if (std::string err = proxytest::enterPrivateNetwork(); !err.empty()) GTEST_SKIP() << err;
  ProcessRunner runner;
  BandwidthLimiter limiter(runner);
  limiter.initInterfaceLimitQueue("lo");
  EXPECT_NE(firstLine(runner, tc::listRoot("lo")).find("qdisc htb 1: root"), std::string::npos);

  // Element 0 of the add chain is the class command. It goes straight to the runner because
  // enqueue() would run the whole chain, including the queue and filter this kernel lacks.
  const Words add_class = tc::limitChain(limitOf(800, 7, "lo"), SetBandwidthLimitType::kLimitAdd)[0];
  ASSERT_TRUE(runner.run(add_class).succeeded());
  EXPECT_NE(firstLine(runner, {"tc", "class", "show", "dev", "lo"}).find("class htb 1:7 root prio 0 rate 800Kbit ceil 800Kbit"),
            std::string::npos);
  // The change chain has only a class command, so this step can take the real path through the
  // worker.
  limiter.enqueue(limitOf(1600, 7, "lo"), SetBandwidthLimitType::kLimitChange);
  limiter.waitIdle();
  EXPECT_NE(firstLine(runner, {"tc", "class", "show", "dev", "lo"}).find("rate 1600Kbit ceil 1600Kbit"),
            std::string::npos);

  // A second start finds the root of the first: it begins again empty.
  limiter.initInterfaceLimitQueue("lo");
  EXPECT_NE(firstLine(runner, tc::listRoot("lo")).find("qdisc htb 1: root"), std::string::npos);
  // The root line looks the same before and after a restart. The empty class list is what proves
  // that the old root, with class 1:7 under it, was really deleted.
  EXPECT_EQ(firstLine(runner, {"tc", "class", "show", "dev", "lo"}), "");

  limiter.uninitInterfaceLimit("lo");
  EXPECT_EQ(firstLine(runner, tc::listRoot("lo")).find("htb"), std::string::npos);
}

}  // namespace
}  // namespace tavrel
