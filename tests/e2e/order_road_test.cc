// The road of orders through a node laid out as production has it: the
// control centre's instructions arrive over RabbitMQ, the agent (its real
// program) generates the proxy's files under /opt/ats, starts, reloads and
// restarts a real Traffic Server through a launch script and traffic_ctl,
// the plug-ins serve the sites, and what the proxy and the plug-ins write
// into the three pipes comes back to the fake control centre as packs.
//
// The process runs in namespaces of its own: a mount namespace with a
// temporary folder bound on /opt/ats (every fixed product path is real) and a
// network namespace (ports 80, 443 and 53 are private), reaching the test
// run's broker through a relay. It is a child subreaper, so the proxy's
// manager and server, detached by the launch script, are its children too:
// every process is stopped by its pid.

#include <fcntl.h>
#include <signal.h>
#include <sys/statvfs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/corvane/v1/node.pb.h"
#include "common/src/ip_location_testing.h"
#include "infrastructure/sql/sqlite/sqlite.h"
#include "internal/httpsrv/protojson.h"
#include "tests/support/fake_centre.h"
#include "tests/support/loopback_port.h"
#include "tests/support/managed_proxy.h"
#include "tests/support/node_process.h"
#include "tests/support/outer_relay.h"
#include "tests/support/proxy_harness.h"
#include "tests/support/rabbitmq_broker.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

#ifndef NODE_BINARY
#error NODE_BINARY must name the node program
#endif

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using proxytest::HttpRequest;
using proxytest::HttpResponse;
using testsupport::ReadText;
using testsupport::WriteText;
using Site = corvane::v1::Site;
using nodelog::v1::byteLog;

constexpr int kWaitMs = 60000;
constexpr char kOptAts[] = "/opt/ats";
constexpr char kConfigDir[] = "/opt/ats/etc/trafficserver";
constexpr char kLogDir[] = "/opt/ats/var/log/trafficserver";
constexpr char kRuntimeDir[] = "/opt/ats/var/trafficserver";
constexpr char kPluginDir[] = "/opt/ats/libexec/trafficserver";
constexpr char kCacheDir[] = "/opt/ats/var/cache";
// The origin's address: not the proxy's own 127.0.0.1, which the proxy
// would take for a request looping back to itself.
constexpr char kOriginAddress[] = "192.0.2.10";
constexpr char kToken[] = "e2e-access-token";
constexpr char kIpData[] = "ipdata.dat";
constexpr char kIpLoaded[] = "IP数据库加载成功";

std::string g_setup_error;
std::string g_opt_folder;

class NodeLayout : public ::testing::Environment {
 public:
  void SetUp() override {
    char tmpl[] = "/tmp/order-road-opt-ats-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
      g_setup_error = "mkdtemp failed";
      return;
    }
    g_opt_folder = tmpl;
    ::chmod(tmpl, 0755);
    for (auto step : {+[] { return proxytest::holdOuterNetwork(); },
                      +[] { return proxytest::enterPrivateMounts(g_opt_folder, kOptAts); },
                      +[] { return proxytest::enterPrivateNetwork(); },
                      +[] { return proxytest::addLoopbackAddress(std::string(kOriginAddress) + "/32"); },
                      +[] { return proxytest::becomeSubreaper(); }}) {
      if (g_setup_error = step(); !g_setup_error.empty()) return;
    }
  }
  void TearDown() override {
    std::error_code ec;
    if (!g_opt_folder.empty() && std::getenv("CORVANE_KEEP_PROXY_DIR") == nullptr) fs::remove_all(g_opt_folder, ec);
  }
};
[[maybe_unused]] const auto* const g_layout = ::testing::AddGlobalTestEnvironment(new NodeLayout);

// The conditions here make requests and read logs and packs: checked every
// 50 ms, for up to a minute.
template <typename Pred>
bool Eventually(Pred pred) {
  return testsupport::WaitFor(pred, kWaitMs, 50);
}

size_t Count(const std::vector<std::string>& lines, const std::string& text) {
  return static_cast<size_t>(std::count(lines.begin(), lines.end(), text));
}

size_t Occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

std::string ProtoJson(const google::protobuf::Message& m) {
  auto text = httpsrv::MarshalJSON(m);
  EXPECT_TRUE(text.ok()) << text.error().ToString();
  return text.ok() ? *text : "{}";
}

// The certificate a TLS server presents for `server_name`, as PEM.
std::string PeerCertificate(uint16_t port, const std::string& server_name) {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
  std::unique_ptr<BIO, decltype(&BIO_free_all)> bio(BIO_new_ssl_connect(ctx.get()), &BIO_free_all);
  BIO_set_conn_hostname(bio.get(), ("127.0.0.1:" + std::to_string(port)).c_str());
  SSL* ssl = nullptr;
  BIO_get_ssl(bio.get(), &ssl);
  SSL_set_tlsext_host_name(ssl, server_name.c_str());
  if (BIO_do_connect(bio.get()) <= 0 || BIO_do_handshake(bio.get()) <= 0) return "";
  std::unique_ptr<X509, decltype(&X509_free)> cert(SSL_get1_peer_certificate(ssl), &X509_free);
  if (!cert) return "";
  std::unique_ptr<BIO, decltype(&BIO_free)> mem(BIO_new(BIO_s_mem()), &BIO_free);
  PEM_write_bio_X509(mem.get(), cert.get());
  char* data = nullptr;
  const long size = BIO_get_mem_data(mem.get(), &data);
  return std::string(data, static_cast<size_t>(size));
}

