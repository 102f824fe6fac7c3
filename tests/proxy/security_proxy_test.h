#pragma once
// What the proxy tests of the security plug-ins share: the plug-in set as a
// node loads it, the fixed paths of the event pipe and the real-flow pipe,
// the private namespaces those paths need, and the fields of an event line.
//
//   [[maybe_unused]] const auto* const g_env = securitytest::usePrivateOptAts();
//   class MyTest : public securitytest::SecurityProxyTest { ... };
//     SetUp: options.plugins = nodePlugins(); startRealFlowReader(); then
//     proxy_->start(); startEventReader() where the test reads events.
//
// The including test target defines PULVANE_PLUGIN_PATH, TAVREL_PLUGIN_PATH
// and GRELLIN_PLUGIN_PATH (tests/proxy/CMakeLists.txt).
//
// Thread safety: as gtest fixtures; everything runs on the test thread.

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/proxy_harness.h"
#include "tests/support/proxy_test_env.h"

namespace securitytest {

inline constexpr char kEventPipe[] = "/opt/ats/var/log/trafficserver/firewall.pipe";
inline constexpr char kRealFlowPipe[] = "/opt/ats/var/log/trafficserver/traffic_statistics.pipe";

// Both pipes live under the fixed /opt/ats: the test process gets a private
// one (and a network namespace of its own). Call once at namespace scope.
inline ::testing::Environment* usePrivateOptAts() {
  return proxytest::usePrivateNamespaces({.private_path = "/opt/ats", .private_folders = {"var/log/trafficserver"}});
}

// Fields of an event line as the agent's reader splits it: on runs of blanks
// (an empty field is written as a placeholder, so all sixteen survive).
inline std::vector<std::string> fieldsOf(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> fields;
  for (std::string field; in >> field;) fields.push_back(field);
  return fields;
}

class SecurityProxyTest : public proxytest::ProxyTest {
 protected:
  // The security plug-ins and the edge plug-in in a node's load order.
  static std::vector<std::string> nodePlugins() { return {PULVANE_PLUGIN_PATH, TAVREL_PLUGIN_PATH, GRELLIN_PLUGIN_PATH}; }

  // The edge plug-in starts only once its real-flow pipe has a reader.
  void startRealFlowReader() {
    real_flow_ = std::make_unique<proxytest::FifoReader>(kRealFlowPipe);
    real_flow_->start();
  }
  void startEventReader() {
    events_ = std::make_unique<proxytest::FifoReader>(kEventPipe);
    events_->start();
  }

  void TearDown() override {
    ProxyTest::TearDown();
    if (events_) events_->stop();
    if (real_flow_) real_flow_->stop();
  }

  std::unique_ptr<proxytest::FifoReader> events_;
  std::unique_ptr<proxytest::FifoReader> real_flow_;
};

}  // namespace securitytest
