// Host lookup of the edge configuration holder with 10,000 hosts loaded from
// agent-style files: plain names, "*.suffix" wildcards and a few other globs.
// Every request runs several getters, each of them one lookup.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/src/glob.h"
#include "common/src/plugin_log.h"
#include "plugins/tavrel/config/global_config.h"

namespace {

// Times host lookups in a configuration holder filled with 10,000 host patterns, and compares them
// with a linear glob walk and with the cost of a full load. holder() writes one JSON file per
// pattern to a temporary directory, loads them and keeps the result for the whole process, so the
// lookup benchmarks share one instance. Each of them first prepares 1024 host names with
// requests() and then cycles through them, so that building strings stays out of the timed loop.
// The name builders and the request lambdas must keep matching spellings, or a benchmark would
// time misses instead of hits.
constexpr int kPlainHosts = 8000;
constexpr int kSuffixHosts = 1900;
constexpr int kGlobHosts = 100;
constexpr int kHosts = kPlainHosts + kSuffixHosts + kGlobHosts;

// Every pattern gets this same document, so hosts differ only by their file names.
const char* kSite = R"({
	"origin_host": "group",
	"domain": "",
	"origin_connect_timeout": 30,
	"bandwidth_limiting": 0,
	"in_arrears": false,
	"Cache": {"ttl": 60, "browser_ttl": 0, "level": 3, "max_size": 1024, "always_online": false, "development_mode": false},
	"SpeedOptimization": {"prefetch": false, "AutoMinify": "", "Compression": {"enable": false, "encoding_type": "", "level": 0, "min": 0, "max": 0, "content_types": []}},
	"Network": {"enable_redirect": false, "enable_ipcountry": false, "TrueClientIpHeader": {"enable": false, "value": ""}},
	"Rules": {"page_rules_count": 0, "url_rewrite_rules_count": 0, "request_headers_count": 0, "response_headers_count": 0,
		"add_visitor_location": false, "remove_visitor_ip": false, "remove_x_powered_by": false, "add_security_headers": false,
		"PageRules": [], "UrlRewriteRules": [], "RequestHeaderRules": [], "ResponseHeaderRules": []},
	"CustomPages": {"enable_origin_error_pages": false, "pages": []},
	"Security": {},
	"Websocket": {"enable": false, "ttl": 0}
}
)";

// Drops every message, so that log output neither costs time nor mixes with the results.
void quietSink(cdn_common::LogLevel, const char*, const char*, int, const char*, std::string_view) {}

std::string plainHost(int i) { return "site" + std::to_string(i) + ".example.com"; }
std::string suffixPattern(int i) { return "*.wild" + std::to_string(i) + ".example.net"; }
std::string globPattern(int i) { return "img?" + std::to_string(i) + ".example.org"; }

// Plain names come first; the linear baseline depends on this order for its walk lengths.
std::vector<std::string> allPatterns() {
  std::vector<std::string> out;
  for (int i = 0; i < kPlainHosts; ++i) out.push_back(plainHost(i));
  for (int i = 0; i < kSuffixHosts; ++i) out.push_back(suffixPattern(i));
  for (int i = 0; i < kGlobHosts; ++i) out.push_back(globPattern(i));
  return out;
}

// The holder with all hosts, loaded once through the real loader.
tavrel::GlobalConfig& holder() {
  // Allocated once and never deleted, so no destructor runs at exit. The first caller pays for the
  // load, and callers fetch the holder before their timed loop.
  static tavrel::GlobalConfig* config = [] {
    cdn_common::setLogSink(&quietSink);
    std::string root = (std::filesystem::temp_directory_path() / "tavrel-bench-XXXXXX").string();
    // mkdtemp() replaces the X characters in place, so root holds the real directory name from
    // here on.
    if (mkdtemp(root.data()) == nullptr) std::abort();
    std::filesystem::create_directories(root + "/json");
    // The temporary stream closes at the end of each statement, so every file is complete before
    // the loader runs.
    for (const std::string& host : allPatterns()) std::ofstream(root + "/json/" + host + ".json") << kSite;
    auto* c = new tavrel::GlobalConfig();
    c->setConfigDir(root);
    // A result without a status counts as a failure too. Stopping here keeps the benchmarks from
    // timing an empty holder.
    if (c->parseLocalConfigFiles("").value("status", "") != "ok") std::abort();
    // The files are gone before the first lookup, so no timed lookup can read them.
    std::filesystem::remove_all(root);
    return c;
  }();
  return *config;
}

