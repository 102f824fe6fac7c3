/*
 * Tests the traffic count from its parts up to the whole. The first half calls the filter text,
 * packet reading, byte sharing, session table and queue directly, with fixed numbers. The second
 * half builds a TrafficStatistics over a fake network, command runner, writer and clock: a test
 * registers sessions, sends frames, waits until they are drained, then moves the clock and
 * compares the lines written. That wait matters because counting runs on other threads, while time
 * stands still until a test advances it.
 */
#include "plugins/tavrel/traffic_statistics.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/src/clock.h"
#include "common/src/traffic/capture_fakes_testing.h"
#include "plugins/tavrel/config/config_rw_mutex.h"
#include "plugins/tavrel/config/config_test_util.h"
#include "plugins/tavrel/recording_runner_test_util.h"

namespace tavrel {
namespace {

using testing::ConfigDir;
using testing::LogCapture;
using testing::RecordingRunner;
using cdn_common::LogLevel;
using namespace std::chrono_literals;
using namespace cdn_traffic::fakes;

TrafficStatisticsConfig trafficConfig(std::vector<std::string> nics, std::vector<std::string> domains) {
  TrafficStatisticsConfig c;
  c.nics = nics;
  c.domains = std::move(domains);
  c.listen_ports = {80, 443};
  for (const std::string& nic : nics) c.nic_ips.emplace(nic, "10.0.0.5");
  return c;
}

// --- Pure parts -------------------------------------------------------------------

TEST(CaptureFilter, PerInterfaceAddressesAndAscendingPorts) {
  TrafficStatisticsConfig c;
  c.nics = {"eth0", "eth1", "eth2"};
  c.listen_ports = {80, 443, 8080};
  c.nic_ips.emplace("eth0", "10.0.0.5");
  c.nic_ips.emplace("eth1", "192.0.2.1");
  c.nic_ips.emplace("eth1", "192.0.2.2");
  // The filter matches on source address and source port, so it selects what the proxy sends and
  // leaves out what clients send to it.
  EXPECT_EQ(captureFilter("eth0", c), "tcp and (src host 10.0.0.5) and (src port 80 or src port 443 or src port 8080)");
  // Two addresses: both, in the map's own order.
  const std::string two = captureFilter("eth1", c);
  EXPECT_TRUE(two == "tcp and (src host 192.0.2.1 or src host 192.0.2.2) and (src port 80 or src port 443 or src port 8080)" ||
              two == "tcp and (src host 192.0.2.2 or src host 192.0.2.1) and (src port 80 or src port 443 or src port 8080)")
      << two;
  EXPECT_EQ(captureFilter("eth2", c), "");  // no address: nothing to capture
  // With a single port the group has no "or" left in it, but keeps its parentheses.
  c.listen_ports = {80};
  EXPECT_EQ(captureFilter("eth0", c), "tcp and (src host 10.0.0.5) and (src port 80)");
}

TEST(OutgoingPacket, FixedOffsetsGiveTheSessionKeyAndTheSynAck) {
  Frame f = frame(443, 51000, kSynAckFlags, 74, kSecond);
  auto p = readOutgoingPacket(f.bytes.data(), static_cast<uint32_t>(f.bytes.size()));
  // The result is empty for a frame that cannot be read, so it is checked before it is
  // dereferenced.
  ASSERT_TRUE(p);
  // The frame travels from proxy to client, so its source becomes the local half of the key. This
  // has to match the key that the hooks build from the socket addresses, or bytes would not find
  // their session.
  EXPECT_EQ(p->key, makeSessionKey(kProxyAddress, 443, kClientAddress, 51000));
  EXPECT_TRUE(p->syn_ack);
  // SYN alone, ACK alone and ACK with PSH each lack one of the two flags that mark the start of a
  // session.
  for (uint8_t flags : {uint8_t{0x02}, uint8_t{0x10}, kAckPsh}) {
    f = frame(443, 51000, flags, 74, kSecond);
    EXPECT_FALSE(readOutgoingPacket(f.bytes.data(), 54)->syn_ack) << int{flags};
  }
  // The minimum length is inclusive: exactly kMinCapturedLength bytes are enough, one byte less
  // gives no packet.
  EXPECT_TRUE(readOutgoingPacket(f.bytes.data(), kMinCapturedLength));
  EXPECT_FALSE(readOutgoingPacket(f.bytes.data(), kMinCapturedLength - 1));
}

TEST(PushTrafficMsg, SharesUnattributedBytesSoTheLinesAddUpExactly) {
  // Index 0 has no host name: its counter collects the bytes that belong to no known host. The
  // other counters line up with the names by index.
  const std::vector<std::string> hosts = {"", "a.example.com", "b.example.com", "*.c.example.com"};
  // In the first case 400 spare bytes are shared 3000:1000, which adds 300 and 100. In the second,
  // one byte gives two hosts 0.5 each, and the tie goes to the lower index. In the third, two
  // bytes over three equal hosts give 2/3 each, rounded down to 0, and the two left over go to the
  // first two hosts.
  struct Case {
    const char* name;
    std::vector<uint64_t> counters;
    std::vector<std::string> lines;
    uint64_t counter0_after;
  } cases[] = {
      {"proportional shares", {400, 3000, 1000, 0}, {"1700000000 a.example.com 3300\n", "1700000000 b.example.com 1100\n"}, 0},
      {"one byte for two equal hosts goes to the first", {1, 1, 1, 0},
       {"1700000000 a.example.com 2\n", "1700000000 b.example.com 1\n"}, 0},
      {"largest fraction first", {2, 1, 1, 1},
       {"1700000000 a.example.com 2\n", "1700000000 b.example.com 2\n", "1700000000 *.c.example.com 1\n"}, 0},
      {"no unattributed bytes", {0, 0, 5, 0}, {"1700000000 b.example.com 5\n"}, 0},
      {"no host bytes: carried over", {500, 0, 0, 0}, {}, 500},
  };
  for (const Case& c : cases) {
    RecordingWriter writer;
    // The call clears the counters it has written out, so it gets a copy of the case's own.
    std::vector<uint64_t> counters = c.counters;
    pushTrafficMsg(counters, kSecond, writer, hosts);
    EXPECT_EQ(writer.lines(), c.lines) << c.name;
    // Slot 0 is emptied once its bytes are shared out, and kept, as with the 500 here, when no
    // host has bytes to share them by.
    EXPECT_EQ(counters[0], c.counter0_after) << c.name;
    for (size_t i = 1; i < counters.size(); ++i) EXPECT_EQ(counters[i], 0u) << c.name;
  }
}

TEST(PushTrafficMsg, LinesAlwaysSumToTheBytesCounted) {
  // A fixed seed gives the same 500 rounds on each run, so a failing round number can be
  // reproduced.
  std::mt19937_64 random(7);
  const std::vector<std::string> hosts = {"", "a.test", "b.test", "c.test", "d.test", "e.test", "f.test", "g.test"};
  for (int round = 0; round < 500; ++round) {
    std::vector<uint64_t> counters(hosts.size());
    uint64_t total = 0;
    for (uint64_t& c : counters) {
      // About one counter in four is zero, so that hosts without traffic, which get no line, are
      // mixed in with the others.
      c = random() % 4 == 0 ? 0 : random() % 100000;
      total += c;
    }
    // The total equals slot 0 when no host has bytes, which also covers a round where everything
    // is zero.
    if (total == counters[0]) continue;  // no host bytes: nothing written
    RecordingWriter writer;
    pushTrafficMsg(counters, kSecond, writer, hosts);
    uint64_t written = 0;
    // The byte count follows the last space of the line; the parse stops at the newline.
    for (const std::string& line : writer.lines()) written += std::stoull(line.substr(line.rfind(' ') + 1));
    ASSERT_EQ(written, total) << "round " << round;
  }
}

TEST(PushTrafficMsg, AFailedWriteIsLoggedWithTheLostLine) {
  LogCapture logs;
  RecordingWriter writer;
  writer.fail();
  std::vector<uint64_t> counters = {0, 10};
  pushTrafficMsg(counters, kSecond, writer, {"", "a.example.com"});
  // The log entry repeats the second, the host and the bytes of the line, since the counter is
  // cleared and the figure exists nowhere else afterwards.
  EXPECT_EQ(logs.count(LogLevel::kError, "本次丢失的数据：1700000000 a.example.com 10"), 1u);
  EXPECT_EQ(counters[1], 0u);  // not sent again
}

TEST(SecondTally, ASecondIsWrittenWhenTheNextBeginsOrOnceItIsTwoSecondsOld) {
  const std::vector<std::string> hosts = {"", "a.example.com", "b.example.com"};
  RecordingWriter writer;
  SecondTally tally;
  // One counter is needed for each entry of the host list, the unnamed slot 0 included.
  tally.reset(hosts.size());
  // The three examples of the accounting: unattributed bytes without host
  // bytes wait for the next second that has some.
  tally.add(kSecond, 0, 500, writer, hosts);
  // This closes the first second, which has 500 unattributed bytes and no host bytes: no line is
  // written and the 500 move on.
  tally.add(kSecond + 1, 1, 100, writer, hosts);
  EXPECT_TRUE(writer.lines().empty());
  // Closing the next second gives the carried 500 to its one active host: 500 + 100 = 600.
  tally.add(kSecond + 2, 1, 3000, writer, hosts);
  EXPECT_EQ(writer.lines(), std::vector<std::string>{"1700000001 a.example.com 600\n"});
  tally.add(kSecond + 2, 2, 1000, writer, hosts);
  // The second now holds 3000 and 1000 host bytes with 400 to share, so 300 and 100 are added when
  // it is written.
  tally.add(kSecond + 2, 0, 400, writer, hosts);

  // The clock starts in the second that is still open, so its age is 0 before the first advance.
  cdn_common::FakeClock clock(std::chrono::system_clock::time_point(std::chrono::seconds(kSecond + 2)));
  auto now = [&] {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(clock.wallNow().time_since_epoch()).count());
  };
  clock.advance(1s);
  tally.flushIfOlder(now(), writer, hosts);
  EXPECT_EQ(writer.lines().size(), 1u);  // one second later, packets of it may still come
  // The open second is now two seconds old and is written without a later packet having closed it.
  clock.advance(1s);
  tally.flushIfOlder(now(), writer, hosts);
  EXPECT_EQ(writer.lines(), (std::vector<std::string>{"1700000001 a.example.com 600\n",
                                                      "1700000002 a.example.com 3300\n",
                                                      "1700000002 b.example.com 1100\n"}));
  tally.flushIfOlder(now(), writer, hosts);
  tally.flush(writer, hosts);
  EXPECT_EQ(writer.lines().size(), 3u);  // nothing is written twice
}

TEST(SessionTable, SessionsStartAtTheSynAckAndBindOnlyAsAsked) {
  SessionTable table;
  const TcpSessionKey a = makeSessionKey(kProxyAddress, 80, kClientAddress, 1000);
  const TcpSessionKey b = makeSessionKey(kProxyAddress, 80, kClientAddress, 1001);
  const TcpSessionKey c = makeSessionKey(kProxyAddress, 80, kClientAddress, 1002);
  table.onPacket(a, false, kSecond);  // not a SYN+ACK: nothing
  EXPECT_EQ(table.size(), 0u);
  table.onPacket(a, true, kSecond);
  // The arguments are the session, the host's index, whether to insert an unknown session, and the
  // current second. Index 0 stands for no host.
  table.bind(a, 2, false, kSecond);
  table.bind(b, 1, false, kSecond);  // unknown, no insert: provisional
  table.bind(c, 1, true, kSecond);   // unknown, insert
  EXPECT_EQ(table.size(), 3u);
  EXPECT_EQ(table.hostIndex(a), 2u);
  EXPECT_EQ(table.hostIndex(b), 1u);
  EXPECT_EQ(table.hostIndex(c), 1u);
  // A provisional session lives on once a packet of it is seen; one that
  // never sends any goes at the next purge.
  const TcpSessionKey silent = makeSessionKey(kProxyAddress, 80, kClientAddress, 1003);
  table.bind(silent, 1, false, kSecond);
  table.onPacket(b, true, kSecond);  // its SYN+ACK, captured late
  table.onPacket(b, false, kSecond);
  EXPECT_EQ(table.hostIndex(b), 1u);
  // The one session removed is the silent provisional one. The others are just as recent, but were
  // either inserted outright or seen in a SYN+ACK.
  EXPECT_EQ(table.purgeIdle(kSecond), 1u);
  EXPECT_EQ(table.hostIndex(silent), 0u);
  EXPECT_EQ(table.hostIndex(b), 1u);
  // After the release the table stays empty: neither an inserting bind nor a SYN+ACK adds a
  // session again.
  table.release();
  table.bind(b, 1, true, kSecond);
  table.onPacket(b, true, kSecond);
  EXPECT_EQ(table.size(), 0u);
}

TEST(SessionTable, IdlePurgeKeepsRecentAndFutureSessions) {
  SessionTable table;
  const TcpSessionKey idle = makeSessionKey(kProxyAddress, 80, kClientAddress, 1);
  const TcpSessionKey edge = makeSessionKey(kProxyAddress, 80, kClientAddress, 2);
  const TcpSessionKey future = makeSessionKey(kProxyAddress, 80, kClientAddress, 3);
  // Sixty seconds of silence is enough to be purged and 59 is not. The third session is stamped
  // five seconds ahead of the purge, as can happen when clocks differ; an unsigned age would wrap
  // to a huge number and drop it.
  table.onPacket(idle, true, kSecond - 60);
  table.onPacket(edge, true, kSecond - 59);
  table.onPacket(future, true, kSecond + 5);
  EXPECT_EQ(table.purgeIdle(kSecond), 1u);
  EXPECT_EQ(table.size(), 2u);
  table.onPacket(edge, false, kSecond);  // refreshed
  // Both survivors are still under the limit: the refreshed one is 59 seconds old and the one from
  // the future 54. Without the refresh the first would be 118 seconds old.
  EXPECT_EQ(table.purgeIdle(kSecond + 59), 0u);
}

TEST(SessionTable, RenumberFollowsTheHostTextOrDropsIt) {
  SessionTable table;
  std::vector<TcpSessionKey> keys;
  for (uint16_t port = 1; port <= 4; ++port) keys.push_back(makeSessionKey(kProxyAddress, 80, kClientAddress, port));
  table.bind(keys[0], 1, true, kSecond);  // a
  table.bind(keys[1], 2, true, kSecond);  // b
  table.bind(keys[2], 3, true, kSecond);  // c
  table.bind(keys[3], 0, true, kSecond);  // none
  // Indexes are translated through the host's text: b moves from 2 to 1 and c from 3 to 2. The
  // dropped a falls back to 0, and d is new, so no session points at it.
  table.renumber({"", "a.test", "b.test", "c.test"}, {"", "b.test", "c.test", "d.test"});
  EXPECT_EQ(table.hostIndex(keys[0]), 0u);
  EXPECT_EQ(table.hostIndex(keys[1]), 1u);
  EXPECT_EQ(table.hostIndex(keys[2]), 2u);
  EXPECT_EQ(table.hostIndex(keys[3]), 0u);
}

// The epoch moves whenever a binding may have been undone, and only then:
// a thread that saw a binding at an epoch may trust it while the epoch holds.
TEST(SessionTable, TheEpochMovesWhenABindingMayHaveBeenUndone) {
  SessionTable table;
  const TcpSessionKey a = makeSessionKey(kProxyAddress, 80, kClientAddress, 1);
  const TcpSessionKey b = makeSessionKey(kProxyAddress, 80, kClientAddress, 2);
  // A successful bind returns the epoch at which the binding held, which a caller can compare with
  // epoch() later.
  const std::optional<uint64_t> first = table.bind(a, 1, true, kSecond);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(table.epoch(), *first);
  struct Step {
    const char* what;
    std::function<void()> run;
    bool moves;
  };
  // The steps share one table and build on each other, so their order counts: the renumbering
  // needs the rebinding to host 2 before it, and the last purge finds both sessions 120 seconds
  // idle.
  const std::vector<Step> steps = {
      {"the same binding again", [&] { table.bind(a, 1, false, kSecond); }, false},
      {"another session bound", [&] { table.bind(b, 2, true, kSecond); }, false},
      {"a packet of the session", [&] { table.onPacket(a, true, kSecond); }, false},
      {"a purge that removes nothing", [&] { table.purgeIdle(kSecond); }, false},
      {"the session rebound", [&] { table.bind(a, 2, false, kSecond); }, true},
      {"a renumbering", [&] { table.renumber({"", "a.test", "b.test"}, {"", "b.test"}); }, true},
      {"a purge that removes", [&] { table.purgeIdle(kSecond + 120); }, true},
      {"the release", [&] { table.release(); }, true},
  };
  for (const Step& step : steps) {
    // The epoch is read anew before each step, so a step is judged by its own effect and not by
    // that of an earlier one.
    const uint64_t before = table.epoch();
    step.run();
    EXPECT_EQ(table.epoch() != before, step.moves) << step.what;
  }
  // A released table binds nothing, even with insert set, and reports this by returning no epoch.
  EXPECT_FALSE(table.bind(a, 1, true, kSecond).has_value());
}

TEST(SubtotalQueue, IsBoundedAndCountsWhatItDrops) {
  // With room for two entries, the third push is refused and counted as dropped instead of
  // blocking the caller.
  SubtotalQueue queue(2);
  EXPECT_TRUE(queue.push({1, kSecond, 10}));
  EXPECT_TRUE(queue.push({2, kSecond, 10}));
  EXPECT_FALSE(queue.push({3, kSecond, 10}));
  EXPECT_EQ(queue.takeDropped(), 1u);
  // Reading the drop count also resets it, so a loss is not reported twice.
  EXPECT_EQ(queue.takeDropped(), 0u);
  std::vector<SubtotalEntry> out;
  // Asks for up to ten entries with no waiting time, and gets the two that are there.
  queue.popBatch(out, 10, 0ms);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].key, TcpSessionKey{1});
  // Taking the batch out has made room, so the entry refused before is accepted now.
  EXPECT_TRUE(queue.push({3, kSecond, 10}));
}

