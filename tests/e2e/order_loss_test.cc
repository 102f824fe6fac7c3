// No acknowledged order is lost when the agent dies at any moment, and what
// it leaves on disk is what a fresh agent renders from the same store.
//
// The control centre sends 1,000 site orders, half as RabbitMQ instructions
// and half over the HTTP control API, while the real node program is killed
// with SIGKILL at random points (seeded; the seed is printed and can be
// replayed with CORVANE_ORDER_LOSS_SEED) and started again.
//
// What counts as acknowledged:
// - HTTP: an AddSite answered 200. The sender repeats an order until it gets
//   that answer, as the control centre would.
// - RabbitMQ: the consumer acknowledges a message after its handler returned
//   and takes one message at a time (prefetch 1); the queue is FIFO and a
//   message in hand when the connection drops goes back to its place. Once
//   the agent is dead and the broker shows no consumer, the queue therefore
//   holds exactly the unacknowledged suffix of what was published, and the
//   acknowledged orders are the first (published - ready) messages. The test
//   publishes and queries on one channel, so every message it counts as
//   published is in the queue when it asks.
// - A message that comes back marked as redelivered is taken off the queue
//   before its handler runs (an instruction that crashes the agent is tried
//   at most twice); a kill during that one handling drops it by design. Such
//   a message can only be the head of the queue at a restart, so a kill
//   waits until the queue has moved two messages past the restart point,
//   which means that handler has returned.
//
// After every kill the test opens config.db itself (the agent is dead, so the
// store's file lock is free) and looks for every acknowledged order. At the
// end, when every order has been rendered, the agent is stopped, a second
// agent renders a copy of its config.db into a folder of its own, and the two
// folders are compared byte for byte. Neither agent has a proxy: the launch
// script and control tool it names do not exist, and the switches that would
// touch the host (port range, BBR) are set.

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/logkit/logkit.h"
#include "internal/data/configstore/configstore.h"
#include "internal/data/data.h"
#include "internal/global/errors.h"
#include "internal/sessions/sessions.h"
#include "tests/support/loopback_port.h"
#include "tests/support/node_process.h"
#include "tests/support/rabbitmq_broker.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

#ifndef NODE_BINARY
#error NODE_BINARY must name the node program
#endif

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::ReadText;
using testsupport::WriteText;

constexpr int kHttpOrders = 500;
constexpr int kBrokerOrders = 500;
constexpr int kKills = 12;
// The publisher stays this many messages ahead of the HTTP sender, so both
// streams are in flight at every kill.
constexpr int kBrokerLead = 10;
constexpr int kWaitMs = 60000;
constexpr const char kToken[] = "loss-test-token";
constexpr const char kRoutingKey[] = "orders";

// Everything the agent needs to run without a proxy and without touching
// the host.
const std::vector<std::string> kAgentSwitches = {
    "corvane_qx_allow_call_reject_method=true",
    "corvane-qx-zorvik-disable-apply-sys-dial-port-range=true",
    "corvane-qx-disable-bbr=true",
    "corvane-qx-disable-keep-running=true",
    "corvane-qx-ignore-call-ats-api=true",
    "corvane-qx-disable-grips-log=true",
    "corvane_qx_disable_log_stats=true",
};

std::string HttpId(int i) { return "http-" + std::to_string(i); }
std::string BrokerId(int i) { return "mq-" + std::to_string(i); }
std::string DomainOf(const std::string& id) { return id + ".loss.test"; }

// One whole site, varied a little by its number.
json SiteOrder(const std::string& id, int n) {
  json host = {{"_type", "A"},
               {"name", "www"},
               {"value", "192.0.2." + std::to_string(n % 250 + 1)},
               {"originProtocol", {{"protocol", "http"}, {"port", 8000 + n % 100}}}};
  json apex = {{"_type", "A"}, {"name", "@"}, {"value", "198.51.100." + std::to_string(n % 200 + 1)}};
  return {{"data",
           {{"id", id},
            {"domain", DomainOf(id)},
            {"version", 1},
            {"userId", "u" + std::to_string(n % 7)},
            {"regionId", "r1"},
            {"protocolConfig", {{"ty", 1}}},
            {"securitySetting", {{"level", 2 + n % 2}}},
            {"antiStealingLinkConfig", {{"emptyRefererStrategy", 1}}},
            {"cacheConfig", {{"cacheLevel", 1 + n % 3}}},
            {"subdomain", {{"data", n % 3 == 0 ? json::array({host, apex}) : json::array({host})}}}}}};
}

