// The generator's remap.config, parent.config, ssl_multicert.config and
// cache.config in a real Traffic Server 9.2: the proxy accepts the folder,
// discards no line, and sends requests where the files say.
//
// Runs in a private network namespace (the generated files name ports 80
// and 443), with a DNS stub that answers NXDOMAIN, so a request reaches an
// origin only through the address parent.config names.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/atscfggen/gen/important/records.h"
#include "internal/atscfggen/generator.h"
#include "internal/atscfggen/testing_store.h"
#include "internal/sub/sub.h"
#include "tests/support/node_process.h"
#include "tests/support/proxy_harness.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace {

using atscfggen::testing::Host;
using atscfggen::testing::MakeSite;
using proxytest::HttpRequest;
using proxytest::HttpResponse;

constexpr uint16_t kHttpPort = 80;
constexpr uint16_t kTlsPort = 443;
// The origin's address: not the proxy's own 127.0.0.1, which the proxy
// would take for a request looping back to itself.
constexpr char kOriginAddress[] = "192.0.2.10";

std::string g_network_error;

class PrivateNetwork : public ::testing::Environment {
 public:
  void SetUp() override {
    g_network_error = proxytest::enterPrivateNetwork();
    if (g_network_error.empty()) g_network_error = proxytest::addLoopbackAddress(std::string(kOriginAddress) + "/32");
  }
};
[[maybe_unused]] const auto* const g_network = ::testing::AddGlobalTestEnvironment(new PrivateNetwork);

struct Ran {
  int status = -1;
  std::string output;
};

// Runs argv to its end with `env` added to the environment; standard output
// and error together.
Ran RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  testsupport::TempDir out("generator_proxy_run");
  testsupport::SpawnOptions options;
  options.argv = argv;
  options.env = testsupport::EnvironmentWithout({"TS_RUNROOT"});
  options.env->insert(options.env->end(), env.begin(), env.end());
  options.dir = out.path();
  options.stdout_path = out / "out";
  options.stderr_path = out / "err";
  pid_t pid = -1;
  if (testsupport::Spawn(options, &pid) != 0) return {};
  std::optional<int> code;
  if (!testsupport::AwaitExit(pid, 120000, &code)) {
    kill(pid, SIGKILL);
    testsupport::AwaitExit(pid, 10000, &code);
    return {-1, "timed out"};
  }
  return {code.value_or(-1), testsupport::ReadText(out / "out") + testsupport::ReadText(out / "err")};
}

std::string Slurp(const std::string& path) { return testsupport::ReadText(path); }

// The lookup code of a Via field ("[cMsSf ]": 'M' miss, 'H'/'R' hit).
char CacheLookup(const HttpResponse& r) {
  const std::string via = r.header("Via");
  auto at = via.find("[c");
  return at == std::string::npos || at + 2 >= via.size() ? '?' : via[at + 2];
}

class GeneratedFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_network_error.empty()) GTEST_SKIP() << "no private network: " << g_network_error;
    ASSERT_EQ(dns_.start(53), "");
    origin_ = std::make_unique<proxytest::Origin>([](const std::string&, const std::string& path) {
      proxytest::Origin::Reply reply;
      reply.headers = {{"Cache-Control", "max-age=600"}, {"Content-Type", "text/plain"}};
      reply.body = "origin says " + path;
      return reply;
    });
    ASSERT_EQ(origin_->start(kOriginAddress), "");
    proxytest::ProxyOptions options;
    options.port = kHttpPort;
    options.tls_port = kTlsPort;
    options.dns_nameserver = "127.0.0.1";
    // The origin listens on this machine, which the proxy would otherwise
    // take for itself and mark down as a parent.
    options.extra_records = {"CONFIG proxy.config.http.parent_proxy.self_detect INT 0"};
    if (const char* tags = getenv("GEN_DEBUG_TAGS")) options.debug_tags = tags;
    proxy_ = std::make_unique<proxytest::ProxyHarness>(options);
    ASSERT_EQ(proxy_->prepare(), "");
    // The certificate order of b.test, and what its pack lays into the folder.
    const std::string ssl = proxy_->configDir() + "/ssl/";
    Ran cert = RunProgram({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                           "/CN=www.b.test", "-keyout", ssl + "b.test.pri", "-out", ssl + "b.test.cert"},
                          {});
    ASSERT_EQ(cert.status, 0) << cert.output;
    cert_ = Slurp(ssl + "b.test.cert");
    key_ = Slurp(ssl + "b.test.pri");
  }

  void TearDown() override {
    if (proxy_ && getenv("CORVANE_KEEP_PROXY_DIR")) TearDownProxyNote();
    if (proxy_) proxy_.reset();
    origin_.reset();
    dns_.stop();
  }

  // Two sites: a.test (plain HTTP; www and a wildcard host; a page rule with
  // an edge-cache time) and b.test (forced HTTPS).
  std::vector<corvane::v1::Site> Sites() {
    const int port = origin_->port();
    auto a = MakeSite({.id = "sa", .domain = "a.test", .mode = 1,
                       .hosts = {{"www", kOriginAddress, 1, port}, {"*", kOriginAddress, 1, port}}});
    auto* rule = a.mutable_page_rule_config()->add_data();
    rule->set_property(1);
    rule->set_url("www.a.test/static/*");
    rule->set_is_enabled(true);
    rule->add_options()->set_edge_cache_ttl(600);
    auto b = MakeSite({.id = "sb", .domain = "b.test", .mode = 2, .hosts = {{"www", kOriginAddress, 1, port}}});
    return {a, b};
  }

  // Runs the generator over a fresh store until it has written the files of
  // `sites` into the proxy's folder.
  // `whole`: every file, as a node order and whole site orders leave them
  // (records.config, storage.config, plug-in JSON, the site certificate).
  void Generate(const std::vector<corvane::v1::Site>& sites, const std::vector<std::string>& head,
                bool whole = false) {
    atscfggen::testing::Store store;
    entity::ConfigurationOption conf;
    conf.tsOriginConfigPath = proxy_->configDir();
    conf.savePath = (store.dir / "save").string();
    conf.certPath = "ssl";
    conf.priPath = "ssl";
    conf.additionRawCacheTimes = head;
    auto bus = sub::New();
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::vector<std::string>> flushes;
    bus->SubscriptTopic("config-flush", [&](const std::vector<std::string>& files) {
      std::lock_guard l(mu);
      flushes.push_back(files);
      cv.notify_all();
    });
    atscfggen::Generator gen(store.logger, store.data, store.repo, conf, nullptr, *bus);
    auto [ctx, cancel] = xsync::WithCancel(xsync::Context::Background());
    std::thread serve([&, ctx = ctx] { (void)gen.Serve(ctx); });
    ASSERT_FALSE(gen.GetDone()->WaitWithContext(xsync::Context::Background()));
    for (const auto& site : sites) {
      auto err = whole ? atscfggen::testing::PutWholeSite(gen, store, site, {}, {})
                       : atscfggen::testing::PutSiteRecords(gen, store, site);
      ASSERT_FALSE(err) << err.ToString();
    }
    if (whole) PutNode(gen, store, conf);
    gen.startRender();
    {
      std::unique_lock l(mu);
      EXPECT_TRUE(cv.wait_for(l, std::chrono::seconds(30), [&] { return flushes.size() >= 2; }));
    }
    cancel();
    serve.join();
    // The start wrote plugin.config for the agent's three plug-ins; these
    // tests run the proxy without plug-ins.
    testsupport::WriteText(proxy_->configDir() + "/plugin.config", "");
  }

  void PutNode(atscfggen::Generator& gen, atscfggen::testing::Store& store, const entity::ConfigurationOption& conf) {
    atscfggen::model::NodeConfig node;
    node.set_id("node-1");
    node.add_public_ip("127.0.0.1");
    node.set_cache_path(proxy_->root() + "/cache");
    node.set_disk_cache_proportion(1);
    node.set_mem_cache_proportion(1);
    node.set_max_single_file_cache_in_disk(1073741824);
    node.set_max_single_file_cache_in_memory(1048576);
    auto args = atscfggen::important::IntoArgsForNode(conf, node);
    ASSERT_TRUE(args.ok()) << args.error().ToString();
    auto facts = atscfggen::important::HostFacts::System();
    auto storage = atscfggen::important::MakeStorage(*args, facts);
    ASSERT_TRUE(storage.ok()) << storage.error().ToString();
    auto record = atscfggen::important::MakeRecord(*args, facts, gen.logger());
    atscfggen::model::CertPack pack;
    pack.set_domain("b.test");
    pack.set_cert(cert_);
    pack.set_pri(key_);
    store.MustUpdate([&](const xsync::Context& tx) -> xerrors::Error {
      if (auto err = store.repo->SetNodeConfig(tx, node); err) return err;
      if (auto err = store.repo->SetGlobalFirewall(tx, node); err) return err;
      if (auto err = store.repo->SetListenIP(tx, {"127.0.0.1"}); err) return err;
      if (auto err = store.repo->SetRecord(tx, record); err) return err;
      if (auto err = store.repo->SetStorage(tx, *storage); err) return err;
      return store.repo->AppendCertPack(tx, "b.test", pack);
    });
  }

  HttpResponse Get(const std::string& host, const std::string& target) {
    HttpRequest request;
    request.host = host;
    request.target = target;
    std::string error;
    HttpResponse r = proxytest::fetch(kHttpPort, request, &error);
    EXPECT_NE(r.status, 0) << error << "\n" << proxy_->diagnostics();
    return r;
  }

  // Repeats a request until the cache answers it: one right after the first
  // may still miss while the object is being written. The last answer, and
  // how many requests the origin had seen before it.
  struct CachedAnswer {
    HttpResponse response;
    int origin_requests_before = 0;
  };
  CachedAnswer AwaitCacheHit(const std::string& host, const std::string& path) {
    CachedAnswer out;
    testsupport::WaitFor(
        [&] {
          out.origin_requests_before = origin_->requests(path);
          out.response = Get(host, path);
          return CacheLookup(out.response) == 'H' || CacheLookup(out.response) == 'R';
        },
        30000, 50);
    return out;
  }

  std::string Diags() { return Slurp(proxy_->logDir() + "/diags.log"); }
  void TearDownProxyNote() { std::cout << "proxy folder: " << proxy_->root() << "\n"; }

  std::string cert_, key_;
  proxytest::DnsStub dns_;
  std::unique_ptr<proxytest::Origin> origin_;
  std::unique_ptr<proxytest::ProxyHarness> proxy_;
};