// --- The whole, over fake captures --------------------------------------------------

class TrafficStatisticsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_.traffic_statistics_config_ = trafficConfig({"eth9"}, {"a.example.com", "b.example.com"});
  }
  // Everything outside the process is replaced by a fake. The pointers are borrowed from the
  // fixture, whose members outlive the TrafficStatistics that a test creates as a local.
  TrafficStatisticsOptions options() {
    TrafficStatisticsOptions o;
    o.config = &config_;
    o.writer = &writer_;
    o.opener = &opener_;
    o.runner = &runner_;
    o.clock = &clock_;
    return o;
  }
  // The client port alone tells the tests' sessions apart; it has to equal the second port given
  // to frame() for the bytes to be matched.
  TcpSessionKey key(uint16_t client_port) const {
    return makeSessionKey(kProxyAddress, 443, kClientAddress, client_port);
  }

  LogCapture logs_;
  GlobalConfig config_;
  // The network is declared before the opener, which is built from it.
  FakeNetwork net_;
  FakeOpener opener_{net_};
  RecordingRunner runner_;
  RecordingWriter writer_;
  cdn_common::FakeClock clock_{std::chrono::system_clock::time_point(std::chrono::seconds(kSecond))};
};

TEST_F(TrafficStatisticsTest, CapturedBytesReachTheirHostsLinePerSecond) {
  TrafficStatistics statistics(options());
  ASSERT_TRUE(statistics.initialized());
  EXPECT_EQ(opener_.filters, (std::vector<std::pair<std::string, std::string>>{
                                 {"eth9", "tcp and (src host 10.0.0.5) and (src port 80 or src port 443)"}}));
  EXPECT_EQ(config_.bandwidth_callback_, &setBandwidthLimitFilter);

  // The TLS hook creates sessions (insert), the post-remap hook binds.
  statistics.registerClientRequest(key(1000), "A.Example.com", true);  // case folded
  statistics.registerClientRequest(key(1001), "b.example.com", true);
  // A host outside the configured list is logged and leaves no session behind, hence two sessions
  // after three registrations.
  statistics.registerClientRequest(key(1002), "other.test", true);
  EXPECT_EQ(logs_.count(LogLevel::kError, "在流量统计的站点列表中找不到HTTP请求的域名：other.test"), 1u);
  EXPECT_EQ(statistics.sessions().size(), 2u);

  net_.send("eth9", frame(443, 1000, kAckPsh, 2852, kSecond + 1));
  net_.send("eth9", frame(443, 1001, kAckPsh, 926, kSecond + 1));
  // Without a session these 400 bytes go to slot 0 and are shared out when the second is written.
  net_.send("eth9", frame(443, 1009, kAckPsh, 400, kSecond + 1));  // no known session
  net_.send("eth9", frame(443, 1000, kAckPsh, 10, kSecond + 2));   // starts the next second
  // The clock moves once the frames have been taken in; moving it earlier could end a second while
  // some of its packets were still on the way.
  ASSERT_TRUE(eventually([&] { return net_.drained(); }));
  clock_.advance(4s);  // the second of the last packet is over
  ASSERT_TRUE(writer_.waitForLines(3));
  // 400 unattributed bytes shared 2852:926 are 301.95 and 98.05: the spare
  // byte goes to the larger fraction.
  EXPECT_EQ(writer_.lines(), (std::vector<std::string>{"1700000001 a.example.com 3154\n",
                                                       "1700000001 b.example.com 1024\n",
                                                       "1700000002 a.example.com 10\n"}));
}