// The stride 7919 is prime and scatters the indices: with n = 8000 they run 0, 7919, 7838 and so
// on, with no repeat among the 1024. With n = 100 the sequence repeats after 100 names.
std::vector<std::string> requests(int n, std::string (*make)(int)) {
  std::vector<std::string> out;
  for (int i = 0; i < 1024; ++i) out.push_back(make((i * 7919) % n));
  return out;
}

void runGetter(benchmark::State& state, const std::vector<std::string>& hosts) {
  tavrel::GlobalConfig& config = holder();
  size_t i = 0;
  for (auto _ : state) {
    // The mask wraps the index at 1024, the number of names requests() returns; the two must
    // change together, and the size must stay a power of two.
    benchmark::DoNotOptimize(config.getCacheLevel(hosts[i++ & 1023]));
  }
}

void BM_GetterPlainHost(benchmark::State& state) { runGetter(state, requests(kPlainHosts, plainHost)); }
BENCHMARK(BM_GetterPlainHost);

// The loaded names are lower case, so a hit here needs a lookup that ignores case.
void BM_GetterPlainHostUpperCase(benchmark::State& state) {
  runGetter(state, requests(kPlainHosts, [](int i) { return "SITE" + std::to_string(i) + ".EXAMPLE.COM"; }));
}
BENCHMARK(BM_GetterPlainHostUpperCase);

void BM_GetterWildcardSuffix(benchmark::State& state) {
  runGetter(state, requests(kSuffixHosts, [](int i) { return "www.wild" + std::to_string(i) + ".example.net"; }));
}
BENCHMARK(BM_GetterWildcardSuffix);

// The x takes the place of the question mark: imgx5.example.org fits img?5.example.org and no
// other pattern.
void BM_GetterOtherGlob(benchmark::State& state) {
  runGetter(state, requests(kGlobHosts, [](int i) { return "imgx" + std::to_string(i) + ".example.org"; }));
}
BENCHMARK(BM_GetterOtherGlob);

// No loaded pattern ends in .info, so each lookup is a miss.
void BM_GetterUnknownHost(benchmark::State& state) {
  runGetter(state, requests(1000, [](int i) { return "nobody" + std::to_string(i) + ".example.info"; }));
}
BENCHMARK(BM_GetterUnknownHost);

void BM_LookupPlainHostUnderHeldLock(benchmark::State& state) {
  tavrel::GlobalConfig& config = holder();
  std::vector<std::string> hosts = requests(kPlainHosts, plainHost);
  // Taken once, after holder() and before timing, and kept until the function returns, so the cost
  // of acquiring it is not in the figure.
  std::shared_lock lock(tavrel::g_config_rw_mutex);
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(config.getCurrentHostConfig(hosts[i++ & 1023]));
}
BENCHMARK(BM_LookupPlainHostUnderHeldLock);

void BM_GetterPlainHostContended(benchmark::State& state) {
  runGetter(state, requests(kPlainHosts, plainHost));
}
// A thread that is blocked uses no CPU time, so wall time is needed to show what the four threads
// cost each other.
BENCHMARK(BM_GetterPlainHostContended)->Threads(4)->UseRealTime();

// For scale: one glob match per pattern in a linear walk over all hosts.
void BM_LinearGlobWalkBaseline(benchmark::State& state) {
  std::vector<std::string> patterns = allPatterns();
  std::vector<std::string> hosts = requests(kPlainHosts, plainHost);
  size_t i = 0;
  for (auto _ : state) {
    const std::string& host = hosts[i++ & 1023];
    const std::string* found = nullptr;
    // The walk stops at the first match, so its length follows the host's number: site7919 is
    // found on the 7920th pattern.
    for (const std::string& p : patterns) {
      if (cdn_common::globMatch(p, host, true)) {
        found = &p;
        break;
      }
    }
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_LinearGlobWalkBaseline);

// Start-up: reading 10,000 host base files.
void BM_FullLoad10000Hosts(benchmark::State& state) {
  cdn_common::setLogSink(&quietSink);
  std::string root = (std::filesystem::temp_directory_path() / "tavrel-bench-XXXXXX").string();
  if (mkdtemp(root.data()) == nullptr) std::abort();
  std::filesystem::create_directories(root + "/json");
  for (const std::string& host : allPatterns()) std::ofstream(root + "/json/" + host + ".json") << kSite;
  for (auto _ : state) {
    // A fresh holder each time, so every iteration loads from nothing; its construction and
    // destruction are timed as well.
    tavrel::GlobalConfig config;
    config.setConfigDir(root);
    benchmark::DoNotOptimize(config.parseLocalConfigFiles(""));
  }
  // Removed only after the loop, since each iteration reads the files again.
  std::filesystem::remove_all(root);
}
// The count is fixed at three because one iteration is a complete load.
BENCHMARK(BM_FullLoad10000Hosts)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