// What the proxy logs at start for a records.config line it does not know.
constexpr char kUnknownSetting[] = "Unrecognized configuration value";

const std::vector<std::string> kDefaultHead = {"url_regex=.* scheme=http action=never-cache",
                                               "url_regex=.* scheme=https action=never-cache"};

TEST_F(GeneratedFolderTest, TheProxyAcceptsTheFolderAndRoutesToTheParentAddress) {
  Generate(Sites(), kDefaultHead);
  for (const char* name : {"remap.config", "parent.config", "ssl_multicert.config", "cache.config"})
    std::cout << "---- " << name << "\n" << Slurp(proxy_->configDir() + "/" + name) << "\n";
  Ran verify = RunProgram({CORVANE_TRAFFIC_SERVER, "-C", "verify_config"}, {"TS_RUNROOT=" + proxy_->root() + "/runroot.yaml"});
  EXPECT_EQ(verify.status, 0) << verify.output;

  ASSERT_EQ(proxy_->start(), "") << proxy_->diagnostics();
  HttpResponse plain = Get("www.a.test", "/plain");
  EXPECT_EQ(plain.status, 200) << proxy_->diagnostics();
  EXPECT_EQ(plain.body, "origin says /plain");
  // The names resolve nowhere: only parent.config's address leads there.
  EXPECT_EQ(origin_->requests("/plain"), 1);
  EXPECT_EQ(dns_.queries(), 0);
  ASSERT_EQ(origin_->hosts("/plain").size(), 1u);
  EXPECT_EQ(origin_->hosts("/plain")[0], "www.a.test");

  // Forced HTTPS: plain HTTP is redirected, TLS is served with the site's
  // certificate list.
  HttpResponse redirect = Get("www.b.test", "/x");
  EXPECT_EQ(redirect.status, 307);
  EXPECT_EQ(redirect.header("Location"), "https://www.b.test:443/x");
  HttpRequest tls;
  tls.host = "www.b.test";
  tls.target = "/secure";
  std::string error;
  HttpResponse secure = proxytest::fetchTls(kTlsPort, "www.b.test", tls, &error);
  EXPECT_EQ(secure.status, 200) << error << "\n" << proxy_->diagnostics();
  EXPECT_EQ(origin_->requests("/secure"), 1);

  // Nothing of the generated files was dropped.
  const std::string diags = Diags();
  EXPECT_EQ(diags.find("discarding"), std::string::npos) << diags;
  EXPECT_EQ(diags.find("invalid argument"), std::string::npos) << diags;
  EXPECT_EQ(diags.find("failed to load"), std::string::npos) << diags;
  EXPECT_EQ(diags.find("ERROR"), std::string::npos) << diags;
}