TEST_F(TrafficStatisticsTest, TheLastSecondIsWrittenOnceItIsOverWithoutWaitingForTraffic) {
  TrafficStatistics statistics(options());
  statistics.registerClientRequest(key(1000), "a.example.com", true);
  net_.send("eth9", frame(443, 1000, kAckPsh, 1500, kSecond));
  ASSERT_TRUE(eventually([&] { return net_.drained(); }));
  // The packet's second is now two seconds old, the age at which an open second is written without
  // further traffic.
  clock_.advance(2s);
  ASSERT_TRUE(writer_.waitForLines(1));
  EXPECT_EQ(writer_.lines(), std::vector<std::string>{"1700000000 a.example.com 1500\n"});
}

TEST_F(TrafficStatisticsTest, AReloadedDomainListRenumbersSessions) {
  TrafficStatistics statistics(options());
  statistics.registerClientRequest(key(1000), "b.example.com", true);
  statistics.registerClientRequest(key(1001), "a.example.com", true);
  // The index counts from the unnamed slot 0, so the second configured domain is number 2.
  EXPECT_EQ(statistics.sessions().hostIndex(key(1000)), 2u);
  {
    // The list is changed under the write lock, as the counting thread compares it under the
    // shared one. The scope ends before the frame is sent, so that thread can get in.
    std::unique_lock lock(g_config_rw_mutex);
    config_.traffic_statistics_config_.domains = {"b.example.com", "c.example.com"};
  }
  // The frame gives the counting thread a batch to handle, before which it looks at the domain
  // list.
  net_.send("eth9", frame(443, 1000, kAckPsh, 100, kSecond));
  ASSERT_TRUE(eventually([&] { return statistics.sessions().hostIndex(key(1000)) == 1; }));
  // This session's host has left the list, so the session no longer counts for any name.
  EXPECT_EQ(statistics.sessions().hostIndex(key(1001)), 0u);
  clock_.advance(2s);
  ASSERT_TRUE(writer_.waitForLines(1));
  // The 100 bytes are counted under the new number, so the line carries the right name.
  EXPECT_EQ(writer_.lines(), std::vector<std::string>{"1700000000 b.example.com 100\n"});
}