// One agent in its own folder; every path of its configuration is relative
// to that folder, so two agents in two folders write the same bytes.
class Agent {
 public:
  // In memory when possible: the agent syncs every commit and every file,
  // and a killed process loses nothing that was written either way.
  explicit Agent(const std::string& name)
      : dir_(name, testsupport::MemoryBackedTempBase()), port_(testsupport::FreeLoopbackPort()) {}
  ~Agent() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  const fs::path& dir() const { return dir_.path(); }
  fs::path store() const { return dir() / "store"; }
  fs::path etc() const { return dir() / "etc"; }
  uint16_t port() const { return port_; }
  fs::path log() const { return dir() / "log" / ("run-" + std::to_string(runs_) + ".log"); }
  std::string Stderr() const { return ReadText(dir() / ("stderr-" + std::to_string(runs_))); }

  // Writes the configuration (each run logs into a file of its own) and
  // starts the program.
  bool Start(const std::string& rabbit_toml) {
    ++runs_;
    WriteText(dir() / "config.toml",
              "dbPath = \"data.db\"\n"
              "launchLock = \"launch.lock\"\n"
              "[log]\n"
              "  logPrefix = \"log/run-" + std::to_string(runs_) + ".log\"\n"
              "  logLevel = \"info\"\n"
              "[http]\n"
              "  listenAddr = \"127.0.0.1:" + std::to_string(port_) + "\"\n"
              "  accessLog = \"log/access.log\"\n"
              "  accessToken = \"" + std::string(kToken) + "\"\n"
              "[confOption]\n"
              "  savePath = \"store\"\n"
              "  tsOriginConfigPath = \"etc\"\n"
              "  certPath = \"ssl\"\n"
              "  priPath = \"ssl/private\"\n"
              "  logPipePath = \"pipes/report.pipe\"\n"
              "  IPResourcePath = \"ipdata/ip.dat\"\n" +
                  rabbit_toml +
                  "[reportOption]\n"
                  "  realFlowPath = \"pipes/traffic_statistics.pipe\"\n"
                  "  WAFLoggingPath = \"pipes/firewall.pipe\"\n"
                  "  levelDBPath = \"leveldb\"\n"
                  "  per10minute = \"log/per10.log\"\n"
                  "  pre1minute = \"log/per1m.log\"\n"
                  "[tsMgrOption]\n"
                  "  launchShellPath = \"no-proxy/trafficserver\"\n"
                  "  launchShellCommand = \"no-proxy/trafficserver start\"\n"
                  "  stopShellCommand = \"no-proxy/trafficserver stop\"\n"
                  "  ctlShellPath = \"no-proxy/traffic_ctl\"\n");
    testsupport::SpawnOptions o;
    o.argv = {NODE_BINARY, "-c", "config.toml"};
    o.env = testsupport::EnvironmentWithout({"corvane_qx_allow_call_reject_method"});
    o.env->insert(o.env->end(), kAgentSwitches.begin(), kAgentSwitches.end());
    o.dir = dir();
    o.stdout_path = dir() / ("stdout-" + std::to_string(runs_));
    o.stderr_path = dir() / ("stderr-" + std::to_string(runs_));
    if (testsupport::Spawn(o, &pid_) != 0) pid_ = -1;
    return pid_ > 0;
  }

  void Kill() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  // SIGTERM and the exit status (nullopt: no exit in time, or a signal).
  std::optional<int> Stop() {
    ::kill(pid_, SIGTERM);
    std::optional<int> code;
    if (!testsupport::AwaitExit(pid_, kWaitMs, &code)) return std::nullopt;
    pid_ = -1;
    return code;
  }

  // Every path that this run's render passes announced as written.
  std::set<std::string> AnnouncedFiles() const {
    std::set<std::string> files;
    std::istringstream in(ReadText(log()));
    for (std::string line; std::getline(in, line);) {
      if (line.find("变化的文件") == std::string::npos) continue;
      json entry = json::parse(line, nullptr, false);
      if (entry.is_discarded() || entry.value("Msg", "") != "变化的文件" || !entry["files"].is_array()) continue;
      for (const auto& f : entry["files"]) files.insert(f.get<std::string>());
    }
    return files;
  }

  // True once this run has announced the mapping file of every site.
  bool RenderedAll(const std::vector<std::string>& ids) const {
    std::set<std::string> files = AnnouncedFiles();
    return std::all_of(ids.begin(), ids.end(), [&](const std::string& id) {
      return files.count("store/" + DomainOf(id) + ".config") > 0;
    });
  }

