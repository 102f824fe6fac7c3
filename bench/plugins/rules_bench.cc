// Rule expressions as the WAF runs them: 20 custom rules checked against one
// request. Each rule is compiled once (as at configuration load); a request
// builds one RequestVariables and evaluates every rule, as a predicate tree
// (what runs) or through its Lua chunk (the reference; with several threads
// it shows how the Lua states are shared: one state behind one mutex against
// one state per transaction thread, up to the pool size).
//
// After the Google Benchmark cases, paired figures from alternating rounds,
// wall time beside CPU time:
//   - 20 rules per request, tree against Lua chunk (target: tree <= 1 us);
//   - the slowest single condition of the rule set (and of the patterns that
//     backtrack in Lua) against request headers of 16 to 128 KB (target:
//     <= 1 ms at 64 KB, growing linearly with the header);
//   - compiling one expression of 2,000 to 16,000 conditions (target:
//     8,000 in <= 50 ms, growing linearly).

#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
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

void evaluateAll(benchmark::State& state, size_t slots, bool lua) {
  Setup& s = setupFor(slots);
  const FakeRequestView req = makeRequest();
  int matched = 0;
  for (auto _ : state) {
    RequestVariables vars(req);
    for (const auto& rule : s.rules) matched += (lua ? rule->matchLua(vars) : rule->match(vars)) ? 1 : 0;
  }
  if (matched != 0) state.SkipWithError("a rule matched the benchmark request");
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kRules.size()));
  state.counters["requests/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                    benchmark::Counter::kIsRate);
}

// What runs: each rule's predicate tree.
void BM_TwentyRules_Tree(benchmark::State& state) { evaluateAll(state, 16, false); }
BENCHMARK(BM_TwentyRules_Tree)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

// The Lua chunks: one Lua state behind one mutex for every thread.
void BM_TwentyRules_LuaOneState(benchmark::State& state) { evaluateAll(state, 1, true); }
BENCHMARK(BM_TwentyRules_LuaOneState)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

// The Lua chunks in a pool of states: each thread keeps its own slot.
void BM_TwentyRules_LuaStatePool(benchmark::State& state) { evaluateAll(state, 16, true); }
BENCHMARK(BM_TwentyRules_LuaStatePool)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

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

// A browser's User-Agent (target: at most 0.2 us), a crawler's, and the
// browser's through every pattern on its own (the recognition before the
// literal scan and the combined automata).
void BM_CrawlerRecognition(benchmark::State& state) {
  const std::string ua = makeRequest().headers[0].second;
  for (auto _ : state) benchmark::DoNotOptimize(firewall::Bot::parse(ua));
}
BENCHMARK(BM_CrawlerRecognition);
void BM_CrawlerRecognitionCrawler(benchmark::State& state) {
  const std::string ua = "Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)";
  for (auto _ : state) benchmark::DoNotOptimize(firewall::Bot::parse(ua));
}
BENCHMARK(BM_CrawlerRecognitionCrawler);
void BM_CrawlerRecognitionEachPattern(benchmark::State& state) {
  const std::string ua = makeRequest().headers[0].second;
  for (auto _ : state) benchmark::DoNotOptimize(firewall::Bot::parseByEachPattern(ua));
}
BENCHMARK(BM_CrawlerRecognitionEachPattern);

// ---- Paired figures ---------------------------------------------------------

struct Cost {
  double wall_ns = 0;
  double cpu_ns = 0;
};

double threadCpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

Cost measure(const std::function<void()>& run) {
  const auto wall0 = std::chrono::steady_clock::now();
  const double cpu0 = threadCpuNs();
  run();
  const double cpu1 = threadCpuNs();
  const auto wall1 = std::chrono::steady_clock::now();
  return {static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(wall1 - wall0).count()),
          cpu1 - cpu0};
}

Cost median(std::vector<Cost> costs) {
  std::vector<double> wall, cpu;
  for (const Cost& c : costs) {
    wall.push_back(c.wall_ns);
    cpu.push_back(c.cpu_ns);
  }
  std::sort(wall.begin(), wall.end());
  std::sort(cpu.begin(), cpu.end());
  return {wall[wall.size() / 2], cpu[cpu.size() / 2]};
}

// Runs the variants in alternating order, `rounds` times; the median of each.
std::vector<Cost> alternate(int rounds, const std::vector<std::function<Cost()>>& variants) {
  std::vector<std::vector<Cost>> costs(variants.size());
  for (int round = 0; round < rounds; ++round) {
    for (size_t k = 0; k < variants.size(); ++k) {
      const size_t v = round % 2 == 0 ? k : variants.size() - 1 - k;
      costs[v].push_back(variants[v]());
    }
  }
  std::vector<Cost> out;
  for (auto& c : costs) out.push_back(median(std::move(c)));
  return out;
}

constexpr int kRounds = 7;