// A registration that repeats the last one of its session is skipped only
// while nothing undid its binding: after a rebinding, and after a reload
// that dropped the host and one that brought it back, the same registration
// binds again.
TEST_F(TrafficStatisticsTest, ARepeatedRegistrationBindsAgainOnceItsBindingWasUndone) {
  TrafficStatistics statistics(options());
  // Nothing is inserted outright here: the session is unknown at first and becomes a provisional
  // one.
  statistics.registerClientRequest(key(1000), "a.example.com", false);
  statistics.registerClientRequest(key(1000), "b.example.com", false);
  EXPECT_EQ(statistics.sessions().hostIndex(key(1000)), 2u);
  // This repeats the first registration, but the second one has rebound the session in between, so
  // it must not be skipped.
  statistics.registerClientRequest(key(1000), "a.example.com", false);
  EXPECT_EQ(statistics.sessions().hostIndex(key(1000)), 1u);

  const auto reload = [&](std::vector<std::string> domains) {
    {
      std::unique_lock lock(g_config_rw_mutex);
      config_.traffic_statistics_config_.domains = domains;
    }
    // hostList() includes the unnamed slot 0, so the expected list needs it in front as well.
    domains.insert(domains.begin(), "");
    // The count takes a new list before its next batch of packets.
    net_.send("eth9", frame(443, 1000, kAckPsh, 100, kSecond));
    ASSERT_TRUE(eventually([&] { return statistics.hostList() == domains; }));
  };
  reload({"b.example.com"});
  EXPECT_EQ(statistics.sessions().hostIndex(key(1000)), 0u);
  reload({"b.example.com", "a.example.com"});
  // Bringing the host back does not restore the binding: the session was reset to 0 and stays
  // there until it is registered again.
  EXPECT_EQ(statistics.sessions().hostIndex(key(1000)), 0u);
  statistics.registerClientRequest(key(1000), "a.example.com", false);
  // a.example.com now stands second in the reloaded list, so the same registration gives 2 where
  // it gave 1 before.
  EXPECT_EQ(statistics.sessions().hostIndex(key(1000)), 2u);
}

