// Our layer over the proxy's C API inside a real Traffic Server, driven by
// the test-only plug-in tsext_probe_plugin: the intercept base as the origin
// of a transaction, the gzip deflate transformation with its byte counters,
// the gzip inflate transformation, and the transaction helpers.

#include <strings.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/gzip.h"
#include "tests/support/proxy_harness.h"
#include "tests/support/proxy_test_env.h"
#include "tests/support/wait.h"

namespace {

using proxytest::fetch;
using proxytest::HttpRequest;
using proxytest::HttpResponse;
using proxytest::Origin;
using proxytest::ProxyHarness;
using proxytest::ProxyOptions;

constexpr uint16_t kProxyPort = 80;
constexpr uint16_t kTlsPort = 443;

[[maybe_unused]] const auto* const g_env = proxytest::usePrivateNamespaces();

std::string pageText() {
  std::string text;
  for (int i = 0; i < 4000; ++i) text += "<li>item " + std::to_string(i % 50) + " of a long list</li>\n";
  return text;
}

class TsextProxyTest : public proxytest::ProxyTest {
 protected:
  void SetUp() override {
    PROXYTEST_SKIP_WITHOUT_NAMESPACES();
    startOrigin();
    if (HasFatalFailure()) return;
    startProxy({TSEXT_PROBE_PLUGIN_PATH});
  }

  void startOrigin() {
    ASSERT_EQ(dns_.start(53), "");
    origin_ = std::make_unique<Origin>([](const std::string&, const std::string& path) {
      Origin::Reply reply;
      reply.headers = {{"Cache-Control", "max-age=600"}, {"Content-Type", "text/html"}};
      reply.body = path.find("gzip") != std::string::npos ? pageText() : "plain " + path;
      if (path.find("gunzip") != std::string::npos) {
        reply.body = testsupport::Gzip(pageText());
        reply.headers.emplace_back("Content-Encoding", "gzip");
      }
      return reply;
    });
    ASSERT_EQ(origin_->start(), "");
  }

  // probe.test and steps.test both go to the origin.
  ProxyOptions proxyOptions(std::vector<std::string> plugins) const {
    ProxyOptions options;
    options.port = kProxyPort;
    options.tls_port = kTlsPort;
    options.plugins = std::move(plugins);
    options.dns_nameserver = "127.0.0.1";
    const std::string origin = " http://127.0.0.1:" + std::to_string(origin_->port()) + "/";
    options.remap_lines = {"map http://probe.test/" + origin, "map http://steps.test/" + origin};
    return options;
  }

  void startProxy(std::vector<std::string> plugins) {
    proxy_ = std::make_unique<ProxyHarness>(proxyOptions(std::move(plugins)));
    ASSERT_EQ(proxy_->start(), "") << proxy_->diagnostics();
  }

