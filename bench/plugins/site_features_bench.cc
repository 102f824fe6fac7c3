// The site feature chain of one request, as tavrel_plugin runs it through
// its five hooks, on the seams' fakes: a host with 5 page rules and 10
// header rules (5 request, 5 response), a 200 text reply that is minified
// and compressed. Its time per request sits beside rules_bench's and feeds
// the hit-throughput figure of bench/proxy/proxy_hit_bench (a cache hit runs
// the post-remap and send-response parts only: BM_HitChain).

#include <benchmark/benchmark.h>

#include <string>

#include "common/src/lua_expr.h"
#include "common/src/plugin_log.h"
#include "plugins/tavrel/cache_policy.h"
#include "plugins/tavrel/compression.h"
#include "plugins/tavrel/error_pages.h"
#include "plugins/tavrel/fake_edge_transaction.h"
#include "plugins/tavrel/host_lookup.h"
#include "plugins/tavrel/https_links.h"
#include "plugins/tavrel/minify.h"
#include "plugins/tavrel/origin_redirect.h"
#include "plugins/tavrel/page_rules.h"
#include "plugins/tavrel/referer_control.h"
#include "plugins/tavrel/request_header_rules.h"
#include "plugins/tavrel/response_header_rules.h"
#include "plugins/tavrel/url_normalization.h"
#include "plugins/tavrel/url_rewrite.h"