// Counting compares the domain list under the shared lock: while a feature
// holds it shared, packets are still counted (a write lock would wait).
TEST_F(TrafficStatisticsTest, AnUnchangedDomainListNeverTakesTheWriteLock) {
  TrafficStatistics statistics(options());
  statistics.registerClientRequest(key(1000), "a.example.com", true);
  // Declared after `statistics`, so it is released first. That order is needed: the shutdown takes
  // the write lock and would block on this one.
  std::shared_lock reading(g_config_rw_mutex);
  net_.send("eth9", frame(443, 1000, kAckPsh, 700, kSecond));
  // A packet of the next second closes the first, so a line is due without moving the clock.
  net_.send("eth9", frame(443, 1000, kAckPsh, 70, kSecond + 1));
  ASSERT_TRUE(writer_.waitForLines(1));
  EXPECT_EQ(writer_.lines(), std::vector<std::string>{"1700000000 a.example.com 700\n"});
}

TEST_F(TrafficStatisticsTest, NoInterfaceStartsWithoutCaptureAndStillOpensThePipe) {
  config_.traffic_statistics_config_ = trafficConfig({}, {});
  ConfigDir dir;
  const std::string path = dir.root() + "/traffic_statistics.pipe";
  // A strict mask shows that the pipe's mode is set explicitly: creation under 077 alone could not
  // leave it at 0644 for an agent running as another user.
  const mode_t old_mask = umask(077);
  std::atomic<int> reader{-1};
  // The reader needs a thread of its own, because the constructor blocks until the pipe has been
  // opened for reading.
  std::thread agent([&] {
    // As the agent does: open the pipe for reading once it exists.
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(path); }));
    reader = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  });
  TrafficStatisticsOptions o = options();
  // Without a writer in the options the real pipe is used.
  o.writer = nullptr;
  o.pipe_path = path;
  {
    TrafficStatistics statistics(std::move(o));
    agent.join();
    // The mask belongs to the whole process, so it is put back as soon as the pipe exists.
    umask(old_mask);
    EXPECT_TRUE(statistics.initialized());
    EXPECT_EQ(statistics.capturingDevices(), 0u);
    EXPECT_TRUE(opener_.filters.empty());
    EXPECT_TRUE(logs_.fatalTexts().empty());
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(logs_.count(LogLevel::kNote, "命名管道建立成功"), 1u);
  }
  // The destructor closed the writing end: the reader sees the end.
  char c;
  // A read returns 0 once no writer has the pipe open and nothing is left in it.
  EXPECT_EQ(read(reader, &c, 1), 0);
  close(reader);
}

