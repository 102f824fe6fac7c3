// The node status tells the control centre how the last node configuration
// sent over RabbitMQ ended: the built agent consumes instructions from the
// test run's private broker and reports to the fake control centre.

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/fake_centre.h"
#include "tests/support/node_run.h"
#include "tests/support/rabbitmq_broker.h"

namespace {

using nodeapi::Node;
using nodeapi::WaitFor;
using nlohmann::json;

constexpr const char kRoutingKey[] = "instruction";
constexpr const char kToken[] = "sync-status-token";

// What the centre needs of one node-status body.
struct Status {
  std::string id;
  std::optional<std::string> sync;  // "sync_status", absent while zero
};

std::vector<Status> Statuses(const testsupport::FakeCentre& centre) {
  std::vector<Status> out;
  for (const auto& body : centre.Statuses()) {
    json j = json::parse(body, nullptr, false);
    if (!j.is_object()) {
      ADD_FAILURE() << "node status is not a JSON object: " << body;
      continue;
    }
    Status s;
    s.id = j.value("id", "");
    if (j.contains("sync_status")) s.sync = j["sync_status"].is_string() ? j["sync_status"].get<std::string>() : "?";
    out.push_back(std::move(s));
  }
  return out;
}

// Statuses received so far; the wait condition of the test.
bool Seen(const testsupport::FakeCentre& centre, const std::string& id, const std::optional<std::string>& sync) {
  for (const auto& s : Statuses(centre)) {
    if (s.id == id && s.sync == sync) return true;
  }
  return false;
}

// The node configuration as the centre sends it; a disk ratio of 0 is
// refused by the agent.
json NodeConfig(const Node& node, const std::string& id, int disk_ratio) {
  return {{"id", id},
          {"memoryUsage", "5000"},
          {"diskPath", (node.dir() / "cache").string()},
          {"diskRatio", std::to_string(disk_ratio)},
          {"portBegin", 20000},
          {"portEnd", 30000}};
}

void WriteConfig(const Node& node, const testsupport::FakeCentre& centre, const std::string& broker_url,
                 const std::string& exchange, const std::string& queue) {
  const std::string d = node.dir().string();
  testsupport::WriteText(node.config(),
                         "dbPath = \"" + d + "/data.db\"\n"
                         "[log]\nlogPrefix = \"" + d + "/log/node.log\"\nlogLevel = \"info\"\n"
                         "[http]\nlistenAddr = \"127.0.0.1:" + std::to_string(node.port()) + "\"\n"
                         "accessLog = \"" + d + "/log/access.log\"\naccessToken = \"" + kToken + "\"\n"
                         "[confOption]\nsavePath = \"" + d + "/store\"\natsRoot = \"" + d + "/ats\"\n"
                         "tsOriginConfigPath = \"" + d + "/ats/etc\"\nlogPipePath = \"" + d + "/report.pipe\"\n"
                         "[confOption.rabbitMqOption]\nrabbitUrl = \"" + broker_url + "\"\n"
                         "rabbitExchangeName = \"" + exchange + "\"\nexchangeType = \"direct\"\n"
                         "routingKey = \"" + kRoutingKey + "\"\nqueueName = \"" + queue + "\"\n"
                         "[reportOption]\nrealFlowPath = \"" + d + "/flow.pipe\"\n"
                         "WAFLoggingPath = \"" + d + "/firewall.pipe\"\nlevelDBPath = \"" + d + "/leveldb\"\n"
                         "pre1minute = \"" + d + "/log/per1m.log\"\n"
                         "upSatatUrl = \"" + centre.Url("/status") + "\"\n"
                         "[heartOption]\naddr = \"" + centre.Url("/heart") + "\"\ninternal = 0\n");
}

TEST(SyncStatusTest, TheNodeStatusReportsTheOutcomeOfTheLastNodeConfigurationOverRabbitMQ) {
  auto broker = testsupport::RabbitmqBroker::FromEnvironment();
  ASSERT_TRUE(broker.ok()) << broker.error().ToString();
  const std::string queue = testsupport::UniqueName("sync-status-q");
  const std::string exchange = testsupport::UniqueName("sync-status-x");
  testsupport::AmqpProbe probe(broker->url);
  ASSERT_FALSE(probe.error()) << probe.error().ToString();
  // Declared as the agent declares them, before it connects, so that no
  // instruction is published into nowhere.
  ASSERT_FALSE(probe.DeclareExchange(exchange, "direct", true));
  ASSERT_FALSE(probe.DeclareQueue(queue, true));
  ASSERT_FALSE(probe.Bind(queue, exchange, kRoutingKey));
  auto instruct = [&](const json& data) {
    return probe.Publish(exchange, kRoutingKey, json{{"instruct", "SetConfig"}, {"data", data}}.dump());
  };

  testsupport::FakeCentre centre;
  Node node;
  WriteConfig(node, centre, broker->url, exchange, queue);
  // No proxy and no kernel port range here; HTTP orders that change the
  // node are allowed.
  const std::map<std::string, std::string> env = {{"corvane-qx-ignore-call-ats-api", "true"},
                                                  {"corvane-qx-zorvik-disable-apply-sys-dial-port-range", "true"},
                                                  {nodeapi::kAllowSwitch, "true"}};
  node.Start(env);
  ASSERT_TRUE(node.AwaitServing()) << node.Err();

  // A node configuration over HTTP loads the node but is no RabbitMQ
  // instruction: the status has no "sync_status".
  nodeapi::Reply put = node.WithToken("PUT", "/config", NodeConfig(node, "node-http", 100).dump(), kToken);
  ASSERT_EQ(put.status, 200) << put.body;
  ASSERT_TRUE(WaitFor([&] { return Seen(centre, "node-http", std::nullopt); })) << node.Log();
  for (const auto& s : Statuses(centre)) EXPECT_FALSE(s.sync.has_value()) << *s.sync;

  // Applied over RabbitMQ: 1, with the new node id.
  ASSERT_FALSE(instruct(NodeConfig(node, "node-mq", 100)));
  ASSERT_TRUE(WaitFor([&] { return Seen(centre, "node-mq", "1"); })) << node.Log();
  ASSERT_TRUE(WaitFor([&] {
    for (const auto& body : centre.Heartbeats()) {
      if (json::parse(body, nullptr, false).value("id", "") == "node-mq") return true;
    }
    return false;
  })) << node.Log();

  // Refused over RabbitMQ: 2, and the node keeps the configuration it had.
  const size_t before_refusal = Statuses(centre).size();
  ASSERT_FALSE(instruct(NodeConfig(node, "node-refused", 0)));
  ASSERT_TRUE(WaitFor([&] { return Seen(centre, "node-mq", "2"); })) << node.Log();

  // A later node configuration over HTTP changes the node, not the outcome.
  put = node.WithToken("PUT", "/config", NodeConfig(node, "node-http-2", 100).dump(), kToken);
  ASSERT_EQ(put.status, 200) << put.body;
  ASSERT_TRUE(WaitFor([&] { return Seen(centre, "node-http-2", "2"); })) << node.Log();

  const auto all = Statuses(centre);
  bool refused_seen = false;
  for (size_t i = before_refusal; i < all.size(); ++i) {
    EXPECT_NE(all[i].id, "node-refused");
    // Once the refusal is reported it stays until the next RabbitMQ order.
    if (refused_seen) {
      EXPECT_EQ(all[i].sync, std::optional<std::string>("2")) << i;
    }
    refused_seen = refused_seen || all[i].sync == std::optional<std::string>("2");
  }

  // A restarted agent loads the stored node again and reports it, with no
  // outcome until a RabbitMQ order reaches this run.
  ASSERT_EQ(::kill(node.pid(), SIGTERM), 0);
  ASSERT_EQ(node.Wait(), std::optional<int>(0)) << node.Err();
  node.Start(env);
  ASSERT_TRUE(node.AwaitServing()) << node.Err();
  ASSERT_TRUE(WaitFor([&] { return Seen(centre, "node-http-2", std::nullopt); })) << node.Log();

  ASSERT_EQ(::kill(node.pid(), SIGTERM), 0);
  EXPECT_EQ(node.Wait(), std::optional<int>(0)) << node.Err();
  auto ready = probe.Ready(queue);
  ASSERT_TRUE(ready.ok()) << ready.error().ToString();
  EXPECT_EQ(*ready, 0u) << "every instruction was consumed";
  (void)probe.DeleteQueue(queue);
}

}  // namespace