// What the fake centre decoded, by record type.
struct Received {
  std::vector<nodelog::v1::rawAtsLog> raws;
  size_t highs = 0;
  std::vector<nodelog::v1::siteRealFlowInfo> flows;
  std::vector<nodelog::v1::WafLog> wafs;
  std::vector<nodelog::v1::nodeInnerLog> nodes;
};

Received Decode(const std::vector<testsupport::FakeCentre::Pack>& packs) {
  Received r;
  for (const auto& p : packs) {
    for (const auto& b : p.pack.data()) {
      switch (b.ty()) {
        case byteLog::logTpRawAtsLog:
          if (nodelog::v1::rawAtsLog m; m.ParseFromString(b.data())) r.raws.push_back(m);
          break;
        case byteLog::logTpHighAtsLog:
          if (nodelog::v1::highAtsLog m; m.ParseFromString(b.data())) ++r.highs;
          break;
        case byteLog::logTpRealFlowLog:
          if (nodelog::v1::siteRealFlowInfo m; m.ParseFromString(b.data())) r.flows.push_back(m);
          break;
        case byteLog::logTpWAF:
          if (nodelog::v1::WafLog m; m.ParseFromString(b.data())) r.wafs.push_back(m);
          break;
        case byteLog::logTpNodeInnerLog:
          if (nodelog::v1::nodeInnerLog m; m.ParseFromString(b.data())) r.nodes.push_back(m);
          break;
        default:
          break;
      }
    }
  }
  return r;
}

class OrderRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_setup_error.empty()) GTEST_SKIP() << "no private node layout: " << g_setup_error;
    auto broker = testsupport::RabbitmqBroker::FromEnvironment();
    ASSERT_TRUE(broker.ok()) << broker.error().ToString();
    broker_ = *broker;
    ASSERT_EQ(relay_.start(static_cast<uint16_t>(broker_.amqp_port)), "");
    ASSERT_EQ(dns_.start(53), "");
    origin_ = std::make_unique<proxytest::Origin>([](const proxytest::Origin::Request& request) {
      proxytest::Origin::Reply reply;
      reply.headers = {{"Cache-Control", "max-age=600"}, {"Content-Type", "text/plain"}};
      reply.body = "origin says " + request.path + "\n";
      for (const auto& [key, value] : request.headers) reply.body += key + ": " + value + "\n";
      return reply;
    });
    ASSERT_EQ(origin_->start(kOriginAddress), "");
    centre_ = std::make_unique<testsupport::FakeCentre>();

    queue_ = testsupport::UniqueName("e2e-orders");
    exchange_ = testsupport::UniqueName("e2e-centre");
    probe_ = std::make_unique<testsupport::AmqpProbe>(broker_.url);
    ASSERT_FALSE(probe_->error()) << probe_->error().ToString();
    ASSERT_FALSE(probe_->DeclareExchange(exchange_, "direct", true));
    ASSERT_FALSE(probe_->DeclareQueue(queue_, true));
    ASSERT_FALSE(probe_->Bind(queue_, exchange_, "node-e2e"));

    LayOutProxy();
    WriteAgentConfig();
    StartAgent();
  }

  void TearDown() override {
    if (agent_pid_ > 0) {
      ::kill(agent_pid_, SIGTERM);
      std::optional<int> code;
      if (!testsupport::AwaitExit(agent_pid_, kWaitMs, &code)) {
        ::kill(agent_pid_, SIGKILL);
        testsupport::AwaitExit(agent_pid_, kWaitMs, &code);
      }
    }
    if (!scripts_.dir.empty()) proxytest::killProxy(scripts_);
    proxytest::reapEnded();
    if (HasFailure()) {
      std::string errors;
      for (const auto& entry : AgentLog()) {
        if (entry.value("Level", "") == "ERROR" && errors.size() < 20000) errors += entry.dump() + "\n";
      }
      std::cout << "---- agent errors ----\n" << errors << "---- agent log (tail) ----\n" << Tail(AgentLogText(), 6000) << "\n---- agent stderr ----\n"
                << ReadText(agent_dir_ / "stderr") << "\n---- manager ----\n" << Tail(scripts_.managerOutput(), 4000)
                << "\n---- diags.log ----\n" << Tail(ReadText(std::string(kLogDir) + "/diags.log"), 8000) << "\n";
    }
    // Kept for post-mortems, as the proxy harness keeps its folder.
    if (std::getenv("CORVANE_KEEP_PROXY_DIR") != nullptr) {
      std::error_code ec;
      fs::copy(agent_dir_.path(), std::string(kOptAts) + "/agent", fs::copy_options::recursive, ec);
      std::cout << "kept in " << g_opt_folder << "\n";
    }
    if (probe_) (void)probe_->DeleteQueue(queue_);
    centre_.reset();
    origin_.reset();
    dns_.stop();
    relay_.stop();
  }

  static std::string Tail(const std::string& text, size_t max) {
    return text.size() <= max ? text : text.substr(text.size() - max);
  }

  // A proxy installation with its prefix at /opt/ats: the stock files, the
  // plug-ins in the plug-in folder, the pipe folder, the runroot, the launch
  // script and the control tool.
  void LayOutProxy() {
    for (const char* dir : {kConfigDir, kLogDir, kRuntimeDir, kPluginDir, kCacheDir, "/opt/ats/share/trafficserver",
                            "/opt/ats/lib", "/opt/ats/scripts"}) {
      fs::create_directories(dir);
    }
    std::error_code ec;
    fs::copy("/etc/trafficserver", kConfigDir, fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
    ASSERT_FALSE(ec) << ec.message();
    for (const auto& [name, path] : std::map<std::string, std::string>{{"pulvane_plugin.so", PULVANE_PLUGIN_PATH},
                                                                        {"tavrel_plugin.so", TAVREL_PLUGIN_PATH},
                                                                        {"grellin_plugin.so", GRELLIN_PLUGIN_PATH}}) {
      fs::create_symlink(path, std::string(kPluginDir) + "/" + name);
    }
    const std::string runroot = std::string(kOptAts) + "/runroot.yaml";
    WriteText(runroot, std::string("prefix: /opt/ats\nexec_prefix: /usr\nbindir: ") + TS_BINDIR +
                           "\nsbindir: " + TS_BINDIR +
                           "\nsysconfdir: /opt/ats/etc/trafficserver\ndatadir: /opt/ats/share/trafficserver\n"
                           "includedir: /usr/include\nlibdir: /usr/lib/trafficserver\n"
                           "libexecdir: /opt/ats/libexec/trafficserver\nlocalstatedir: /opt/ats/var\n"
                           "runtimedir: /opt/ats/var/trafficserver\nlogdir: /opt/ats/var/log/trafficserver\n"
                           "cachedir: /opt/ats/var/trafficserver\n");
    // The IP-location database the agent names; the plug-in loads it from
    // its runtime folder.
    using cdn_common::testing::IpDbBuilder;
    IpDbBuilder db;
    db.add({IpDbBuilder::ip(127, 0, 0, 0), IpDbBuilder::ip(127, 255, 255, 255), cdn_common::testing::toGb2312("本机"),
            cdn_common::testing::toGb2312("回环")});
    IpDbBuilder::writeFile(kRuntimeDir, kIpData, db.build());

    // What this private instance needs on top of the generated
    // records.config, given as the proxy's environment overrides so that
    // the agent's file stays as it writes it.
    const std::vector<std::pair<std::string, std::string>> env = {
        {"TS_RUNROOT", runroot},
        {"PROXY_CONFIG_ADMIN_USER_ID", "#-1"},
        {"PROXY_CONFIG_CRASH_LOG_HELPER", "NULL"},
        {"PROXY_CONFIG_DNS_NAMESERVERS", "127.0.0.1"},
        {"PROXY_CONFIG_HTTP_PARENT_PROXY_SELF_DETECT", "0"},
        {"PROXY_CONFIG_HTTP_WAIT_FOR_CACHE", "1"},
        {"PROXY_CONFIG_HTTP_INSERT_RESPONSE_VIA_STR", "2"},
        {"PROXY_CONFIG_EXEC_THREAD_AUTOCONFIG", "0"},
        {"PROXY_CONFIG_EXEC_THREAD_AFFINITY", "0"},
        {"PROXY_CONFIG_CACHE_THREADS_PER_DISK", "2"},
        {"PROXY_CONFIG_NET_CONNECTIONS_THROTTLE", "1000"},
        {"PROXY_CONFIG_CACHE_DIR_SYNC_FREQUENCY", "1"},
        {"PROXY_CONFIG_PROCESS_MANAGER_TIMEOUT", "1"},
        {"PROXY_CONFIG_LM_PSERVER_TIMEOUT_SECS", "0"},
        {"PROXY_CONFIG_LM_PSERVER_TIMEOUT_MSECS", "100"},
        {"PROXY_CONFIG_CONFIG_UPDATE_INTERVAL_MS", "200"},
    };
    ASSERT_EQ(proxytest::writeManagedProxyScripts("/opt/ats/scripts", kRuntimeDir, TS_BINDIR, env, &scripts_), "");
  }

  void WriteAgentConfig() {
    const std::string d = agent_dir_.path().string();
    const std::string flow = std::string(kLogDir) + "/traffic_statistics.pipe";
    port_ = testsupport::FreeLoopbackPort();
    WriteText(agent_dir_ / "config.toml",
              "dbPath = \"" + d + "/data.db\"\n"
              "[log]\nlogPrefix = \"" + d + "/log/node.log\"\nlogLevel = \"info\"\n"
              "[http]\nlistenAddr = \"127.0.0.1:" + std::to_string(port_) + "\"\naccessLog = \"" + d +
                  "/log/access.log\"\naccessToken = \"" + kToken + "\"\n"
              "[confOption]\nsavePath = \"" + d + "/store\"\natsRoot = \"/opt/ats\"\n"
              "tsOriginConfigPath = \"" + kConfigDir + "\"\ncertPath = \"ssl\"\npriPath = \"ssl\"\n"
              "IPResourcePath = \"" + kIpData + "\"\n"
              "[confOption.unReloadableConf]\n\"records.config\" = [\"/server_ports/p\"]\n"
              "[confOption.rabbitMqOption]\nrabbitUrl = \"amqp://guest:guest@127.0.0.1:" +
                  std::to_string(broker_.amqp_port) + "/\"\nrabbitExchangeName = \"" + exchange_ +
                  "\"\nexchangeType = \"direct\"\nroutingKey = \"node-e2e\"\nqueueName = \"" + queue_ + "\"\n"
              "[reportOption]\nupSatatUrl = \"" + centre_->Url("/status") + "\"\nrealFlowPath = \"" + flow +
                  "\"\nlevelDBPath = \"" + d + "/leveldb\"\npre1minute = \"" + d + "/log/per1m.log\"\n"
                  "uploadHttpUrl = \"" + centre_->Url("/pack") + "\"\nsendTimeoutForHttp = 2\n"
              "[heartOption]\naddr = \"" + centre_->Url("/heart") + "\"\ninternal = 1\n"
              "[tsMgrOption]\nlaunchShellPath = \"" + scripts_.launch + "\"\nctlShellPath = \"" + scripts_.ctl +
                  "\"\ncheckIsRunningInternal = 1\n"
              // The module service answers nothing useful: no module is
              // fetched, nothing is loaded into the kernel.
              "[bbr]\naddr = \"" + centre_->Url("/bbr") + "\"\ntoken = \"bbr-token\"\n");
  }

  void StartAgent() {
    testsupport::SpawnOptions o;
    o.argv = {NODE_BINARY, "-c", (agent_dir_ / "config.toml").string()};
    o.env = testsupport::EnvironmentWithout({"corvane_qx_allow_call_reject_method", "TS_RUNROOT"});
    // The host's port range and congestion control stay as they are.
    o.env->push_back("corvane-qx-zorvik-disable-apply-sys-dial-port-range=true");
    o.env->push_back("corvane-qx-disable-bbr=true");
    o.dir = agent_dir_.path();
    o.stdout_path = agent_dir_ / "stdout";
    o.stderr_path = agent_dir_ / "stderr";
    ASSERT_EQ(testsupport::Spawn(o, &agent_pid_), 0);
    ASSERT_TRUE(Eventually([&] { return AgentLogText().find("\"Msg\":\"version\"") != std::string::npos; }))
        << ReadText(agent_dir_ / "stderr");
  }

  std::string AgentLogText() const { return ReadText(agent_dir_ / "log" / "node.log"); }

  // The agent's log entries with one of these messages (all when empty),
  // in order.
  std::vector<json> AgentLog(const std::set<std::string>& messages = {}) const {
    std::vector<json> out;
    std::istringstream in(AgentLogText());
    for (std::string line; std::getline(in, line);) {
      if (!messages.empty() && std::none_of(messages.begin(), messages.end(), [&](const std::string& m) {
            return line.find("\"Msg\":\"" + m + "\"") != std::string::npos;
          })) {
        continue;
      }
      auto doc = json::parse(line, nullptr, false);
      if (doc.is_object()) out.push_back(std::move(doc));
    }
    return out;
  }

  // Until the proxy operator has finished the pass that took the last
  // announcement of written files: its fingerprint is stored (a restart it
  // chose is done) and, on the reload path, the plug-in has been told.
  // Later orders then take passes of their own.
  void AwaitSettled() {
    auto db = sqlite::Database::Open((agent_dir_ / "data.db").string());
    ASSERT_TRUE(db.ok()) << db.error().ToString();
    ASSERT_TRUE(Eventually([&] {
      const auto log = AgentLog({"变化的文件", "md5信息", "changed files"});
      auto last = [&](const char* msg) {
        auto it = std::find_if(log.rbegin(), log.rend(), [&](const json& e) { return e["Msg"] == msg; });
        return it == log.rend() ? -1 : static_cast<long>(log.rend() - it) - 1;
      };
      const long md5 = last("md5信息");
      if (md5 < 0 || md5 < last("变化的文件")) return false;
      const std::string fingerprint = log[md5].value("new", "");
      if (fingerprint == log[md5].value("old", "") && last("changed files") < md5) return false;
      auto row = (*db)->QueryRow("SELECT un_reloadable_config_md_str FROM stats WHERE id = 1");
      return row.ok() && row->Text(0) == fingerprint;
    }));
  }

  void Publish(const std::string& instruct, const std::string& data = "") {
    const std::string body =
        "{\"instruct\":\"" + instruct + "\"" + (data.empty() ? "" : ",\"data\":" + data) + "}";
    ASSERT_FALSE(probe_->Publish(exchange_, "node-e2e", body));
  }

  void AwaitQueueDrained() {
    ASSERT_TRUE(Eventually([&] {
      auto ready = probe_->Ready(queue_);
      return ready.ok() && *ready == 0;
    }));
  }

  HttpResponse Get(const std::string& host, const std::string& target) {
    HttpRequest request;
    request.host = host;
    request.target = target;
    request.headers = {{"User-Agent", "e2e-client/1.0"}};
    request.timeout = std::chrono::milliseconds(10000);
    return proxytest::fetch(80, request);
  }

  // Polls until a request answers as `pred` wants; the last answer.
  template <typename Pred>
  HttpResponse AwaitAnswer(const std::string& host, const std::string& target, Pred pred) {
    HttpResponse last;
    Eventually([&] {
      last = Get(host, target);
      return pred(last);
    });
    return last;
  }

  size_t IpLoads() const { return Occurrences(ReadText(std::string(kLogDir) + "/diags.log"), kIpLoaded); }

  // The orders of the road.
  static std::string SetConfig() {
    corvane::v1::SetConfigReq req;
    req.set_id("node-e2e");
    req.set_memory_usage(1);
    req.set_disk_path(kCacheDir);
    // About 256 MiB of the file system holding the cache folder.
    struct statvfs vfs {};
    ::statvfs(kCacheDir, &vfs);
    const uint64_t total = static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize;
    req.set_disk_ratio(std::max<int64_t>(1, static_cast<int64_t>((uint64_t{256} << 20) * 10000 / std::max<uint64_t>(total, 1))));
    req.set_max_single_file_cache_in_disk(int64_t{1} << 30);
    req.set_max_single_file_cache_in_memory(int64_t{1} << 20);
    req.add_public_ip_array("127.0.0.1");
    req.set_enable_bbr(true);
    req.set_port_begin(20000);
    req.set_port_end(30000);
    // The sites' own WAF rules work under the node's guard switch.
    req.set_enable_guard_node(true);
    return ProtoJson(req);
  }

  // a.test: the apex ("@") and www, HTTP and HTTPS, static files cached by
  // a page rule, a WAF custom rule on /admin.
  // What every site order carries: names, version 1, the protocol mode,
  // the security level and the referer strategy.
  static Site BaseSite(const std::string& id, const std::string& domain, const std::string& user) {
    Site s;
    s.set_id(id);
    s.set_domain(domain);
    s.set_user_id(user);
    s.set_region_id("r1");
    s.set_version(1);
    s.mutable_protocol_config()->set_ty(Site::ProtocolConfig::ProtocolHTTPOrHTTPS);
    s.mutable_security_setting()->set_level(Site::SecuritySetting::Close);
    s.mutable_anti_stealing_link_config()->set_empty_referer_strategy(
        Site::AntiStealingLinkConfig::EmptyRefererStrategyRightful);
    return s;
  }

  Site SiteA() const {
    Site s = BaseSite("sa", "a.test", "user-a");
    for (const char* name : {"@", "www"}) {
      auto* host = s.mutable_subdomain()->add_data();
      host->set__type("A");
      host->set_name(name);
      host->set_value(kOriginAddress);
      SetOriginPort(*host);
    }
    s.mutable_cache_config()->set_cache_level(Site::CacheConfig::CacheLevelStandard);
    s.mutable_cache_config()->set_follow_origin(true);
    AddCachePageRule(s);
    auto* rule = s.mutable_firewall_config()->add_data();
    rule->set_id("fw-admin");
    rule->set_name("block-admin");
    // The path variable is the pristine path without its leading slash.
    rule->set_expression("http.request.uri.path eq \"admin\"");
    rule->set_operation(Site::FirewallConfig::FirewallMatchOperationBlock);
    rule->set_property(1);
    rule->set_is_enabled(true);
    return s;
  }

  void SetOriginPort(Site::Subdomain& host) const {
    host.mutable_origin_protocol()->set_protocol(Site::Subdomain::OriginProtocol::http);
    host.mutable_origin_protocol()->set_port(origin_->port());
  }

  static void AddCachePageRule(Site& s) {
    auto* rule = s.mutable_page_rule_config()->add_data();
    rule->set_property(1);
    rule->set_url("www.a.test/static/*");
    rule->set_is_enabled(true);
    rule->add_options()->set_edge_cache_ttl(600);
  }

  // w.test: a wildcard host whose responses carry X-Wild; plain HTTP only,
  // as no certificate is sent for it.
  Site SiteW() const {
    Site s = BaseSite("sw", "w.test", "user-w");
    s.mutable_protocol_config()->set_ty(Site::ProtocolConfig::ProtocolForceHTTP);
    auto* host = s.mutable_subdomain()->add_data();
    host->set__type("A");
    host->set_name("*");
    host->set_value(kOriginAddress);
    SetOriginPort(*host);
    auto* response = s.mutable_transform_rule_config()->add_response_rewrites();
    response->set_name("mark");
    response->set_property(1);
    response->set_match_rule("true");
    response->set_is_enabled(true);
    auto* header = response->add_rewrites()->mutable_set_static();
    header->set_name("X-Wild");
    header->set_value("yes");
    return s;
  }

  // Version 2 of a.test: a request header rule and a redirecting page rule.
  static std::string PatchA() {
    corvane::v1::PatchSiteReq req;
    req.set_version(2);
    req.set_id("sa");
    Site& s = *req.mutable_data();
    auto* request = s.mutable_transform_rule_config()->add_request_rewrites();
    request->set_name("tag");
    request->set_property(1);
    request->set_match_rule("true");
    request->set_is_enabled(true);
    auto* header = request->add_rewrites()->mutable_set_static();
    header->set_name("X-Edge-Rule");
    header->set_value("patched");
    AddCachePageRule(s);
    auto* moved = s.mutable_page_rule_config()->add_data();
    moved->set_property(2);
    moved->set_url("www.a.test/old/*");
    moved->set_is_enabled(true);
    auto* forward = moved->add_options()->mutable_forwarding_url();
    forward->set_status_code(301);
    forward->set_destination_url("http://www.a.test/new");
    return ProtoJson(req);
  }

  static std::string AddSite(const Site& site) {
    corvane::v1::AddSiteReq req;
    *req.mutable_data() = site;
    return ProtoJson(req);
  }

  std::string MakeCertificate() {
    const std::string dir = agent_dir_.path().string();
    testsupport::SpawnOptions o;
    o.argv = {"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
              "/CN=www.a.test", "-addext", "subjectAltName=DNS:www.a.test,DNS:a.test", "-keyout", dir + "/a.key",
              "-out", dir + "/a.pem"};
    o.dir = agent_dir_.path();
    o.stdout_path = agent_dir_ / "openssl.out";
    o.stderr_path = agent_dir_ / "openssl.err";
    pid_t pid = -1;
    std::optional<int> code;
    EXPECT_EQ(testsupport::Spawn(o, &pid), 0);
    EXPECT_TRUE(testsupport::AwaitExit(pid, kWaitMs, &code));
    EXPECT_EQ(code, 0) << ReadText(agent_dir_ / "openssl.err");
    key_ = ReadText(agent_dir_ / "a.key");
    return ReadText(agent_dir_ / "a.pem");
  }

  std::string SendTls(const std::string& cert) {
    corvane::v1::SendTlsReq req;
    req.set_domain("a.test");
    req.set_cert(cert);
    req.set_key(key_);
    return ProtoJson(req);
  }

  testsupport::RabbitmqBroker broker_;
  proxytest::OuterRelay relay_;
  proxytest::DnsStub dns_;
  std::unique_ptr<proxytest::Origin> origin_;
  std::unique_ptr<testsupport::FakeCentre> centre_;
  std::unique_ptr<testsupport::AmqpProbe> probe_;
  std::string queue_, exchange_;
  proxytest::ManagedProxyScripts scripts_;
  testsupport::TempDir agent_dir_{"order_road_agent"};
  uint16_t port_ = 0;
  pid_t agent_pid_ = -1;
  std::string key_;
};