TEST_F(TrafficStatisticsTest, OtherLinkTypesAreSkippedWithOneNote) {
  config_.traffic_statistics_config_ = trafficConfig({"eth9", "tun0"}, {"a.example.com"});
  opener_.not_ethernet = "tun0";
  TrafficStatistics statistics(options());
  EXPECT_TRUE(statistics.initialized());
  // The interface of another link type is passed over and does not fail the start, so eth9 alone
  // is captured.
  EXPECT_EQ(statistics.capturingDevices(), 1u);
  EXPECT_EQ(logs_.count(LogLevel::kNote, "网卡tun0的链路层不是以太网"), 1u);
}

TEST_F(TrafficStatisticsTest, AnInterfaceWithoutAnAddressIsNotCaptured) {
  config_.traffic_statistics_config_ = trafficConfig({"eth9"}, {"a.example.com"});
  config_.traffic_statistics_config_.nics.push_back("eth7");  // listed, no IPv4 address
  TrafficStatistics statistics(options());
  EXPECT_TRUE(statistics.initialized());
  EXPECT_EQ(statistics.capturingDevices(), 1u);
  // With no address there is no filter, so the opener is not even asked for eth7.
  ASSERT_EQ(opener_.filters.size(), 1u);
  EXPECT_EQ(opener_.filters[0].first, "eth9");
  EXPECT_EQ(logs_.count(LogLevel::kNote, "网卡eth7没有配置IPv4地址，不统计其流量"), 1u);
  EXPECT_TRUE(logs_.fatalTexts().empty());
}

