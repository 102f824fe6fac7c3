/*
 * Runs the real-flow count with a fake network, opener, writer and clock, so no device or pipe is
 * needed. A test builds a TrafficCapture, binds sessions to hosts with registerClientRequest,
 * sends frames whose client port selects the session, and reads the lines the writer recorded. The
 * subtotal thread is a real one, so tests wait for its results, while the count's own time moves
 * only when a test advances clock_. The policy tests check the order of start and stop, and the
 * last test exercises RegistrySlot alone.
 */
#include "common/src/traffic/traffic_capture.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/src/clock.h"
#include "common/src/traffic/capture_fakes_testing.h"

namespace cdn_traffic {
namespace {

using cdn_common::LogLevel;
using namespace fakes;

constexpr char kTag[] = "count_test";

CaptureSettings settings(std::vector<std::string> domains) {
  CaptureSettings s;
  s.domains = std::move(domains);
  s.nics = {"eth9"};
  s.listen_ports = {80};
  s.nic_ips.emplace("eth9", "10.0.0.5");
  return s;
}

// Records what the count asks of its policy, and when.
class RecordingPolicy : public CapturePolicy {
 public:
  explicit RecordingPolicy(const LogRecorder& logs) : logs_(logs) {}
  bool start(const CaptureSettings& s, std::string& failure) override {
    started_with = s.domains;
    // An empty fail_with means success; any other text is both the failure result and the fatal
    // message expected by the test.
    failure = fail_with;
    return fail_with.empty();
  }
  void stop() override {
    ++stops;
    // Exactly one end note of the subtotal thread must already be logged here, which proves that
    // the thread had finished before the policy was stopped.
    subtotal_ended_at_stop = logs_.count(LogLevel::kNote, kTag, "退出分项统计线程。") == 1;
  }
  bool domainsChanged(const std::vector<std::string>&, std::vector<std::string>&) override {
    ++domain_checks;
    return false;
  }

  std::string fail_with;
  std::vector<std::string> started_with;
  int stops = 0;
  bool subtotal_ended_at_stop = false;
  // Atomic because domainsChanged runs on the subtotal thread while the test thread polls the
  // value.
  std::atomic<int> domain_checks{0};

 private:
  const LogRecorder& logs_;
};

class TrafficCaptureTest : public ::testing::Test {
 protected:
  TrafficCaptureOptions options(CaptureSettings s, CapturePolicy* policy = nullptr) {
    TrafficCaptureOptions o;
    o.tag = kTag;
    o.settings = std::move(s);
    o.policy = policy;
    o.writer = &writer_;
    o.opener = &opener_;
    o.clock = &clock_;
    return o;
  }
  // The proxy side comes first, as in the keys read from captured packets, so a registration and a
  // frame with the same client port meet in one session.
  static TcpSessionKey key(uint16_t client_port) { return makeSessionKey(kProxyAddress, 80, kClientAddress, client_port); }