 private:
  testsupport::TempDir dir_;
  uint16_t port_;
  pid_t pid_ = -1;
  int runs_ = 0;
};

// What config.db holds while no agent has it open.
struct StoreState {
  std::string error;
  std::set<std::string> site_ids;
  bool modified = false;  // records still waiting for a render pass
};

StoreState ReadStore(const fs::path& save) {
  StoreState state;
  auto db = data::OpenConfigDB(save.string(), kv::Options{.wait_for_lock = false});
  if (!db.ok()) {
    state.error = db.error().ToString();
    return state;
  }
  auto store = data::Data::New(*db);
  auto repo = configstore::New(logkit::NewObserver(logkit::Level::kError).logger);
  auto err = sessions::View(store->Ctx(), [&](const xsync::Context& ctx) -> xerrors::Error {
    auto sites = repo->GetSiteConfigs(ctx);
    if (sites.ok()) {
      for (const auto& s : *sites) state.site_ids.insert(s.id());
    } else if (!global::IsResourceNotFound(sites.error())) {
      return sites.error();
    }
    return {};
  });
  if (!err) {
    err = sessions::Update(store->Ctx(), [&](const xsync::Context& ctx) -> xerrors::Error {
      auto modified = repo->HasModified(ctx);
      if (!modified.ok()) return modified.error();
      state.modified = *modified;
      return xerrors::Error::Plain("read only");  // roll back: the test changes nothing
    });
    if (err && err.ToString().find("read only") != std::string::npos) err = {};
  }
  if (err) state.error = err.ToString();
  return state;
}

// Relative path -> bytes of every file under `root`, minus `skip`.
std::map<std::string, std::string> Files(const fs::path& root, const std::set<std::string>& skip = {}) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    const std::string rel = fs::relative(e.path(), root).string();
    if (skip.count(rel) == 0) out[rel] = ReadText(e.path());
  }
  return out;
}