// Recorded for a later decision on the default head lines: with the two
// never-cache lines on top, a page rule's edge-cache line still caches
// (Traffic Server 9.2 applies the later ttl-in-cache match), while every
// other path is never cached although the origin allows it.
TEST_F(GeneratedFolderTest, PageRuleTtlCachesUnderTheDefaultNeverCacheLines) {
  Generate(Sites(), kDefaultHead);
  ASSERT_EQ(proxy_->start(), "") << proxy_->diagnostics();
  EXPECT_EQ(Get("www.a.test", "/static/app.js").status, 200);
  CachedAnswer cached = AwaitCacheHit("www.a.test", "/static/app.js");
  std::cout << "/static/app.js: Via=\"" << cached.response.header("Via")
            << "\" origin requests=" << origin_->requests("/static/app.js") << "\n";
  EXPECT_EQ(cached.response.status, 200);
  EXPECT_TRUE(CacheLookup(cached.response) == 'H' || CacheLookup(cached.response) == 'R') << cached.response.header("Via");
  EXPECT_EQ(origin_->requests("/static/app.js"), std::max(cached.origin_requests_before, 1));
  // Never cached: every request reaches the origin.
  HttpResponse first = Get("www.a.test", "/other.js");
  HttpResponse second = Get("www.a.test", "/other.js");
  std::cout << "/other.js: second Via=\"" << second.header("Via") << "\" origin requests=" << origin_->requests("/other.js")
            << "\n";
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(second.status, 200);
  EXPECT_FALSE(CacheLookup(second) == 'H' || CacheLookup(second) == 'R') << second.header("Via");
  EXPECT_EQ(origin_->requests("/other.js"), 2);
}

// Recorded for a later decision on wildcard hosts: every subdomain goes to
// one fixed parent name, so what do the origin and the cache see?
TEST_F(GeneratedFolderTest, WildcardSubdomainsShareOneOriginHostAndCacheKey) {
  Generate(Sites(), {});  // no never-cache head lines: the origin's max-age applies
  ASSERT_EQ(proxy_->start(), "") << proxy_->diagnostics();
  EXPECT_EQ(Get("x.a.test", "/w").status, 200);
  // Once x.a.test/w is in the cache, y.a.test/w is answered from its entry.
  CachedAnswer x = AwaitCacheHit("x.a.test", "/w");
  EXPECT_TRUE(CacheLookup(x.response) == 'H' || CacheLookup(x.response) == 'R') << x.response.header("Via");
  const int fetched = origin_->requests("/w");
  HttpResponse y = Get("y.a.test", "/w");
  EXPECT_EQ(y.status, 200);
  const auto hosts = origin_->hosts("/w");
  std::cout << "wildcard: origin requests=" << origin_->requests("/w") << " hosts=";
  for (const auto& h : hosts) std::cout << h << " ";
  std::cout << " y.a.test Via=\"" << y.header("Via") << "\"\n";
  ASSERT_FALSE(hosts.empty());
  EXPECT_EQ(hosts[0], "parent.wildcard.cdn.a.test");
  EXPECT_TRUE(CacheLookup(y) == 'H' || CacheLookup(y) == 'R') << y.header("Via");
  EXPECT_EQ(origin_->requests("/w"), fetched);
}