  LogRecorder logs_;
  FakeNetwork net_;
  FakeOpener opener_{net_};
  RecordingWriter writer_;
  cdn_common::FakeClock clock_{std::chrono::system_clock::time_point(std::chrono::seconds(kSecond))};
};

// Without a policy the host list read at start is the one for good, and
// every line is logged under the plug-in's tag.
TEST_F(TrafficCaptureTest, WithoutAPolicyTheHostListStaysAsStarted) {
  TrafficCapture capture(options(settings({"a.test", "*.b.test"})));
  ASSERT_TRUE(capture.initialized());
  EXPECT_EQ(opener_.filters, (std::vector<std::pair<std::string, std::string>>{
                                 {"eth9", "tcp and (src host 10.0.0.5) and (src port 80)"}}));
  // Matching ignores case and follows the wildcard: A.test counts under a.test, img.b.test under
  // *.b.test. c.test matches no entry, so its session stays without a host.
  capture.registerClientRequest(key(1000), "A.test", true);
  capture.registerClientRequest(key(1001), "img.b.test", true);
  capture.registerClientRequest(key(1002), "c.test", true);
  EXPECT_EQ(logs_.count(LogLevel::kError, kTag, "在流量统计的站点列表中找不到HTTP请求的域名：c.test"), 1u);

  net_.send("eth9", frame(80, 1000, kAckPsh, 900, kSecond));
  net_.send("eth9", frame(80, 1001, kAckPsh, 300, kSecond));
  net_.send("eth9", frame(80, 1002, kAckPsh, 400, kSecond));  // no host: shared out 3:1
  ASSERT_TRUE(eventually([&] { return net_.drained(); }));
  // The clock still stands at the frames' second, and a second is written only once the time is at
  // least two seconds past it.
  clock_.advance(2s);
  ASSERT_TRUE(writer_.waitForLines(2));
  // The 400 unbound bytes split as 900:300, giving 900 + 300 = 1200 and 300 + 100 = 400; together
  // these are the 1600 bytes sent.
  EXPECT_EQ(writer_.lines(), (std::vector<std::string>{"1700000000 a.test 1200\n", "1700000000 *.b.test 400\n"}));
  EXPECT_EQ(capture.hostList(), (std::vector<std::string>{"", "a.test", "*.b.test"}));
  EXPECT_EQ(logs_.count(LogLevel::kNote, kTag, "所有网卡设备的过滤器设置成功"), 1u);
}

// Clients choose the Host they send: a stream of unknown hosts writes one
// line per ten seconds and then says how many were held back.
TEST_F(TrafficCaptureTest, UnknownHostsAreLoggedOncePerPeriod) {
  TrafficCapture capture(options(settings({"a.test"})));
  ASSERT_TRUE(capture.initialized());
  // The clock stands still during the loop, so x2000.test takes the period's one line and the
  // other 99 are only counted. That number is reported with the next admitted line.
  for (uint16_t port = 2000; port < 2100; ++port) capture.registerClientRequest(key(port), "x" + std::to_string(port) + ".test", true);
  EXPECT_EQ(logs_.count(LogLevel::kError, kTag, "在流量统计的站点列表中找不到HTTP请求的域名：x2000.test"), 1u);
  EXPECT_EQ(logs_.count(LogLevel::kError, kTag, "在流量统计的站点列表中找不到HTTP请求的域名：x2001.test"), 0u);
  clock_.advance(10s);
  capture.registerClientRequest(key(3000), "late.test", true);
  EXPECT_EQ(logs_.count(LogLevel::kError, kTag, "在流量统计的站点列表中找不到HTTP请求的域名：late.test"), 1u);
  EXPECT_EQ(logs_.count(LogLevel::kNote, kTag, "此前另有99个请求的域名不在站点列表中（日志已限频）"), 1u);
}

TEST_F(TrafficCaptureTest, ThePolicyStartsBeforeTheCaptureAndStopsAfterTheLastSecond) {
  // Declared outside the block because the capture's destructor calls stop(), so the policy has to
  // outlive the capture.
  RecordingPolicy policy(logs_);
  {
    TrafficCapture capture(options(settings({"a.test"}), &policy));
    ASSERT_TRUE(capture.initialized());
    EXPECT_EQ(policy.started_with, std::vector<std::string>{"a.test"});
    capture.registerClientRequest(key(1000), "a.test", true);
    // The clock is never advanced in this test, so the line expected at the end comes from the
    // shutdown flush and not from elapsed time.
    net_.send("eth9", frame(80, 1000, kAckPsh, 100, kSecond));
    ASSERT_TRUE(eventually([&] { return policy.domain_checks.load() > 0; }));
    EXPECT_EQ(policy.stops, 0);
  }
  EXPECT_EQ(policy.stops, 1);
  EXPECT_TRUE(policy.subtotal_ended_at_stop);
  // The last second is written at shutdown.
  EXPECT_EQ(writer_.lines(), std::vector<std::string>{"1700000000 a.test 100\n"});
  EXPECT_EQ(logs_.count(LogLevel::kNote, kTag, "删除流量计费依赖的底层对象"), 1u);
}

TEST_F(TrafficCaptureTest, AFailedPolicyStartIsFatalUnderTheTagAndUndone) {
  RecordingPolicy policy(logs_);
  policy.fail_with = "限速初始化失败";
  TrafficCapture capture(options(settings({"a.test"}), &policy));
  EXPECT_FALSE(capture.initialized());
  EXPECT_EQ(logs_.fatals(), std::vector<std::string>{"[count_test] 限速初始化失败"});
  EXPECT_EQ(policy.stops, 1);
  EXPECT_TRUE(opener_.filters.empty());  // no capture was opened
  // Registering after a failed start must leave the session table empty.
  capture.registerClientRequest(key(1000), "a.test", true);
  EXPECT_EQ(capture.sessions().size(), 0u);
}

class CountingRegistry : public ClientSessionRegistry {
 public:
  void registerClientRequest(const TcpSessionKey, std::string_view host, bool insert) override {
    calls.push_back(std::string(host) + (insert ? "+" : ""));
  }
  std::vector<std::string> calls;
};

TEST(RegistrySlot, RegistrationsReachOnlyTheInstalledCount) {
  RegistrySlot slot;
  CountingRegistry count;
  slot.registerSession(1, "before.test", true);
  slot.install(&count);
  slot.registerSession(1, "a.test", true);
  slot.registerSession(2, "b.test", false);
  // take() returns the pointer and empties the slot, so the second call yields null and session 3
  // is dropped just like the registration made before install().
  EXPECT_EQ(slot.take(), &count);
  EXPECT_EQ(slot.take(), nullptr);
  slot.registerSession(3, "after.test", true);
  EXPECT_EQ(count.calls, (std::vector<std::string>{"a.test+", "b.test"}));
}

}  // namespace
}  // namespace cdn_traffic