TEST_F(OrderRoadTest, OrdersTravelFromTheCentreThroughAgentAndProxyAndBack) {
  // 1. The node's configuration, two sites and a certificate, as the
  // control centre publishes them.
  const std::string cert = MakeCertificate();
  Publish("SetConfig", SetConfig());
  Publish("AddSite", AddSite(SiteA()));
  Publish("AddSite", AddSite(SiteW()));
  Publish("SendTls", SendTls(cert));
  AwaitQueueDrained();

  // 2. Every file is written; the first announcement restarts the proxy,
  // which then serves the sites.
  const std::string conf = kConfigDir;
  const std::string jsons = conf + "/json/";
  const std::vector<std::string> files = {conf + "/records.config", conf + "/storage.config", conf + "/remap.config", conf + "/parent.config",
        conf + "/ssl_multicert.config", conf + "/cache.config", conf + "/plugin.config", conf + "/logging.yaml",
        jsons + "node.json", jsons + "traffic_statistics.json", jsons + "a.test.json", jsons + "a.test_sec.json",
        jsons + "www.a.test.json", jsons + "www.a.test_sec.json", jsons + "*.w.test.json",
        jsons + "*.w.test_sec.json"};
  auto missing = [&] {
    std::string names;
    for (const auto& file : files) names += fs::exists(file) ? "" : file + " ";
    return names;
  };
  EXPECT_TRUE(Eventually([&] { return missing().empty(); })) << "missing: " << missing();
  EXPECT_EQ(ReadText(conf + "/plugin.config"), "pulvane_plugin.so\ntavrel_plugin.so\ngrellin_plugin.so\n");
  EXPECT_TRUE(Eventually([&] { return ReadText(conf + "/ssl/a.test.cert") == cert; }))
      << "the uploaded certificate is not in " << conf << "/ssl";
  ASSERT_TRUE(Eventually([&] { return Count(scripts_.launches(), "restart") >= 1; })) << scripts_.managerOutput();
  // The first pass of the operator, on the first announcement, met no
  // stored fingerprint: it restarted the proxy and reloaded nothing.
  const auto first_pass = AgentLog({"md5信息", "reload ats config", "restart ats server"});
  ASSERT_GE(first_pass.size(), 2u);
  EXPECT_EQ(first_pass[0].value("Msg", ""), "md5信息");
  EXPECT_EQ(first_pass[0].value("old", ""), "UNKNOWN");
  EXPECT_EQ(first_pass[1].value("Msg", ""), "restart ats server");
  HttpResponse served = AwaitAnswer("www.a.test", "/hello", [](const HttpResponse& r) { return r.status == 200; });
  ASSERT_EQ(served.status, 200) << scripts_.managerOutput();
  EXPECT_EQ(served.body.rfind("origin says /hello\n", 0), 0u) << served.body;
  EXPECT_EQ(AwaitAnswer("x.w.test", "/w", [](const HttpResponse& r) { return r.status == 200; }).header("X-Wild"),
            "yes");

  // 3. A patch of a.test takes the reload path: three reloads of the
  // proxy's files, then the plug-in is told which host files changed.
  AwaitSettled();
  const size_t restarts = Count(scripts_.launches(), "restart");
  const size_t reloads_before = Count(scripts_.ctlCalls(), "config reload");
  auto is = [](const json& e, const char* msg) { return e.value("Msg", "") == msg; };
  const std::set<std::string> pass = {"md5信息", "reload ats config", "changed files"};
  const size_t entries_before = AgentLog(pass).size();
  Publish("PatchSite", PatchA());
  std::vector<json> log;
  size_t told = 0;
  ASSERT_TRUE(Eventually([&] {
    log = AgentLog(pass);
    for (size_t i = entries_before; i < log.size(); ++i) {
      if (is(log[i], "changed files") && log[i].dump().find("\"www.a.test\"") != std::string::npos) {
        told = i;
        return true;
      }
    }
    return false;
  }));
  size_t pass_reloads = 0;
  for (size_t i = told; i-- > entries_before && !is(log[i], "md5信息");) pass_reloads += is(log[i], "reload ats config");
  EXPECT_EQ(pass_reloads, 3u);
  EXPECT_GE(Count(scripts_.ctlCalls(), "config reload"), reloads_before + 3);
  EXPECT_EQ(Count(scripts_.launches(), "restart"), restarts);

  // 4. The site's features as visitors and the origin see them.
  AwaitAnswer("www.a.test", "/hdr", [&](const HttpResponse&) {
    auto heads = origin_->heads("/hdr");
    return !heads.empty() && heads.back().find("X-Edge-Rule: patched") != std::string::npos;
  });
  auto heads = origin_->heads("/hdr");
  ASSERT_FALSE(heads.empty());
  EXPECT_NE(heads.back().find("X-Edge-Rule: patched"), std::string::npos) << heads.back();
  HttpResponse moved = AwaitAnswer("www.a.test", "/old/page", [](const HttpResponse& r) { return r.status == 301; });
  EXPECT_EQ(moved.status, 301);
  EXPECT_EQ(moved.header("Location"), "http://www.a.test/new");

  HttpResponse first = Get("www.a.test", "/static/app.js");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(proxytest::viaCacheLookup(first), 'M') << first.header("Via");
  // A request right after the first may still miss while the object is
  // being written: the hit is the answer that did not reach the origin.
  int fetched_before_hit = 0;
  HttpResponse again = AwaitAnswer("www.a.test", "/static/app.js", [&](const HttpResponse& r) {
    const bool hit = proxytest::viaCacheLookup(r) == 'H';
    if (!hit) fetched_before_hit = origin_->requests("/static/app.js");
    return hit;
  });
  EXPECT_EQ(proxytest::viaCacheLookup(again), 'H') << again.header("Via");
  EXPECT_EQ(origin_->requests("/static/app.js"), std::max(fetched_before_hit, 1));

  HttpRequest tls;
  tls.host = "www.a.test";
  tls.target = "/secure";
  std::string tls_error;
  HttpResponse secure = proxytest::fetchTls(443, "www.a.test", tls, &tls_error);
  EXPECT_EQ(secure.status, 200) << tls_error;
  EXPECT_EQ(PeerCertificate(443, "www.a.test"), cert);

  EXPECT_EQ(AwaitAnswer("www.a.test", "/admin", [](const HttpResponse& r) { return r.status == 403; }).status, 403);
  EXPECT_EQ(Get("a.test", "/apex").status, 200);

  // 5 and 6. The access log, real flow and the WAF event come back from
  // the pipes in packs, with node statistics and the node status.
  Received got;
  auto has_raw = [&] {
    return std::any_of(got.raws.begin(), got.raws.end(), [](const auto& r) {
      // Access-log records name the site; the user is left to the centre.
      // (A request served before the last restart may leave no record: the
      // proxy's buffer goes with the stopped process.)
      return r.url() == "http://www.a.test/hdr" && r.siteid() == "sa";
    });
  };
  auto has_flow = [&] {
    return std::any_of(got.flows.begin(), got.flows.end(),
                       [](const auto& f) { return f.rawsite() == "a.test" && f.userid() == "user-a"; });
  };
  auto waf = [&]() -> const nodelog::v1::WafLog* {
    for (const auto& w : got.wafs) {
      if (w.ruleid() == "fw-admin") return &w;
    }
    return nullptr;
  };
  auto running = [&] {
    return std::any_of(got.nodes.begin(), got.nodes.end(),
                       [](const auto& n) { return n.atsstat() == nodelog::v1::Running; });
  };
  EXPECT_TRUE(Eventually([&] {
    got = Decode(centre_->Packs());
    return has_raw() && got.highs > 0 && has_flow() && waf() != nullptr && running();
  })) << "raw " << has_raw() << " high " << got.highs << " flow " << has_flow() << " waf "
               << (waf() != nullptr) << " node running " << running() << "; first access-log record: "
               << (got.raws.empty() ? "none" : got.raws.front().DebugString());
  if (const auto* w = waf()) {
    // Every field of the pipe's record, and the site it belongs to.
    EXPECT_GT(w->timestamp(), 0);
    for (const std::string& field : {w->rayid(), w->ruleid(), w->rulename(), w->servetype(),
                                     w->triggeringcondition(), w->action(), w->result(), w->location(), w->query()}) {
      EXPECT_FALSE(field.empty()) << w->DebugString();
    }
    EXPECT_EQ(w->ipv4(), "127.0.0.1");
    EXPECT_EQ(w->domain(), "www.a.test");
    EXPECT_EQ(w->method(), "GET");
    EXPECT_EQ(w->httpversion(), "HTTP/1.1");
    EXPECT_EQ(w->ua(), "e2e-client/1.0");
    EXPECT_EQ(w->siteid(), "sa");
    EXPECT_EQ(w->userid(), "user-a");
  }
  EXPECT_TRUE(Eventually([&] {
    for (const auto& body : centre_->Statuses()) {
      auto doc = json::parse(body, nullptr, false);
      if (doc.is_object() && doc.value("sync_status", "") == "1") return true;
    }
    return false;
  })) << "no node status with sync_status 1";

  // A purge of the cached file: the next request goes to the origin.
  const int fetched = origin_->requests("/static/app.js");
  corvane::v1::CleanCacheForSiteReq purge;
  purge.set_id("sa");
  purge.set_method(corvane::v1::CleanCacheForSiteReq::MethodPath);
  purge.add_urls("http://www.a.test/static/app.js");
  // The scan sees the object once the cache directory is synced: purge until
  // the next request misses.
  EXPECT_TRUE(Eventually([&] {
    Publish("CleanCacheForSite", ProtoJson(purge));
    AwaitQueueDrained();
    return proxytest::viaCacheLookup(Get("www.a.test", "/static/app.js")) == 'M';
  }));
  EXPECT_GT(origin_->requests("/static/app.js"), fetched);

  // The wildcard site goes: its host files and the plug-in's record of it.
  corvane::v1::RemoveSiteReq remove;
  remove.set_id("sw");
  Publish("RemoveSite", ProtoJson(remove));
  // The two files are removed one after the other: wait until both are gone.
  EXPECT_TRUE(Eventually(
      [&] { return !fs::exists(jsons + "*.w.test.json") && !fs::exists(jsons + "*.w.test_sec.json"); }));
  EXPECT_TRUE(Eventually([&] {
    return ReadText(std::string(kLogDir) + "/diags.log").find("[*.w.test]开始删除waf站点配置") != std::string::npos;
  })) << "the plug-ins were not told that *.w.test is gone";
  HttpResponse gone = AwaitAnswer("x.w.test", "/w", [](const HttpResponse& r) { return r.header("X-Wild").empty(); });
  EXPECT_EQ(gone.header("X-Wild"), "") << gone.status;

  // The proxy dies: keep-running starts it again, and the IP database is
  // loaded into the new process.
  const size_t starts = Count(scripts_.launches(), "start");
  const size_t ip_loads = IpLoads();
  EXPECT_GE(ip_loads, 1u);
  proxytest::killProxy(scripts_);
  EXPECT_TRUE(Eventually([&] { return Count(scripts_.launches(), "start") > starts; }));
  EXPECT_EQ(AwaitAnswer("www.a.test", "/back", [](const HttpResponse& r) { return r.status == 200; }).status, 200);
  EXPECT_TRUE(Eventually([&] { return IpLoads() > ip_loads; }));

  // Stop: the expected state is stored as stopped, and nothing starts the
  // proxy again.
  Publish("Stop");
  EXPECT_TRUE(Eventually([&] { return Count(scripts_.launches(), "stop") >= 1; }));
  auto db = sqlite::Database::Open((agent_dir_ / "data.db").string());
  ASSERT_TRUE(db.ok()) << db.error().ToString();
  EXPECT_TRUE(Eventually([&] {
    auto row = (*db)->QueryRow("SELECT is_running FROM stats WHERE id = 1");
    return row.ok() && row->Int(0) == 2;
  }));
  EXPECT_TRUE(Eventually([&] { return Get("www.a.test", "/down").status == 0; }));
  // Several node status reports see the proxy down; meanwhile no start.
  const size_t launches = scripts_.launches().size();
  const size_t statuses = centre_->Statuses().size();
  EXPECT_TRUE(Eventually([&] { return centre_->Statuses().size() >= statuses + 4; }));
  const auto statuses_now = centre_->Statuses();
  EXPECT_EQ(json::parse(statuses_now.back(), nullptr, false).value("ats_is_running", false), false);
  EXPECT_EQ(scripts_.launches().size(), launches);

  // Start: the proxy serves again.
  Publish("Start");
  EXPECT_TRUE(Eventually([&] { return scripts_.launches().size() > launches; }));
  EXPECT_EQ(AwaitAnswer("www.a.test", "/again", [](const HttpResponse& r) { return r.status == 200; }).status, 200);
}

}  // namespace
