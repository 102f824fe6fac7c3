// Rule expressions as the WAF runs them: 20 custom rules checked against one
// request. Each rule is compiled once (as at configuration load); a request
// builds one RequestVariables and evaluates every rule. Run with several
// threads to see how the Lua states are shared: one state behind one mutex
// against one state per transaction thread (up to the pool size).

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "common/src/bot.h"
#include "common/src/fake_request_view.h"
#include "common/src/lua_expr.h"
#include "common/src/matcher.h"
#include "common/src/plugin_log.h"

namespace {

using cdn_common::FakeRequestView;
using cdn_common::LuaExpr;
using cdn_common::Matcher;
using cdn_common::RequestVariables;

// A mix of what sites write: host and path tests, address lists, User-Agent
// searches, regular expressions, negations and groups. None matches the
// request below, so every rule runs to its end.
const std::vector<std::string> kRules = {
    "http.host eq \"admin.example.com\"",
    "ip.src in {\"192.0.2.1\", \"192.0.2.2\", \"198.51.100.7\", \"203.0.113.9\"}",
    "http.user_agent contains \"sqlmap\"",
    "http.user_agent contains \"nikto\" or http.user_agent contains \"masscan\"",
    "http.request.uri.path matches \".*wp-login\\.php.*\"",
    "http.request.uri.query contains \"union%s+select\"",
    "http.request.method eq \"TRACE\" or http.request.method eq \"PURGE\"",
    "not ssl and http.request.uri.path eq \"login\"",
    "(http.host eq \"a.example.com\" or http.host eq \"b.example.com\") and ip.src ne \"10.0.0.1\"",
    "http.referer eq \"spam.example.net\"",
    "http.request.uri matches \".*\\.\\./.*\"",
    "http.x_forwarded_for contains \"169.254.\"",
    "http.request.version eq \"HTTP/1.0\" and http.user_agent eq \"\"",
    "http.request.full_uri matches \".*(select|insert|drop)%20.*\"",
    "http.user_agent matches \".*(python-requests|Go-http-client).*\"",
    "ip.src in {\"198.18.0.1\", \"198.18.0.2\"} and not ssl",
    "http.request.uri.path contains \"%.env$\"",
    "http.request.uri.path contains \"%.git/\"",
    "http.host ne \"www.example.com\" and http.host ne \"example.com\"",
    "not http.request.method in {\"GET\", \"POST\", \"HEAD\", \"OPTIONS\"}",
};

FakeRequestView makeRequest() {
  FakeRequestView req;
  req.scheme = "https";
  req.host = "www.example.com";
  req.path = "products/shoes/running/item-123456.html";
  req.query = "color=blue&size=42&ref=homepage_banner";
  req.client_address = "203.0.113.200";
  req.headers = {
      {"User-Agent",
       "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 "
       "Safari/537.36"},
      {"Referer", "https://www.example.com/products/shoes"},
      {"X-Forwarded-For", "203.0.113.200"},
  };
  return req;
}

void quiet(cdn_common::LogLevel, const char*, const char*, int, const char*, std::string_view) {}

struct Setup {
  explicit Setup(size_t slots) : matcher(slots) {
    cdn_common::setLogSink(&quiet);
    for (const auto& r : kRules) {
      rules.push_back(LuaExpr::compile(r, &matcher));
      if (!rules.back()->valid()) std::abort();
    }
  }
  Matcher matcher;
  std::vector<std::shared_ptr<const LuaExpr>> rules;
};

// The pool size is fixed per process state; each benchmark keeps its own.
Setup& setupFor(size_t slots) {
  static Setup one(1);
  static Setup per_thread(16);
  return slots == 1 ? one : per_thread;
}

void evaluateAll(benchmark::State& state, size_t slots) {
  Setup& s = setupFor(slots);
  const FakeRequestView req = makeRequest();
  int matched = 0;
  for (auto _ : state) {
    RequestVariables vars(req);
    for (const auto& rule : s.rules) matched += rule->match(vars) ? 1 : 0;
  }
  if (matched != 0) state.SkipWithError("a rule matched the benchmark request");
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kRules.size()));
  state.counters["requests/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                    benchmark::Counter::kIsRate);
}

// One Lua state behind one mutex for every thread.
void BM_TwentyRules_OneState(benchmark::State& state) { evaluateAll(state, 1); }
BENCHMARK(BM_TwentyRules_OneState)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

// A pool of states: each thread keeps its own slot.
void BM_TwentyRules_StatePool(benchmark::State& state) { evaluateAll(state, 16); }
BENCHMARK(BM_TwentyRules_StatePool)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

// Callers that keep only the text: one cache lookup per rule on top.
void BM_TwentyRules_FromText(benchmark::State& state) {
  cdn_common::setLogSink(&quiet);
  const FakeRequestView req = makeRequest();
  for (auto _ : state) {
    RequestVariables vars(req);
    for (const auto& r : kRules) benchmark::DoNotOptimize(cdn_common::matchExpression(vars, r));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kRules.size()));
}
BENCHMARK(BM_TwentyRules_FromText);

// What compiling every rule for every request would cost (not what runs).
void BM_TwentyRules_CompiledPerRequest(benchmark::State& state) {
  Setup& s = setupFor(1);
  const FakeRequestView req = makeRequest();
  for (auto _ : state) {
    RequestVariables vars(req);
    for (const auto& r : kRules) benchmark::DoNotOptimize(LuaExpr::compile(r, &s.matcher)->match(vars));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kRules.size()));
}
BENCHMARK(BM_TwentyRules_CompiledPerRequest);

void BM_CrawlerRecognition(benchmark::State& state) {
  const std::string ua = makeRequest().headers[0].second;
  for (auto _ : state) benchmark::DoNotOptimize(firewall::Bot::parse(ua));
}
BENCHMARK(BM_CrawlerRecognition);

}  // namespace

BENCHMARK_MAIN();