// Posts the HTTP orders in order, each until it is answered 200.
class HttpSender {
 public:
  explicit HttpSender(uint16_t port) : port_(port) {}
  ~HttpSender() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }

  void Start() {
    thread_ = std::thread([this] { Run(); });
  }
  int Acked() const { return acked_.load(); }
  std::vector<std::string> Unexpected() const {
    std::lock_guard l(mu_);
    return unexpected_;
  }

 private:
  void Run() {
    for (int i = 0; i < kHttpOrders && !stop_.load(); ++i) {
      const std::string body = SiteOrder(HttpId(i), i).dump();
      while (!stop_.load()) {
        httplib::Client cli("127.0.0.1", port_);
        cli.set_connection_timeout(2);
        cli.set_read_timeout(60);
        auto res = cli.Post("/site", httplib::Headers{{"Authorization", kToken}}, body, "application/json");
        if (res && res->status == 200) {
          acked_.store(i + 1);
          break;
        }
        if (res) {
          std::lock_guard l(mu_);
          unexpected_.push_back(HttpId(i) + ": " + std::to_string(res->status) + " " + res->body);
        }
        // The agent is down or starting: ask again shortly, as the control
        // centre would.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
  }

  uint16_t port_;
  std::atomic<bool> stop_{false};
  std::atomic<int> acked_{0};
  mutable std::mutex mu_;
  std::vector<std::string> unexpected_;
  std::thread thread_;
};

uint64_t Seed() {
  if (const char* s = std::getenv("CORVANE_ORDER_LOSS_SEED"); s != nullptr && *s != '\0') {
    return std::strtoull(s, nullptr, 10);
  }
  return std::random_device{}();
}

TEST(OrderLossTest, NoAcknowledgedOrderIsLostAcrossKillsAndTheFilesMatchAFreshRender) {
  auto broker = testsupport::RabbitmqBroker::FromEnvironment();
  ASSERT_TRUE(broker.ok()) << broker.error().ToString();
  const std::string queue = testsupport::UniqueName("order-loss");
  const std::string exchange = testsupport::UniqueName("order-loss-ex");
  testsupport::AmqpProbe probe(broker->url);
  ASSERT_FALSE(probe.error()) << probe.error().ToString();
  // Declared as the consumer declares them, so that nothing published before
  // the first connection is dropped.
  ASSERT_FALSE(probe.DeclareQueue(queue, true));
  ASSERT_FALSE(probe.DeclareExchange(exchange, "direct", true));
  ASSERT_FALSE(probe.Bind(queue, exchange, kRoutingKey));
  struct DropQueue {
    testsupport::AmqpProbe& probe;
    std::string queue;
    ~DropQueue() { (void)probe.DeleteQueue(queue); }
  } drop_queue{probe, queue};

  const auto began = std::chrono::steady_clock::now();
  auto elapsed = [&] {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    return std::to_string(ms.count()) + " ms";
  };
  const uint64_t seed = Seed();
  std::cout << "order-loss seed: " << seed << " (CORVANE_ORDER_LOSS_SEED=" << seed << " replays it)\n";
  RecordProperty("seed", std::to_string(seed));
  std::mt19937_64 rng(seed);
  // Progress (orders acknowledged since the restart) at which each kill
  // comes, and a pause after it so the kill lands anywhere in an order's
  // handling. The targets add up to at most 900 of the 1,000 orders, so
  // every kill finds both streams still running.
  std::vector<int> targets;
  std::vector<int> pauses_ms;
  for (int k = 0; k < kKills; ++k) {
    targets.push_back(std::uniform_int_distribution<int>(20, 75)(rng));
    pauses_ms.push_back(std::uniform_int_distribution<int>(0, 30)(rng));
  }

  const std::string rabbit = "  [confOption.rabbitMqOption]\n    rabbitUrl = \"" + broker->url +
                             "\"\n    rabbitExchangeName = \"" + exchange +
                             "\"\n    exchangeType = \"direct\"\n    routingKey = \"" + kRoutingKey +
                             "\"\n    queueName = \"" + queue + "\"\n";
  Agent agent("order_loss");
  // The node order comes first, over HTTP, before any kill.
  ASSERT_TRUE(agent.Start(rabbit)) << "spawn failed";
  {
    const json node = {{"id", "node-loss"},
                       {"memoryUsage", 1},
                       {"diskPath", (agent.dir() / "cache").string()},
                       {"diskRatio", 1},
                       {"maxSingleFileCacheInDisk", 1073741824},
                       {"maxSingleFileCacheInMemory", 1048576},
                       {"publicIpArray", {"127.0.0.1"}},
                       {"portBegin", 10000},
                       {"portEnd", 60000}};
    int status = -1;
    std::string body;
    ASSERT_TRUE(testsupport::WaitFor(
        [&] {
          httplib::Client cli("127.0.0.1", agent.port());
          cli.set_read_timeout(30);
          auto res = cli.Put("/config", httplib::Headers{{"Authorization", kToken}}, node.dump(), "application/json");
          if (!res) return false;
          status = res->status;
          body = res->body;
          return true;
        },
        kWaitMs))
        << agent.Stderr();
    ASSERT_EQ(status, 200) << body;
  }

  HttpSender sender(agent.port());
  sender.Start();
  int published = 0;
  auto publish_up_to = [&](int n) {
    for (; published < std::min(n, kBrokerOrders); ++published) {
      json msg = {{"instruct", "AddSite"}, {"data", SiteOrder(BrokerId(published), published)}};
      auto err = probe.Publish(exchange, kRoutingKey, msg.dump());
      if (err) return err;
    }
    return xerrors::Error();
  };
  auto ready = [&]() -> int {
    auto r = probe.Ready(queue);
    return r.ok() ? static_cast<int>(*r) : -1;
  };

  int mq_acked = 0;     // exact, measured while the agent is dead
  int mq_waiting = 0;  // in the queue at the last restart; its head may come back redelivered
  for (int k = 0; k < kKills; ++k) {
    SCOPED_TRACE("kill " + std::to_string(k + 1) + " (seed " + std::to_string(seed) + ")");
    const int http_at_start = sender.Acked();
    bool due = testsupport::WaitFor(
        [&] {
          if (auto err = publish_up_to(sender.Acked() + kBrokerLead); err) return false;
          const int r = ready();
          if (r < 0) return false;
          // At most one message is delivered and not yet acknowledged.
          const int mq_floor = std::max(mq_acked, published - r - 1);
          const bool head_done = mq_waiting == 0 || mq_floor >= mq_acked + 2;
          return head_done && (sender.Acked() - http_at_start) + (mq_floor - mq_acked) >= targets[k];
        },
        kWaitMs);
    ASSERT_TRUE(due) << "no progress: http " << sender.Acked() << ", published " << published << ", ready "
                     << ready() << "\n"
                     << agent.Stderr();
    std::this_thread::sleep_for(std::chrono::milliseconds(pauses_ms[k]));
    agent.Kill();

    // The broker has taken back the message in hand once the consumer is
    // gone; then the queue holds exactly what was not acknowledged.
    ASSERT_TRUE(testsupport::WaitFor(
        [&] {
          auto c = probe.Consumers(queue);
          return c.ok() && *c == 0;
        },
        kWaitMs));
    mq_waiting = ready();
    ASSERT_GE(mq_waiting, 0);
    mq_acked = published - mq_waiting;
    const int http_acked = sender.Acked();

    StoreState state = ReadStore(agent.store());
    ASSERT_EQ(state.error, "");
    std::vector<std::string> lost;
    for (int i = 0; i < http_acked; ++i) {
      if (state.site_ids.count(HttpId(i)) == 0) lost.push_back(HttpId(i));
    }
    for (int i = 0; i < mq_acked; ++i) {
      if (state.site_ids.count(BrokerId(i)) == 0) lost.push_back(BrokerId(i));
    }
    std::cout << elapsed() << ": kill " << k + 1 << ": http acknowledged " << http_acked << ", broker acknowledged "
              << mq_acked << ", stored " << state.site_ids.size() << "\n";
    ASSERT_TRUE(lost.empty()) << lost.size() << " acknowledged orders missing, first " << lost.front();
    ASSERT_TRUE(agent.Start(rabbit)) << "spawn failed";
  }

  // The last run takes every remaining order and renders every site.
  std::vector<std::string> all_ids;
  for (int i = 0; i < kHttpOrders; ++i) all_ids.push_back(HttpId(i));
  for (int i = 0; i < kBrokerOrders; ++i) all_ids.push_back(BrokerId(i));
  ASSERT_TRUE(testsupport::WaitFor(
      [&] {
        if (auto err = publish_up_to(sender.Acked() + kBrokerLead); err) return false;
        return sender.Acked() == kHttpOrders && published == kBrokerOrders && agent.RenderedAll(all_ids);
      },
      2 * kWaitMs))
      << "http " << sender.Acked() << ", published " << published << ", ready " << ready() << "\n"
      << agent.Stderr();
  std::cout << elapsed() << ": every order rendered\n";
  EXPECT_EQ(agent.Stop(), 0) << agent.Stderr();
  EXPECT_EQ(ready(), 0);
  EXPECT_EQ(sender.Unexpected(), std::vector<std::string>{});

  StoreState final_state = ReadStore(agent.store());
  ASSERT_EQ(final_state.error, "");
  EXPECT_FALSE(final_state.modified) << "records wait for a render pass: the files are behind the store";
  EXPECT_EQ(final_state.site_ids, std::set<std::string>(all_ids.begin(), all_ids.end()));

  // A second agent, with no broker, renders a copy of the store.
  Agent fresh("order_loss_fresh");
  fs::create_directories(fresh.store());
  fs::copy_file(agent.store() / data::kConfigDBName, fresh.store() / data::kConfigDBName);
  ASSERT_TRUE(fresh.Start(""));
  ASSERT_TRUE(testsupport::WaitFor([&] { return fresh.RenderedAll(all_ids); }, 2 * kWaitMs)) << fresh.Stderr();
  EXPECT_EQ(fresh.Stop(), 0) << fresh.Stderr();
  std::cout << elapsed() << ": fresh render done\n";

  const std::set<std::string> store_files = {data::kConfigDBName, std::string(data::kConfigDBName) + "-lock"};
  for (const auto& [root, skip] : std::vector<std::pair<std::string, std::set<std::string>>>{
           {"etc", {}}, {"store", store_files}}) {
    SCOPED_TRACE(root);
    auto mine = Files(agent.dir() / root, skip);
    auto theirs = Files(fresh.dir() / root, skip);
    std::vector<std::string> differ;
    for (const auto& [path, bytes] : mine) {
      auto it = theirs.find(path);
      if (it == theirs.end() || it->second != bytes) differ.push_back(path);
    }
    for (const auto& [path, bytes] : theirs) {
      if (mine.count(path) == 0) differ.push_back(path + " (only in the fresh render)");
    }
    EXPECT_GT(mine.size(), static_cast<size_t>(kHttpOrders)) << "too few files to compare";
    EXPECT_EQ(differ, std::vector<std::string>{});
  }
}

}  // namespace