TEST_F(TrafficStatisticsTest, AnInterfaceThatCannotBeOpenedIsFatal) {
  config_.traffic_statistics_config_ = trafficConfig({"eth9", "eth8"}, {"a.example.com"});
  opener_.failing = "eth8";
  TrafficStatistics statistics(options());
  // The fake log records the fatal message without ending the process, so the failed state can be
  // examined.
  EXPECT_FALSE(statistics.initialized());
  EXPECT_EQ(opener_.filters.size(), 2u);  // every device is tried
  ASSERT_EQ(logs_.fatalTexts().size(), 1u);
  EXPECT_NE(logs_.fatalTexts()[0].find("初始化抓包环境失败，程序准备重启"), std::string::npos);
  // After a failed start the bandwidth slot must be empty, or the loader could call into a limiter
  // that is not in use.
  EXPECT_EQ(config_.bandwidth_callback_, nullptr);
}

TEST_F(TrafficStatisticsTest, RootsAreMadeAtStartAndRemovedAtShutdown) {
  config_.traffic_statistics_config_ = trafficConfig({"eth9", "eth8"}, {"a.example.com"});
  {
    TrafficStatistics statistics(options());
    // Existing roots are listed before one is added, one interface after the other in configured
    // order.
    EXPECT_EQ(runner_.commands(),
              (std::vector<CommandLine>{tc::listRoot("eth9"), tc::addRoot("eth9"), tc::listRoot("eth8"),
                                        tc::addRoot("eth8")}));
    // Clearing the record here leaves just the commands of the shutdown for the check below.
    runner_.clear();
  }
  EXPECT_EQ(runner_.commands(), (std::vector<CommandLine>{tc::deleteRoot("eth9"), tc::deleteRoot("eth8")}));
  EXPECT_EQ(config_.bandwidth_callback_, nullptr);
}

TEST_F(TrafficStatisticsTest, PacketsBeyondTheQueueAreDroppedCountedAndLoggedAtALimitedRate) {
  TrafficStatisticsOptions o = options();
  // Room for one entry makes a burst of 200 frames outrun the counting thread.
  o.queue_capacity = 1;
  TrafficStatistics statistics(std::move(o));
  auto burst = [&] {
    for (uint16_t port = 1; port <= 200; ++port) net_.send("eth9", frame(443, port, kAckPsh, 100, kSecond));
  };
  const char* kDropped = "流量统计队列已满，丢弃数据包：";
  burst();
  ASSERT_TRUE(eventually([&] { return logs_.count(LogLevel::kError, kDropped) == 1; }));
  burst();
  // Waiting for the second burst to be taken in makes the check that follows meaningful: its drops
  // have happened, yet add no log line.
  ASSERT_TRUE(eventually([&] { return net_.drained(); }));
  EXPECT_EQ(logs_.count(LogLevel::kError, kDropped), 1u);  // within 10 s: not again
  clock_.advance(10s);
  burst();
  // Ten seconds on the fake clock have passed, so new drops are logged again, which makes two
  // lines in total.
  ASSERT_TRUE(eventually([&] { return logs_.count(LogLevel::kError, kDropped) == 2; }));
}