void pairedTwentyRules() {
  Setup& s = setupFor(16);
  const FakeRequestView req = makeRequest();
  constexpr int kRequests = 20000;
  auto run = [&](bool lua) {
    return [&, lua]() {
      Cost c = measure([&] {
        int matched = 0;
        for (int i = 0; i < kRequests; ++i) {
          RequestVariables vars(req);
          for (const auto& rule : s.rules) matched += (lua ? rule->matchLua(vars) : rule->match(vars)) ? 1 : 0;
        }
        benchmark::DoNotOptimize(matched);
      });
      return Cost{c.wall_ns / kRequests, c.cpu_ns / kRequests};
    };
  };
  const auto costs = alternate(kRounds, {run(false), run(true)});
  std::printf("20 rules per request, one thread (wall / CPU): tree %.2f / %.2f us, Lua chunk %.2f / %.2f us, "
              "tree is %.1fx faster (target: tree <= 1 us)\n",
              costs[0].wall_ns / 1e3, costs[0].cpu_ns / 1e3, costs[1].wall_ns / 1e3, costs[1].cpu_ns / 1e3,
              costs[1].cpu_ns / costs[0].cpu_ns);
}

// Every field of the request `size` bytes long, made of `unit` repeated.
FakeRequestView longRequest(size_t size, const std::string& unit) {
  std::string text;
  while (text.size() < size) text += unit;
  text.resize(size);
  FakeRequestView req = makeRequest();
  req.path = text;
  req.query = text;
  for (auto& header : req.headers) header.second = text;
  return req;
}

void pairedLongHeaders() {
  std::vector<std::string> conditions = kRules;
  // Patterns that backtrack in Lua: 5.4 s, 70 s and minutes on such headers.
  conditions.push_back("http.user_agent contains \"bot.*crawl\"");
  conditions.push_back("http.user_agent contains \".*a.*b\"");
  conditions.push_back("http.user_agent contains \".-.-.-b\"");
  Matcher matcher(1);
  std::vector<std::shared_ptr<const LuaExpr>> rules;
  for (const auto& c : conditions) rules.push_back(LuaExpr::compile(c, &matcher));
  const size_t sizes[] = {16 << 10, 32 << 10, 64 << 10, 128 << 10};
  std::vector<std::function<Cost()>> variants;
  for (size_t size : sizes) {
    variants.push_back([size, &rules]() {
      Cost worst;
      for (const std::string unit : {"bot ", "a"}) {
        const FakeRequestView req = longRequest(size, unit);
        for (const auto& rule : rules) {
          constexpr int kReps = 5;
          Cost c = measure([&] {
            for (int i = 0; i < kReps; ++i) {
              RequestVariables vars(req);
              benchmark::DoNotOptimize(rule->match(vars));
            }
          });
          worst.wall_ns = std::max(worst.wall_ns, c.wall_ns / kReps);
          worst.cpu_ns = std::max(worst.cpu_ns, c.cpu_ns / kReps);
        }
      }
      return worst;
    });
  }
  const auto costs = alternate(kRounds, variants);
  std::printf("slowest condition of %zu (wall / CPU):", rules.size());
  for (size_t i = 0; i < costs.size(); ++i) {
    std::printf(" %zu KB %.3f / %.3f ms;", sizes[i] >> 10, costs[i].wall_ns / 1e6, costs[i].cpu_ns / 1e6);
  }
  std::printf(" CPU per KB %.2f us at 16 KB, %.2f us at 128 KB (target: <= 1 ms at 64 KB, linear)\n",
              costs.front().cpu_ns / 1e3 / 16, costs.back().cpu_ns / 1e3 / 128);
}

std::string expressionOf(int conditions) {
  // Operators in the proportions sites write them.
  std::string out;
  for (int i = 0; i < conditions; ++i) {
    if (i > 0) out += i % 3 == 0 ? " or " : " and ";
    const std::string n = std::to_string(i);
    switch (i % 5) {
      case 0: out += "http.host eq \"site" + n + ".example.com\""; break;
      case 1: out += "ip.src in {\"192.0.2." + std::to_string(i % 250) + "\"}"; break;
      case 2: out += "not http.user_agent contains \"bot" + n + "\""; break;
      case 3: out += "http.request.uri.path ne \"p" + n + "\""; break;
      default: out += "http.referer eq \"r" + n + ".example.net\""; break;
    }
  }
  return out;
}

void pairedTranslation() {
  Matcher matcher(1);
  const int counts[] = {2000, 4000, 8000, 16000};
  std::vector<std::string> texts;
  for (int n : counts) texts.push_back(expressionOf(n));
  std::vector<std::function<Cost()>> variants;
  for (const std::string& text : texts) {
    variants.push_back([&text, &matcher]() {
      std::shared_ptr<const LuaExpr> expr;
      Cost c = measure([&] { expr = LuaExpr::compile(text, &matcher); });
      if (!expr->valid()) std::abort();
      return c;
    });
  }
  const auto costs = alternate(kRounds, variants);
  std::printf("compiling one expression (wall / CPU):");
  for (size_t i = 0; i < costs.size(); ++i) {
    std::printf(" %d conditions (%zu KB) %.1f / %.1f ms;", counts[i], texts[i].size() >> 10,
                costs[i].wall_ns / 1e6, costs[i].cpu_ns / 1e6);
  }
  std::printf(" (target: 8000 in <= 50 ms, linear)\n");
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  cdn_common::setLogSink(&quiet);
  std::printf("\n== paired figures, median of %d alternating rounds\n", kRounds);
  pairedTwentyRules();
  pairedLongHeaders();
  pairedTranslation();
  return 0;
}