// Every file generated (only the private instance's own lines are added to
// records.config): the proxy accepts the folder and serves the site's
// certificate for its server name.
TEST_F(GeneratedFolderTest, AFullyGeneratedFolderServesTheSiteCertificate) {
  std::filesystem::remove(proxy_->configDir() + "/ssl/b.test.cert");
  std::filesystem::remove(proxy_->configDir() + "/ssl/b.test.pri");
  Generate(Sites(), kDefaultHead, true);
  EXPECT_EQ(Slurp(proxy_->configDir() + "/ssl/b.test.cert"), cert_);
  std::ofstream(proxy_->configDir() + "/records.config", std::ios::app)
      << "CONFIG proxy.config.admin.user_id STRING #-1\n"
      << "CONFIG proxy.config.crash_log_helper STRING NULL\n"
      << "CONFIG proxy.config.dns.nameservers STRING 127.0.0.1\n"
      << "CONFIG proxy.config.http.parent_proxy.self_detect INT 0\n"
      << "CONFIG proxy.config.http.wait_for_cache INT 1\n";
  Ran verify = RunProgram({CORVANE_TRAFFIC_SERVER, "-C", "verify_config"}, {"TS_RUNROOT=" + proxy_->root() + "/runroot.yaml"});
  EXPECT_EQ(verify.status, 0) << verify.output;
  EXPECT_EQ(verify.output.find(kUnknownSetting), std::string::npos) << verify.output;
  ASSERT_EQ(proxy_->start(), "") << proxy_->diagnostics();
  Ran tls = RunProgram({"/usr/bin/openssl", "s_client", "-connect", "127.0.0.1:443", "-servername", "www.b.test"}, {});
  EXPECT_NE(tls.output.find("CN = www.b.test"), std::string::npos) << tls.output;
  HttpResponse plain = Get("www.a.test", "/whole");
  EXPECT_EQ(plain.status, 200) << proxy_->diagnostics();
  const std::string diags = Diags();
  EXPECT_EQ(diags.find("failed to load"), std::string::npos) << diags;
  EXPECT_EQ(diags.find("discarding"), std::string::npos) << diags;
  // Every setting of the generated records.config is one the proxy knows.
  EXPECT_EQ(diags.find(kUnknownSetting), std::string::npos) << diags;
  const std::string output = proxy_->output();
  EXPECT_EQ(output.find(kUnknownSetting), std::string::npos) << output;
}

// The generated logging.yaml: the proxy makes report.pipe and writes one
// sixteen-field line per site request into it, none for the agent's own
// calls to http://localhost.
TEST_F(GeneratedFolderTest, TheAccessLogGoesIntoReportPipe) {
  Generate(Sites(), kDefaultHead);
  ASSERT_EQ(proxy_->start(), "") << proxy_->diagnostics();
  const std::string pipe = proxy_->logDir() + "/report.pipe";
  struct stat st {};
  ASSERT_EQ(::stat(pipe.c_str(), &st), 0) << proxy_->diagnostics();
  ASSERT_TRUE(S_ISFIFO(st.st_mode));
  int fd = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  Get("localhost", "/_update_config?file=node");
  Get("www.a.test", "/p1");
  Get("www.a.test", "/p2?q=1");
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline &&
         (text.find("/p1") == std::string::npos || text.find("/p2") == std::string::npos)) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 2u) << text;
  for (const auto& line : lines) {
    std::vector<std::string> fields;
    std::istringstream words(line);
    for (std::string w; words >> w;) fields.push_back(w);
    EXPECT_EQ(fields.size(), 16u) << line;
    EXPECT_NE(line.find(" -  -"), std::string::npos) << line;  // no Referer, then two blanks
    EXPECT_EQ(fields[3], "GET");
  }
  EXPECT_NE(lines[0].find("http://www.a.test/p1"), std::string::npos) << lines[0];
  EXPECT_EQ(text.find("localhost"), std::string::npos) << text;
}

}  // namespace