  // How many lines of the proxy's diagnostics log contain `text`.
  int diagsLinesWith(const std::string& text) const {
    std::ifstream in(proxy_->logDir() + "/diags.log");
    int count = 0;
    for (std::string line; std::getline(in, line);) count += line.find(text) != std::string::npos ? 1 : 0;
    return count;
  }
};

TEST_F(TsextProxyTest, ServerInterceptReadsTheWholeBodyAndAnswers) {
  HttpRequest request;
  request.method = "POST";
  request.host = "probe.test";
  request.target = "/probe/echo";
  request.body_pieces = {"first half, ", "second half"};
  std::string error;
  HttpResponse echoed = fetch(kProxyPort, request, &error);
  ASSERT_EQ(echoed.status, 200) << error << proxy_->diagnostics();
  EXPECT_EQ(echoed.body, "first half, second half");
  EXPECT_EQ(echoed.header("X-Request-Method"), "POST");

  request.body_pieces.clear();
  request.method = "GET";
  HttpResponse empty = fetch(kProxyPort, request, &error);
  ASSERT_EQ(empty.status, 200) << error;
  EXPECT_EQ(empty.body, "");
  EXPECT_EQ(origin_->totalRequests(), 0);
}

TEST_F(TsextProxyTest, GzipDeflateTransformationCompressesAndCounts) {
  HttpRequest request;
  request.host = "probe.test";
  request.target = "/probe/gzip.html";
  request.headers = {{"Accept-Encoding", "gzip"}};
  std::string error;
  HttpResponse r = fetch(kProxyPort, request, &error);
  ASSERT_EQ(r.status, 200) << error << proxy_->diagnostics();
  EXPECT_EQ(r.header("Content-Encoding"), "gzip");
  const std::string page = pageText();
  EXPECT_LT(r.body.size(), page.size() / 4);
  EXPECT_EQ(testsupport::Gunzip(r.body), page);

  // The counters reach the diagnostics log when the transaction ends.
  const std::string marker = "gzip counters in=";
  std::string diags;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(proxy_->logDir() + "/diags.log");
    std::stringstream ss;
    ss << in.rdbuf();
    diags = ss.str();
    if (diags.find(marker) != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  auto at = diags.find(marker);
  ASSERT_NE(at, std::string::npos) << diags;
  unsigned long in_bytes = 0;
  unsigned long out_bytes = 0;
  ASSERT_EQ(std::sscanf(diags.c_str() + at, "gzip counters in=%lu out=%lu", &in_bytes, &out_bytes), 2);
  EXPECT_EQ(in_bytes, page.size());
  EXPECT_EQ(out_bytes, r.body.size());
}

TEST_F(TsextProxyTest, GzipInflateTransformationRestoresTheOriginBody) {
  HttpRequest request;
  request.host = "probe.test";
  request.target = "/probe/gunzip.html";
  std::string error;
  HttpResponse plain = fetch(kProxyPort, request, &error);
  ASSERT_EQ(plain.status, 200) << error << proxy_->diagnostics();
  EXPECT_EQ(plain.header("Content-Encoding"), "");
  EXPECT_EQ(plain.body, pageText());

  // Inflated and then deflated again: the transformations run in the order
  // they were added.
  request.target = "/probe/gunzip-gzip.html";
  HttpResponse again = fetch(kProxyPort, request, &error);
  ASSERT_EQ(again.status, 200) << error;
  EXPECT_EQ(again.header("Content-Encoding"), "gzip");
  EXPECT_EQ(testsupport::Gunzip(again.body), pageText());
}

TEST_F(TsextProxyTest, PlugInsOfOneTransactionOnTheSameHookAllRunInOrder) {
  HttpRequest request;
  request.host = "probe.test";
  request.target = "/probe/stamps";
  // Twice: the second answer comes from the cache and passes the same hook.
  for (int i = 0; i < 2; ++i) {
    HttpResponse response = fetch(kProxyPort, request);
    ASSERT_EQ(response.status, 200) << proxy_->diagnostics();
    std::vector<std::string> stamps;
    for (const auto& [name, value] : response.headers) {
      if (name == "X-Stamp") stamps.push_back(value);
    }
    EXPECT_EQ(stamps, (std::vector<std::string>{"first", "second", "shared 2"})) << "request " << i;
  }
}

TEST_F(TsextProxyTest, HooksAfterThePlugInsRunOnlyForAttachedTransactions) {
  struct Case {
    const char* target;
    const char* attached;  // the X-Attached field, "" for none
  };
  // Each twice: the second answer comes from the cache.
  for (const Case& c : {Case{"/probe/attached/plain.txt", "no state"}, Case{"/probe/attached/keep.txt", "kept 1"},
                        Case{"/probe/other.txt", ""}, Case{"/plain.txt", ""}}) {
    HttpRequest request;
    request.host = "probe.test";
    request.target = c.target;
    for (int i = 0; i < 2; ++i) {
      HttpResponse response = fetch(kProxyPort, request);
      ASSERT_EQ(response.status, 200) << c.target << "\n" << proxy_->diagnostics();
      std::vector<std::string> fields;
      for (const auto& [name, value] : response.headers) {
        if (name == "X-Attached") fields.push_back(value);
      }
      EXPECT_EQ(fields, *c.attached == '\0' ? std::vector<std::string>{} : std::vector<std::string>{c.attached})
          << c.target << " request " << i;
    }
  }
}

// The user slot that holds a transaction's plug-ins is reserved while the
// proxy starts the module, not at the first transaction plug-in of a proxy
// that already serves.
TEST_F(TsextProxyTest, TransactionPlugInSlotIsReservedBeforeThePortsOpen) {
  HttpRequest request;
  request.host = "probe.test";
  request.target = "/probe/slot.txt";
  HttpResponse response = fetch(kProxyPort, request);
  ASSERT_EQ(response.status, 200) << proxy_->diagnostics();
  EXPECT_EQ(response.header("X-Slot-At-Ports-Ready"), "reserved");
}

TEST_F(TsextProxyTest, TransactionHelpersSeeHostAndCacheStatus) {
  HttpRequest request;
  request.host = "probe.test:80";
  request.target = "/probe/status.txt";
  HttpResponse first = fetch(kProxyPort, request);
  ASSERT_EQ(first.status, 200) << proxy_->diagnostics();
  EXPECT_EQ(first.header("X-Effective-Host"), "probe.test");
  EXPECT_EQ(first.header("X-Cache-Status"), "0");  // miss
  HttpResponse second = fetch(kProxyPort, request);
  EXPECT_EQ(second.header("X-Cache-Status"), "2");  // fresh hit
  EXPECT_EQ(origin_->requests("/probe/status.txt"), 1);
}

TEST_F(TsextProxyTest, RequestViewReadsTheClientRequest) {
  HttpRequest request;
  request.method = "HEAD";
  request.host = "probe.test";
  request.target = "/probe/view.txt?b=2&a=1";
  request.headers = {{"X-Probe", "one, two"}, {"X-Probe", "later field"}};
  std::string error;
  HttpResponse r = fetch(kProxyPort, request, &error);
  ASSERT_EQ(r.status, 200) << error << proxy_->diagnostics();
  // Method HEAD (3), HTTP/1.1 (3), the URL before remapping, the first
  // field's values joined without blanks, the client's address.
  EXPECT_EQ(r.header("X-Request-View"), "3|3|http|probe.test|probe/view.txt|b=2&a=1|one,two|127.0.0.1");
  EXPECT_EQ(r.header("X-Request-View-Url"), "http://probe.test/probe/view.txt?b=2&a=1");

  request.method = "GET";
  request.headers.clear();
  EXPECT_EQ(fetch(kProxyPort, request).header("X-Request-View"),
            "1|3|http|probe.test|probe/view.txt|b=2&a=1|<none>|127.0.0.1");
}

// The pristine URL's text as request variables read it
// (TsRequestView::appendPristineUrl: put together from the URL's parts) is
// byte for byte the proxy's own printed form (pristineUrl()), for default
// and other ports, escaped bytes, queries, URLs sent in absolute form and
// requests over TLS. An IPv6 host is the exception where the parts cannot
// serve: the proxy prints it in brackets but leaves them out of the text's
// length, so its text loses its last two bytes; the view then takes the
// proxy's text as it is (no expected text is written down for those).
TEST_F(TsextProxyTest, UrlTextFromPartsIsTheProxysText) {
  struct Case {
    std::string target;
    std::string host;
    bool tls;
    std::string expected;  // "" for the IPv6 hosts
    bool from_parts = true;
  };
  const std::vector<Case> cases = {
      {"/probe/a.txt", "probe.test", false, "http://probe.test/probe/a.txt"},
      {"/probe/a.txt?b=2&a=1", "probe.test:80", false, "http://probe.test:80/probe/a.txt?b=2&a=1"},
      {"/probe/a.txt?x", "probe.test:8080", false, "http://probe.test:8080/probe/a.txt?x"},
      {"/probe/a.txt", "[::1]", false, "", false},
      {"/probe/a.txt?v=6", "[2001:db8::7]:8443", false, "", false},
      {"/probe/a%20b/%7Euser/%E4%B8%AD?q=%3Cx%3E&e=%22&s=a+b", "probe.test", false,
       "http://probe.test/probe/a%20b/%7Euser/%E4%B8%AD?q=%3Cx%3E&e=%22&s=a+b"},
      {"/probe/p.txt;type=a?q=1", "probe.test", false, "http://probe.test/probe/p.txt;type=a?q=1"},
      {"/probe/empty-query.txt?", "probe.test", false, "http://probe.test/probe/empty-query.txt"},
      {"http://probe.test/probe/absolute.txt?k=v", "probe.test", false, "http://probe.test/probe/absolute.txt?k=v"},
      {"http://probe.test:8081/probe/absolute.txt", "probe.test:8081", false,
       "http://probe.test:8081/probe/absolute.txt"},
      {"/probe/secure.txt?s=1", "probe.test", true, "https://probe.test/probe/secure.txt?s=1"},
      {"/probe/secure.txt", "probe.test:443", true, "https://probe.test:443/probe/secure.txt"},
      {"/probe/secure.txt", "probe.test:8443", true, "https://probe.test:8443/probe/secure.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " Host: " + c.host + (c.tls ? " over TLS" : ""));
    HttpRequest request;
    request.method = "HEAD";
    request.host = c.host;
    request.target = c.target;
    std::string error;
    const HttpResponse r = c.tls ? proxytest::fetchTls(kTlsPort, "probe.test", request, &error)
                                 : fetch(kProxyPort, request, &error);
    ASSERT_NE(r.status, 0) << error << proxy_->diagnostics();
    // The proxy's printed text first, then the one put together from parts.
    if (!c.expected.empty()) {
      EXPECT_EQ(r.header("X-Request-View-Url"), c.expected);
    }
    EXPECT_EQ(r.header("X-Request-View-Url-Parts"), c.from_parts ? r.header("X-Request-View-Url") : "<none>");
    EXPECT_EQ(r.header("X-Request-View-Url-Appended"), r.header("X-Request-View-Url"));
  }
}

// Three modules whose global handlers are steps of the shared hook
// continuations (shared_step_probe.cc, labelled by their plug-in argument).
class SharedHookProxyTest : public TsextProxyTest {
 protected:
  // Each test starts its proxy with the modules it loads.
  void SetUp() override {
    PROXYTEST_SKIP_WITHOUT_NAMESPACES();
    startOrigin();
  }

  // Every value of every field `name` of the response, joined by ",".
  static std::string allValues(const HttpResponse& response, const std::string& name) {
    std::string joined;
    for (const auto& [field, value] : response.headers) {
      if (strcasecmp(field.c_str(), name.c_str()) == 0) joined += (joined.empty() ? "" : ",") + value;
    }
    return joined;
  }
};

TEST_F(SharedHookProxyTest, StepsRunInLoadOrderAndAnEndedTransactionStopsTheStepsAfterIt) {
  startProxy({std::string(SHARED_STEP_PROBE_A) + " a", std::string(SHARED_STEP_PROBE_B) + " b",
              std::string(SHARED_STEP_PROBE_C) + " c"});
  struct Case {
    const char* stop;        // the X-Stop field, "" for none
    int status;
    const char* post_remap;  // the post-remap steps that ran
  };
  // Every step of the send-response point runs for an error answer too.
  for (const Case& c : {Case{"", 200, "a,b,c"}, Case{"a", 403, "a"}, Case{"b", 403, "a,b"}, Case{"c", 403, "a,b,c"}}) {
    HttpRequest request;
    request.host = "steps.test";
    request.target = "/page.txt";
    if (*c.stop != '\0') request.headers = {{"X-Stop", c.stop}};
    // Twice: the second time from the cache when it was served.
    for (int i = 0; i < 2; ++i) {
      HttpResponse response = fetch(kProxyPort, request);
      ASSERT_EQ(response.status, c.status) << "stop " << c.stop << "\n" << proxy_->diagnostics();
      EXPECT_EQ(response.header("X-Post-Remap-Steps"), c.post_remap) << "stop " << c.stop << " request " << i;
      EXPECT_EQ(allValues(response, "X-Send-Steps"), "a,b,c") << "stop " << c.stop << " request " << i;
    }
  }
  EXPECT_EQ(origin_->requests("/page.txt"), 1);
}

// Steps added after every module has started run after all the modules'
// steps of the point, only for the transactions attached to them, and an
// ended transaction stops them too.
TEST_F(SharedHookProxyTest, LateStepsRunLastAndOnlyForAttachedTransactions) {
  startProxy({std::string(SHARED_STEP_PROBE_A) + " a", std::string(SHARED_STEP_PROBE_B) + " b",
              std::string(SHARED_STEP_PROBE_C) + " c"});
  struct Case {
    const char* late;  // the X-Late field: whose late steps are attached
    const char* stop;  // the X-Stop field, "" for none
    int status;
    const char* post_remap;  // the post-remap steps that ran
    const char* send;        // the send-response steps that ran
  };
  const Case cases[] = {
      {"", "", 200, "a,b,c", "a,b,c"},
      {"c,a", "", 200, "a,b,c,a-late,c-late", "a,b,c,a-late,c-late"},
      {"b", "", 200, "a,b,c,b-late", "a,b,c,b-late"},
      // A module step that ends the transaction stops the late steps.
      {"a,b", "c", 403, "a,b,c", "a,b,c,a-late,b-late"},
      {"a,b", "a-late", 403, "a,b,c,a-late", "a,b,c,a-late,b-late"},
  };
  for (const Case& c : cases) {
    HttpRequest request;
    request.host = "steps.test";
    request.target = "/late.txt";
    if (*c.late != '\0') request.headers.push_back({"X-Late", c.late});
    if (*c.stop != '\0') request.headers.push_back({"X-Stop", c.stop});
    // Twice: the second time from the cache when it was served.
    for (int i = 0; i < 2; ++i) {
      HttpResponse response = fetch(kProxyPort, request);
      ASSERT_EQ(response.status, c.status) << "late " << c.late << " stop " << c.stop << "\n" << proxy_->diagnostics();
      EXPECT_EQ(response.header("X-Post-Remap-Steps"), c.post_remap) << "late " << c.late << " stop " << c.stop;
      EXPECT_EQ(allValues(response, "X-Send-Steps"), c.send) << "late " << c.late << " stop " << c.stop;
    }
  }
}

// The shared hook table is sealed once the proxy has set up its ports: a
// module that adds steps while the proxy serves (on the shared points or
// after the plug-ins) is refused with an error line per step, and the
// transactions keep the steps of start-up.
TEST_F(SharedHookProxyTest, StepsAddedWhileTheProxyServesAreRefused) {
  startProxy({std::string(SHARED_STEP_PROBE_A) + " a", std::string(SHARED_STEP_PROBE_B) + " b"});
  const std::string refused = "is sealed: a step added after the proxy set up its ports is refused";
  HttpRequest request;
  request.host = "steps.test";
  request.target = "/sealed.txt";
  request.headers = {{"X-Add-Step", "a:x"}};
  HttpResponse response = fetch(kProxyPort, request);
  ASSERT_EQ(response.status, 200) << proxy_->diagnostics();
  EXPECT_EQ(response.header("X-Post-Remap-Steps"), "a,b");
  EXPECT_EQ(response.header("X-Add-Step-Result"), "refused");
  // Two shared points and the same two after the plug-ins.
  EXPECT_TRUE(testsupport::WaitFor([&] { return diagsLinesWith(refused) >= 4; }, 10000, 50))
      << proxy_->diagnostics();
  EXPECT_EQ(diagsLinesWith(refused), 4);

  request.headers = {{"X-Late", "x"}};
  for (int i = 0; i < 2; ++i) {
    response = fetch(kProxyPort, request);
    ASSERT_EQ(response.status, 200) << proxy_->diagnostics();
    EXPECT_EQ(response.header("X-Post-Remap-Steps"), "a,b") << "request " << i;
    EXPECT_EQ(allValues(response, "X-Send-Steps"), "a,b") << "request " << i;
  }
}

// A proxy that a test starts itself, expecting it to fail.
class ProxyStartTest : public SharedHookProxyTest {};

// A module that finds no transaction user slot left for its transaction
// plug-ins stops the proxy while it starts, as a configuration it cannot
// load does, instead of at the first transaction plug-in of a serving proxy.
TEST_F(ProxyStartTest, NoTransactionSlotLeftStopsTheProxyAtStart) {
  ProxyHarness proxy(proxyOptions({std::string(TSEXT_PROBE_PLUGIN_PATH) + " exhaust-slots"}));
  const std::string started = proxy.start();
  EXPECT_NE(started, "") << "the proxy started without a slot for its transaction plug-ins";
  if (started.empty()) {
    HttpRequest request;
    request.host = "probe.test";
    request.target = "/probe/gzip.html";
    std::string error;
    fetch(kProxyPort, request, &error);
    EXPECT_TRUE(testsupport::WaitFor([&] { return !proxy.running(); }, 5000, 20))
        << "and it did not stop at its first transaction plug-in either";
  }
  EXPECT_TRUE(WIFEXITED(proxy.exitStatus()) && WEXITSTATUS(proxy.exitStatus()) == 70) << proxy.exitStatus();
  EXPECT_NE(proxy.diagnostics().find("no transaction user slot left for the transaction plug-ins"), std::string::npos)
      << proxy.diagnostics();
}

TEST_F(SharedHookProxyTest, AModuleLoadedAloneRunsItsSteps) {
  startProxy({std::string(SHARED_STEP_PROBE_B) + " b"});
  HttpRequest request;
  request.host = "steps.test";
  request.target = "/alone.txt";
  HttpResponse response = fetch(kProxyPort, request);
  ASSERT_EQ(response.status, 200) << proxy_->diagnostics();
  EXPECT_EQ(response.header("X-Post-Remap-Steps"), "b");
  EXPECT_EQ(allValues(response, "X-Send-Steps"), "b");
  request.headers = {{"X-Stop", "b"}};
  response = fetch(kProxyPort, request);
  EXPECT_EQ(response.status, 403);
  EXPECT_EQ(response.header("X-Post-Remap-Steps"), "b");
}

}  // namespace