// Shutdown as the proxy runs it: captures and registrations in flight while
// the shutdown hook takes the object out and deletes it. Under AddressSanitizer
// a use after free or a thread left running over freed state fails here.
TEST_F(TrafficStatisticsTest, ShutdownStopsCapturesAndWaitsForRegistrationsInFlight) {
  config_.traffic_statistics_config_ = trafficConfig({"eth9", "eth8"}, {"a.example.com", "b.example.com"});
  // The slot holds the object until takeTrafficStatistics() hands it back for deletion.
  installTrafficStatistics(new TrafficStatistics(options()));
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // The port wraps from 65535 to 0, which is well defined for an unsigned type, so the loop
      // can run until it is told to stop.
      for (uint16_t port = 1; !stop.load(); ++port) {
        // Odd threads register the first host and send on eth9, even ones use the second host and
        // eth8, so both captures are busy at shutdown.
        registerSession(key(port), t % 2 ? "a.example.com" : "b.example.com", true);
        net_.send(t % 2 ? "eth9" : "eth8", frame(443, port, port % 5 ? kAckPsh : kSynAckFlags, 1500,
                                                 kSecond + port % 3));
      }
    });
  }
  // A first line proves that captures, registrations and counting are all under way before the
  // object is taken down.
  ASSERT_TRUE(writer_.waitForLines(1));
  delete takeTrafficStatistics();
  // The threads are stopped after the deletion, not before it, so that they keep registering and
  // sending while it runs.
  stop.store(true);
  for (auto& t : threads) t.join();
  // One counting thread has ended and both devices were closed, one note for each.
  EXPECT_EQ(logs_.count(LogLevel::kNote, "退出分项统计线程。"), 1u);
  EXPECT_EQ(logs_.count(LogLevel::kNote, "关闭网卡设备"), 2u);
  registerSession(key(1), "a.example.com", true);  // after shutdown: nothing, no lock
}

// The loader calls the slot while it stores a host record; the limits of
// the domains configured at start are added by the start itself.
TEST_F(TrafficStatisticsTest, HostLimitsAtStartAndFromTheLoaderBecomeTcChains) {
  // This flag is shared by the whole process, so it is cleared before the test and again at its
  // end.
  g_config_initialized.store(false);
  ConfigDir dir;
  dir.write("node.json", testing::nodeJson(true));
  dir.write("traffic_statistics.json", testing::trafficJson({"a.example.com", "b.example.com"}));
  dir.write("a.example.com.json", testing::siteJson(100));
  dir.write("a.example.com_sec.json", testing::securityJson());
  config_.setConfigDir(dir.root());
  // The first load runs before the TrafficStatistics exists, while the slot is still empty, so the
  // limit has to come from the start itself.
  ASSERT_EQ(config_.parseLocalConfigFiles("").dump(), R"({"status":"ok"})");
  const BandwidthLimit limit = config_.getBandwidthLimiting("a.example.com");
  // The site value is multiplied by eight: 100 gives 800 here, and 200 gives 1600 after the
  // reload.
  ASSERT_EQ(limit.rate, 800);
  ASSERT_EQ(limit.nic, "eth0");

  TrafficStatisticsOptions o = options();
  TrafficStatistics statistics(std::move(o));
  auto chainsRun = [&] {
    std::vector<CommandLine> chains;
    for (const CommandLine& c : runner_.commands()) {
      // Leaves out the listing and making of the roots, so that just the commands of the limits
      // are compared.
      if (c[1] != "qdisc" || (c[2] != "ls" && c.back() != "htb")) chains.push_back(c);
    }
    return chains;
  };
  // One configured domain has a limit, and adding it takes three commands.
  ASSERT_TRUE(eventually([&] { return chainsRun().size() == 3; }));
  EXPECT_EQ(chainsRun(), tc::limitChain(limit, SetBandwidthLimitType::kLimitAdd));

  runner_.clear();
  dir.write("a.example.com.json", testing::siteJson(200));
  // The loader now calls the filled slot while storing the record, and a limit that exists already
  // is changed with a single command.
  ASSERT_EQ(config_.parseLocalConfigFiles("file=a.example.com").dump(), R"({"status":"ok"})");
  ASSERT_TRUE(eventually([&] { return chainsRun().size() == 1; }));
  // Apart from the rate, the limit must stay as it was, the mark included, since the change
  // addresses the class made at start.
  BandwidthLimit changed = limit;
  changed.rate = 1600;
  EXPECT_EQ(chainsRun(), tc::limitChain(changed, SetBandwidthLimitType::kLimitChange));
  g_config_initialized.store(false);
}

}  // namespace
}  // namespace tavrel