namespace {

using namespace tavrel;

// Both benchmarks store its address in g_site_debug_gate before their timed loops, so whatever
// asks that gate during a run is told false.
bool debugOff() { return false; }

HostConfig benchHost() {
  HostConfig host;
  host.cache.level = 3;
  host.cache.max_size = 1 << 20;
  host.cache.browser_ttl = 3600;
  host.speed_optimization.auto_minify = "css:js";
  // text/css must stay in this list and gzip in the client's Accept-Encoding, since the reply in
  // BM_MissChain is text/css.
  host.speed_optimization.compression = {true, 6, 0, 1 << 20, "gzip", {"text/html", "text/css"}};
  host.network.true_client_ip_header = {true, "$standard_x_forwarded_for"};
  host.rules.add_security_headers = true;
  for (int i = 0; i < 5; ++i) {
    const std::string n = std::to_string(i);
    PageRule page;
    page.enable = true;
    page.url_pattern = "bench.test/section" + n + "/*";
    page.settings.has_cache_level = true;
    page.settings.cache_level = 4;
    host.rules.page_rules.push_back(page);
    RequestHeaderRule request;
    request.enable = true;
    request.expression = "http.request.uri.path contains \"/api" + n + "\"";
    // Compiled here, before the timed loops, so the benchmarks do not pay for parsing expressions.
    // The expression text must be final by now, because both expr and gate are derived from it.
    request.expr = cdn_common::LuaExpr::compile(request.expression);
    request.gate = RuleGate::of(request.expression);  // as the loader reads it
    request.request_headers = {{"X-Edge-" + n, "on", "static"}};
    host.rules.request_header_rules.push_back(request);
    ResponseHeaderRule response;
    response.enable = true;
    // The host half is true for this request, so the outcome rests on the path half.
    response.expression = "http.host eq \"bench.test\" and http.request.uri.path contains \"/r" + n + "\"";
    response.expr = cdn_common::LuaExpr::compile(response.expression);
    response.gate = RuleGate::of(response.expression);
    response.response_headers = {{"X-Served-" + n, "edge", "static"}};
    host.rules.response_header_rules.push_back(response);
  }
  return host;
}

// Called inside the timed loops, because the chain modifies the transaction and each iteration
// needs a fresh one. Building its strings and headers therefore counts in the reported time.
FakeEdgeTransaction benchTransaction() {
  FakeEdgeTransaction txn;
  txn.client.host = "bench.test";
  txn.client.path = "static/site.css";
  txn.client.headers = {{"Accept-Encoding", "gzip, deflate, br"}, {"User-Agent", "bench"}};
  txn.url_path = "static/site.css";
  return txn;
}

// Hands the matched page rule settings back through `settings`. The caller's shared_ptr keeps them
// alive while later steps use the raw pointer from get().
void postRemap(FakeEdgeTransaction& txn, const HostConfig& host, std::shared_ptr<PageRuleSettings>& settings) {
  benchmark::DoNotOptimize(antiStealingLink(txn.request(), host, true));
  normalize(txn, host.url_normalization);
  rewriteUrl(txn, host.rules.url_rewrite_rules);
  // Runs after normalize and rewriteUrl, which may work on txn, and before setCacheLevel, which
  // takes the result.
  settings = matchPageRules(host.rules.page_rules, txn.client.host, txn.client.path);
  setCacheLevel(txn, host, settings.get());
}

void sendResponse(FakeEdgeTransaction& txn, const HostConfig& host, const PageRuleSettings* settings) {
  txn.client_response.exists = true;
  // Assignment replaces any earlier fields, so the hit and miss chains enter the two steps below
  // with the same headers.
  txn.client_response.fields = {{"Cache-Control", "public, max-age=60"}, {"Content-Type", "text/css"}};
  updateBrowserCacheTtl(txn, host, settings);
  applyResponseHeaderRules(txn, host);
}

void BM_MissChain(benchmark::State& state) {
  g_site_debug_gate.store(&debugOff);
  const HostConfig host = benchHost();
  for (auto _ : state) {
    FakeEdgeTransaction txn = benchTransaction();
    std::shared_ptr<PageRuleSettings> settings;
    postRemap(txn, host, settings);
    txn.server_request.exists = true;
    applyRequestHeaderRules(txn, host, settings.get());
    txn.server_response.exists = true;
    txn.server_response.fields = {{"Content-Type", "text/css"}, {"Content-Length", "4096"}};
    benchmark::DoNotOptimize(processRedirect(txn, host));
    setOriginResponseCacheable(txn, host);
    // Must precede the three body steps below, which all take the encoding it returns.
    const OriginEncoding encoding = decompressOriginBody(txn);
    minify(txn, host, settings.get(), encoding);
    httpsRewrites(txn, settings.get(), encoding);
    compressForClient(txn, host, encoding);
    sendResponse(txn, host, settings.get());
    benchmark::DoNotOptimize(txn.client_response.fields.data());
  }
}
BENCHMARK(BM_MissChain);

// Leaves out the origin request and response steps of BM_MissChain, so server_request and
// server_response are never filled in here.
void BM_HitChain(benchmark::State& state) {
  g_site_debug_gate.store(&debugOff);
  const HostConfig host = benchHost();
  for (auto _ : state) {
    FakeEdgeTransaction txn = benchTransaction();
    std::shared_ptr<PageRuleSettings> settings;
    postRemap(txn, host, settings);
    txn.lookup = CacheLookup::kHitFresh;
    sendResponse(txn, host, settings.get());
    benchmark::DoNotOptimize(txn.client_response.fields.data());
  }
}
BENCHMARK(BM_HitChain);

// A minifier over a 64 KiB body made of `unit`, for the per-byte cost.
void minifyBody(benchmark::State& state, std::string (*minifier)(std::string_view), const std::string& unit) {
  // Whole units are appended, so the body ends slightly over 65536 bytes: the 60-byte CSS unit
  // repeats 1093 times, giving 65580.
  std::string body;
  while (body.size() < 64 * 1024) body += unit;
  for (auto _ : state) benchmark::DoNotOptimize(minifier(body));
  // Counts input bytes, not minified output, so the rate is comparable between minifiers that
  // shrink their text differently.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()));
}
BENCHMARK_CAPTURE(minifyBody, css64k, &cssMinify,
                  std::string("a.b , .c > d { color : red ; margin : 0 auto ; } /* note */\n"));
BENCHMARK_CAPTURE(minifyBody, html64k, &htmlMinify, std::string("<div class=\"x\">\n  <p>Hello\n  world</p>\n</div>\n"));

}  // namespace

BENCHMARK_MAIN();
