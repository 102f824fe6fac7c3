// What tavrel_plugin costs on a cache hit: a private Traffic Server with no
// plug-in and one with tavrel_plugin, compared in paired, alternating rounds.
//
// Runs as root in a network namespace of its own (loopback only): an
// in-process origin that serves 1 KB objects and a DNS stub. Each pair
// starts a fresh proxy of each variant with the same settings (ports 8080
// and 8081, the harness's two transaction threads) and warms their caches
// with the object until it is a hit. Then each variant in turn gets one
// second of wrk unmeasured and a measured wrk run of fixed length: requests
// per second, and the proxy's CPU time (user + system, /proc/<pid>/stat) per
// request over that run. The order alternates from pair to pair (A B, B A,
// ...) and the two measured runs follow each other closely, so the machine's
// drift from second to second falls on both alike; only the ratios within a
// pair are compared. The edge site carries a realistic rule set: 10
// header rules (5 request, 5 response), 5 page rules, bandwidth limit off.
//
// usage: proxy_hit_bench <tavrel_plugin.so> [seconds=3] [connections=32] [wrk threads=2] [pairs=21]
//
// Prints every round, then for each variant the median requests per second
// and CPU microseconds per request, and the median pair ratio
// (tavrel_plugin / no plug-in) of each with its quartiles, beside the
// targets: throughput ratio >= 0.92, CPU-per-request ratio <= 1.08.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/proxy_harness.h"

namespace {

using proxytest::ProxyHarness;
using proxytest::ProxyOptions;
namespace edgejson = proxytest::edgejson;

// The variant without the plug-in listens here, the other one port higher.
constexpr uint16_t kProxyPort = 8080;
constexpr int kMaxSeconds = 60;
constexpr int kMaxConnections = 512;
constexpr int kMinPairs = 1;
constexpr int kMaxPairs = 200;
constexpr double kThroughputTarget = 0.92;
constexpr double kCpuTarget = 1.08;

struct WrkResult {
  double requests_per_second = 0;
  long requests = 0;
  std::string non_2xx;  // wrk's "Non-2xx or 3xx responses" count, if any
  std::string output;
};

std::optional<WrkResult> runWrk(const std::string& url, int seconds, int connections, int threads) {
  int pipefd[2];
  if (pipe2(pipefd, O_CLOEXEC) != 0) return std::nullopt;
  std::vector<std::string> args = {"/usr/bin/wrk",
                                   "-t" + std::to_string(threads),
                                   "-c" + std::to_string(connections),
                                   "-d" + std::to_string(seconds) + "s",
                                   "--timeout",
                                   "5s",
                                   "-H",
                                   "Host: bench.test",
                                   url};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    dup2(pipefd[1], STDOUT_FILENO);
    dup2(pipefd[1], STDERR_FILENO);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(pipefd[1]);
  WrkResult result;
  char buf[4096];
  ssize_t n;
  while ((n = read(pipefd[0], buf, sizeof buf)) > 0) result.output.append(buf, static_cast<size_t>(n));
  close(pipefd[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  auto at = result.output.find("Requests/sec:");
  auto count = result.output.find(" requests in ");
  if (at == std::string::npos || count == std::string::npos) return std::nullopt;
  result.requests_per_second = std::strtod(result.output.c_str() + at + 13, nullptr);
  auto line = result.output.rfind('\n', count);
  result.requests = std::strtol(result.output.c_str() + (line == std::string::npos ? 0 : line + 1), nullptr, 10);
  auto bad = result.output.find("Non-2xx or 3xx responses:");
  if (bad != std::string::npos) {
    result.non_2xx = result.output.substr(bad + 25, result.output.find('\n', bad) - bad - 25);
  }
  return result;
}

// User plus system CPU time of a whole process (all its threads), in
// seconds; negative when unreadable.
double processCpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may hold blanks; the fields after it are plain.
  auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // Fields 3 (state) to 13 come first; utime and stime are fields 14 and 15.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The edge site as a production node carries it: header rules and page
// rules that the loader compiles, none of which redirects the benchmark's
// object.
edgejson::Json realisticSite() {
  edgejson::Json site = edgejson::cachedSite();
  site["bandwidth_limiting"] = 0;
  edgejson::Json& rules = site["Rules"];
  for (int i = 0; i < 5; ++i) {
    const std::string n = std::to_string(i);
    rules["PageRules"].push_back({{"enable", true},
                                  {"url_pattern", "bench.test/section" + n + "/*"},
                                  {"settings",
                                   {{{"type", "cache_level"}, {"level", 4}},
                                    {{"type", "browser_ttl"}, {"ttl", 7200}},
                                    {{"type", "auto_minify"}, {"suffix", "js:css"}}}}});
    rules["RequestHeaderRules"].push_back(
        {{"enable", true},
         {"expression", "http.request.uri.path contains \"/api" + n + "\""},
         {"request_headers", {{{"header", "X-Edge-" + n}, {"value", "on"}, {"action", "static"}}}}});
    rules["ResponseHeaderRules"].push_back(
        {{"enable", true},
         {"expression", "http.host eq \"bench.test\" and http.request.uri.path contains \"/r" + n + "\""},
         {"response_headers", {{{"header", "X-Served-" + n}, {"value", "edge"}, {"action", "static"}}}}});
  }
  rules["page_rules_count"] = 5;
  rules["request_headers_count"] = 5;
  rules["response_headers_count"] = 5;
  return site;
}

struct Round {
  double requests_per_second = 0;
  double cpu_us_per_request = 0;
};

// A fresh proxy of one variant, listening on `port`, its cache warmed with
// the benchmark's object; null (after printing why) when it did not start.
std::unique_ptr<ProxyHarness> startVariant(const std::string& name, const std::vector<std::string>& plugins,
                                           uint16_t port, uint16_t origin_port) {
  ProxyOptions options;
  options.port = port;
  options.plugins = plugins;
  options.dns_nameserver = "127.0.0.1";
  options.remap_lines = {"map http://bench.test/ http://127.0.0.1:" + std::to_string(origin_port) + "/"};
  auto proxy = std::make_unique<ProxyHarness>(options);
  std::string err = proxy->prepare();
  if (err.empty()) err = edgejson::writeNodeFolder(proxy->jsonDir(), {{"bench.test", realisticSite()}});
  if (err.empty()) err = proxy->start();
  if (!err.empty()) {
    std::cerr << name << ": " << err << "\n" << proxy->diagnostics() << "\n";
    return nullptr;
  }
  proxytest::HttpRequest warm;
  warm.host = "bench.test";
  warm.target = "/hit.bin";
  // The object is a hit once its cache write has finished.
  proxytest::HttpResponse probe;
  std::string via;
  auto isHit = [&] { return via.find("[cH") != std::string::npos || via.find("[cR") != std::string::npos; };
  for (int i = 0; i < 50; ++i) {
    probe = proxytest::fetch(port, warm);
    via = probe.header("Via");
    if (probe.status == 200 && isHit()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (probe.status != 200 || !isHit()) {
    std::cerr << name << ": the warmed object is not a cache hit (status " << probe.status << ", Via " << via
              << ")\n";
    return nullptr;
  }
  return proxy;
}

std::optional<Round> measure(const std::string& name, ProxyHarness& proxy, int seconds, int connections,
                             int threads) {
  const std::string url = "http://127.0.0.1:" + std::to_string(proxy.port()) + "/hit.bin";
  // Unmeasured: the proxy's pools and the connections settle.
  if (!runWrk(url, 1, connections, threads)) {
    std::cerr << name << ": wrk failed\n";
    return std::nullopt;
  }
  const double cpu_before = processCpuSeconds(proxy.pid());
  auto result = runWrk(url, seconds, connections, threads);
  const double cpu_after = processCpuSeconds(proxy.pid());
  if (!result || result->requests <= 0 || cpu_before < 0 || cpu_after < 0) {
    std::cerr << name << ": wrk failed\n" << (result ? result->output : "") << "\n";
    return std::nullopt;
  }
  if (!result->non_2xx.empty()) {
    std::cerr << name << ": " << result->non_2xx << " responses were not 2xx/3xx\n";
    return std::nullopt;
  }
  Round round;
  round.requests_per_second = result->requests_per_second;
  round.cpu_us_per_request = (cpu_after - cpu_before) * 1e6 / static_cast<double>(result->requests);
  return round;
}

// The q-quantile of `values` (linear interpolation between neighbours).
double quantile(std::vector<double> values, double q) {
  std::sort(values.begin(), values.end());
  const double at = q * static_cast<double>(values.size() - 1);
  const auto low = static_cast<std::size_t>(at);
  const std::size_t high = std::min(low + 1, values.size() - 1);
  return values[low] + (values[high] - values[low]) * (at - static_cast<double>(low));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: " << argv[0]
              << " <tavrel_plugin.so> [seconds=3] [connections=32] [wrk threads=2] [pairs=21]\n";
    return 2;
  }
  // plugin.config resolves relative names against the proxy's own folder.
  const std::string plugin = std::filesystem::absolute(argv[1]).string();
  const int seconds = std::clamp(argc > 2 ? std::atoi(argv[2]) : 3, 1, kMaxSeconds);
  const int connections = std::clamp(argc > 3 ? std::atoi(argv[3]) : 32, 1, kMaxConnections);
  const int threads = std::clamp(argc > 4 ? std::atoi(argv[4]) : 2, 1, connections);
  const int pairs = std::clamp(argc > 5 ? std::atoi(argv[5]) : 21, kMinPairs, kMaxPairs);
  if (access("/usr/bin/wrk", X_OK) != 0) {
    std::cerr << "wrk is not installed\n";
    return 2;
  }
  if (std::string err = proxytest::enterPrivateNetwork(); !err.empty()) {
    std::cerr << "needs a private network namespace (run as root): " << err << "\n";
    return 2;
  }
  proxytest::DnsStub dns;
  if (std::string err = dns.start(53); !err.empty()) {
    std::cerr << err << "\n";
    return 1;
  }
  proxytest::Origin origin([](const std::string&, const std::string&) {
    proxytest::Origin::Reply reply;
    reply.headers = {{"Cache-Control", "max-age=3600"}, {"Content-Type", "application/octet-stream"}};
    reply.body.assign(1024, 'x');
    return reply;
  });
  if (std::string err = origin.start(); !err.empty()) {
    std::cerr << err << "\n";
    return 1;
  }

  std::vector<Round> without_rounds;
  std::vector<Round> with_rounds;
  std::vector<double> throughput_ratios;
  std::vector<double> cpu_ratios;
  std::printf("%d pairs of %d s, %d connections, %d wrk threads; 1 KB cache hits\n", pairs, seconds, connections,
              threads);
  std::printf("%4s  %14s %14s  %14s %14s  %8s %8s\n", "pair", "none req/s", "tavrel req/s", "none CPU us/r",
              "tavrel CPU us/r", "req/s", "CPU/req");
  for (int pair = 0; pair < pairs; ++pair) {
    // Both proxies of a pair start before either is measured, so the two
    // measured runs follow each other closely.
    auto without_proxy = startVariant("no plug-in", {}, kProxyPort, origin.port());
    auto with_proxy = without_proxy ? startVariant("tavrel_plugin", {plugin}, kProxyPort + 1, origin.port()) : nullptr;
    if (!without_proxy || !with_proxy) return 1;
    std::optional<Round> without;
    std::optional<Round> with;
    // Alternating order within the pairs, so neither variant always runs first.
    if (pair % 2 == 0) {
      without = measure("no plug-in", *without_proxy, seconds, connections, threads);
      with = without ? measure("tavrel_plugin", *with_proxy, seconds, connections, threads) : std::nullopt;
    } else {
      with = measure("tavrel_plugin", *with_proxy, seconds, connections, threads);
      without = with ? measure("no plug-in", *without_proxy, seconds, connections, threads) : std::nullopt;
    }
    if (!without || !with) return 1;
    without_rounds.push_back(*without);
    with_rounds.push_back(*with);
    throughput_ratios.push_back(with->requests_per_second / without->requests_per_second);
    cpu_ratios.push_back(with->cpu_us_per_request / without->cpu_us_per_request);
    std::printf("%4d  %14.0f %14.0f  %14.2f %14.2f  %8.3f %8.3f\n", pair + 1, without->requests_per_second,
                with->requests_per_second, without->cpu_us_per_request, with->cpu_us_per_request,
                throughput_ratios.back(), cpu_ratios.back());
    std::fflush(stdout);
  }

  auto column = [](const std::vector<Round>& rounds, double Round::*member) {
    std::vector<double> values;
    for (const Round& r : rounds) values.push_back(r.*member);
    return values;
  };
  std::printf("\nmedians over %d rounds each:\n", pairs);
  std::printf("  no plug-in     %10.0f requests/sec  %8.2f CPU us/request\n",
              quantile(column(without_rounds, &Round::requests_per_second), 0.5),
              quantile(column(without_rounds, &Round::cpu_us_per_request), 0.5));
  std::printf("  tavrel_plugin  %10.0f requests/sec  %8.2f CPU us/request\n",
              quantile(column(with_rounds, &Round::requests_per_second), 0.5),
              quantile(column(with_rounds, &Round::cpu_us_per_request), 0.5));
  const double throughput = quantile(throughput_ratios, 0.5);
  const double cpu = quantile(cpu_ratios, 0.5);
  std::printf("pair ratios tavrel_plugin / no plug-in (median [first quartile, third quartile]):\n");
  std::printf("  throughput       %.3f [%.3f, %.3f]  target >= %.2f: %s\n", throughput,
              quantile(throughput_ratios, 0.25), quantile(throughput_ratios, 0.75), kThroughputTarget,
              throughput >= kThroughputTarget ? "met" : "NOT met");
  std::printf("  CPU per request  %.3f [%.3f, %.3f]  target <= %.2f: %s\n", cpu, quantile(cpu_ratios, 0.25),
              quantile(cpu_ratios, 0.75), kCpuTarget, cpu <= kCpuTarget ? "met" : "NOT met");
  return 0;
}
