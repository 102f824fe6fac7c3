// What the edge plug-ins cost on a cache hit: a private Traffic Server with
// no plug-in, one with the floor plug-in (floor_plugin.c: global hooks at
// pre-remap, post-remap and send-response that add X-Cache-Status and do
// nothing else, the least any plug-in of this kind costs), one with
// tavrel_plugin, and one with the three plug-ins a node loads
// (pulvane_plugin, tavrel_plugin, grellin_plugin), compared in rounds of one
// run each.
//
// Runs as root in a network namespace of its own (loopback only): an
// in-process origin that serves 1 KB objects and a DNS stub. Each round
// starts a fresh proxy of each variant with the same settings and the same
// json/ folder (ports 8080 to 8083, the harness's two transaction threads)
// and warms their caches with the object until it is a hit. Then each
// variant in turn gets one second of wrk unmeasured, and the measured time
// of a round (`seconds` per variant) goes in wrk runs of one second, the
// variants taking turns: requests per second, and the proxy's CPU time
// (user + system, /proc/<pid>/stat) per request over its runs. The speed of
// a shared virtual machine's CPU can change by a third for several seconds
// at a time; with the variants taking turns second by second such a change
// falls on all of them alike, where whole runs one after another would
// charge it to one variant. The order of the variants rotates from round to
// round, forwards and backwards in turn (eight orders), so each variant
// comes first, last and after each other one equally often; only the ratios
// within a round are compared.
//
// The edge site carries a realistic rule set: 10 header rules (5 request, 5
// response), 5 page rules, bandwidth limit off; its security file has 20 WAF
// custom rules (none matches the benchmark's request) and the DDoS rules 0, 2
// and 6 with the node's guard switch on, so the DDoS detector runs on every
// request while cache hits from clients without a User-Agent never reach a
// threshold. The site is listed for the real-flow count, as a node's sites
// are.
//
// usage: proxy_hit_bench <tavrel_plugin.so> [seconds=3] [connections=32] [wrk threads=2] [rounds=21]
//   pulvane_plugin.so and grellin_plugin.so are taken from the folder of
//   tavrel_plugin.so; floor_plugin.so from the build (FLOOR_PLUGIN_PATH).
// Environment:
//   PROXY_HIT_BENCH_CPUS=P,W   pin every thread of each proxy to CPU P and
//                              wrk to CPU W (cores no build uses give the
//                              steadiest figures); unpinned when unset.
//   PROXY_HIT_BENCH_THREADS=1  after each round, every thread of each proxy
//                              with its CPU time per request over the
//                              round's measured time, its context switches
//                              and the CPUs it may use.
//   PROXY_HIT_BENCH_BASELINE=SO
//                              another build of tavrel_plugin.so (say the
//                              one before a change) takes the place of the
//                              fourth variant, loaded alone as tavrel is, and
//                              the median round ratios tavrel / baseline are
//                              printed too: an old and a new build compared
//                              in the same rounds.
//   PROXY_HIT_BENCH_MALLOC=1   preload malloc_count.so into each proxy and
//                              print the allocation calls (malloc, calloc,
//                              realloc, aligned forms) per request of each
//                              variant, and of each plug-in variant beyond
//                              the floor's (the counting costs CPU: the time
//                              figures of such a run are not comparable).
//   PROXY_HIT_BENCH_MICRO=DIR  Google Benchmark JSON files (--benchmark_out)
//                              of rules_bench, site_features_bench, waf_bench
//                              and ddos_bench; their per-request times are
//                              printed beside the ratios.
//
// Prints every round (with the share of the proxy CPU that other processes
// took meanwhile, when pinned; a round above 5 % is marked disturbed), then
// for each variant the median requests per second and CPU microseconds per
// request, and for each plug-in variant the median round ratios (with their
// quartiles) of throughput and CPU per request against the bare proxy and,
// for the edge plug-ins, against the floor, beside the targets against the
// floor: CPU per request tavrel <= 1.03, the three plug-ins <= 1.08.

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/proxy_harness.h"

namespace {

using proxytest::ProxyHarness;
using proxytest::ProxyOptions;
namespace edgejson = proxytest::edgejson;

// The variant without plug-ins listens here, the others on the next ports.
constexpr uint16_t kProxyPort = 8080;
constexpr int kMaxSeconds = 60;
constexpr int kMaxConnections = 512;
constexpr int kMinRounds = 1;
constexpr int kMaxRounds = 200;
// CPU per request against the floor plug-in: tavrel alone, the three.
constexpr double kTavrelCpuTarget = 1.03;
constexpr double kAllThreeCpuTarget = 1.08;
constexpr char kSite[] = "bench.test";

// The security file's DDoS rules (identifiers as the agent writes them):
// rule 0 (origin request rate), 2 (origin error rate), 6 (crawler rate).
constexpr const char* kDdosRules[] = {"bebe01b8591121515bd9361ab31cae1f", "8273e17ba3eb4145aae4350d4c2e79df",
                                      "8b13e0e9cabe9140dd71522e1bb95389"};

struct Variant {
  std::string name;
  std::vector<std::string> plugins;
};

// CPUs to pin the proxies and wrk to; -1: not pinned.
struct Pinning {
  int proxy = -1;
  int wrk = -1;
};

bool pinThread(pid_t tid, int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return sched_setaffinity(tid, sizeof set, &set) == 0;
}

// Every thread the process has now; threads it makes later inherit the
// affinity of the thread that makes them.
bool pinProcess(pid_t pid, int cpu) {
  std::error_code ec;
  bool ok = true;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    ok = pinThread(static_cast<pid_t>(std::stol(task.path().filename().string())), cpu) && ok;
  }
  return !ec && ok;
}

struct WrkResult {
  double requests_per_second = 0;
  long requests = 0;
  std::string non_2xx;  // wrk's "Non-2xx or 3xx responses" count, if any
  std::string output;
};

std::optional<WrkResult> runWrk(const std::string& url, int seconds, int connections, int threads, int cpu) {
  int pipefd[2];
  if (pipe2(pipefd, O_CLOEXEC) != 0) return std::nullopt;
  std::vector<std::string> args = {"/usr/bin/wrk",
                                   "-t" + std::to_string(threads),
                                   "-c" + std::to_string(connections),
                                   "-d" + std::to_string(seconds) + "s",
                                   "--timeout",
                                   "5s",
                                   "-H",
                                   std::string("Host: ") + kSite,
                                   url};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    if (cpu >= 0) pinThread(0, cpu);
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

std::string readWholeFile(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// User plus system CPU time of a whole process (all its threads) or of one
// thread, from its /proc stat file, in seconds; negative when unreadable.
double processCpuSeconds(const std::string& stat_path) {
  const std::string stat = readWholeFile(stat_path);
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

// One thread of a proxy as /proc shows it.
struct ThreadSample {
  std::string name;
  double cpu_seconds = 0;
  long voluntary_switches = 0;
  long forced_switches = 0;
  std::string cpus;  // Cpus_allowed_list
};

// Every thread of `pid` by thread id.
std::map<pid_t, ThreadSample> sampleThreads(pid_t pid) {
  std::map<pid_t, ThreadSample> out;
  std::error_code ec;
  const std::string base = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(base, ec)) {
    const std::string dir = task.path().string();
    ThreadSample sample;
    sample.cpu_seconds = processCpuSeconds(dir + "/stat");
    const std::string status = readWholeFile(dir + "/status");
    auto field = [&](const std::string& key) {
      auto at = status.find("\n" + key + ":");
      if (at == std::string::npos) return std::string();
      at = status.find_first_not_of(" \t", at + key.size() + 2);
      return status.substr(at, status.find('\n', at) - at);
    };
    sample.name = status.substr(status.find_first_not_of(" \t", 5), status.find('\n') - 6);
    sample.voluntary_switches = std::atol(field("voluntary_ctxt_switches").c_str());
    sample.forced_switches = std::atol(field("nonvoluntary_ctxt_switches").c_str());
    sample.cpus = field("Cpus_allowed_list");
    out[static_cast<pid_t>(std::stol(task.path().filename().string()))] = sample;
  }
  return out;
}

// The threads that used CPU between `before` and `after`, busiest first.
void printThreads(const std::string& name, const std::map<pid_t, ThreadSample>& before,
                  const std::map<pid_t, ThreadSample>& after, long requests) {
  struct Row {
    pid_t tid;
    const ThreadSample* sample;
    double cpu;
    long voluntary;
    long forced;
  };
  std::vector<Row> rows;
  for (const auto& [tid, sample] : after) {
    auto it = before.find(tid);
    const ThreadSample zero;
    const ThreadSample& b = it == before.end() ? zero : it->second;
    rows.push_back({tid, &sample, sample.cpu_seconds - b.cpu_seconds, sample.voluntary_switches - b.voluntary_switches,
                    sample.forced_switches - b.forced_switches});
  }
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.cpu > b.cpu; });
  std::printf("    %s threads (CPU us/request, voluntary/forced switches, CPUs):\n", name.c_str());
  for (const Row& row : rows) {
    if (row.cpu <= 0 && row.voluntary + row.forced < 10) continue;
    std::printf("      %7d %-16s %8.2f %8ld %8ld  %s\n", row.tid, row.sample->name.c_str(),
                row.cpu * 1e6 / static_cast<double>(requests), row.voluntary, row.forced, row.sample->cpus.c_str());
  }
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
                                  {"url_pattern", std::string(kSite) + "/section" + n + "/*"},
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
         {"expression", std::string("http.host eq \"") + kSite + "\" and http.request.uri.path contains \"/r" + n + "\""},
         {"response_headers", {{{"header", "X-Served-" + n}, {"value", "edge"}, {"action", "static"}}}}});
  }
  rules["page_rules_count"] = 5;
  rules["request_headers_count"] = 5;
  rules["response_headers_count"] = 5;
  return site;
}

// The site's security file: 20 WAF custom rules of the kinds operators
// write, none of which matches "GET /hit.bin" from wrk, and the DDoS rules.
edgejson::Json realisticSecurity() {
  edgejson::Json security = edgejson::defaultSecurity();
  constexpr std::array<std::string_view, 10> kinds = {
      "http.request.uri.path eq \"admin/config%d.php\"",
      "ip.src in {\"203.0.113.%d\", \"198.51.100.%d\"}",
      "http.user_agent contains \"scanner-%d\"",
      "http.request.uri.query contains \"<script%d\"",
      "http.request.uri.path matches \".*\\.env%d$\"",
      "http.request.method eq \"DELETE\" and http.request.uri.path eq \"item%d\"",
      "http.referer eq \"spam%d.example.org\"",
      "not (http.host eq \"bench.test\") and http.request.uri.path eq \"cart%d\"",
      "http.request.full_uri contains \"cmd%d.exe\"",
      "ip.geoip.country eq \"X%d\"",
  };
  for (int i = 0; i < 20; ++i) {
    // The kind with each "%d" turned into the rule's number.
    const std::string_view kind = kinds[static_cast<size_t>(i) % kinds.size()];
    std::string expression;
    size_t from = 0;
    for (size_t at; (at = kind.find("%d", from)) != std::string_view::npos; from = at + 2) {
      expression.append(kind.substr(from, at - from)).append(std::to_string(i));
    }
    expression.append(kind.substr(from));
    security["CustomRules"].push_back(edgejson::customRule("bench-" + std::to_string(i), expression, 1));
  }
  for (const char* rule : kDdosRules) security["DDos"]["L7"].push_back(edgejson::ddosRule(rule, 0));
  return security;
}

struct Round {
  double requests_per_second = 0;
  double cpu_us_per_request = 0;
  // CPU time that something other than the measured proxy took on the
  // proxy's CPU during the run, per second of the run; negative when the
  // proxy is not pinned.
  double foreign_load = -1;
  // Allocation calls of the proxy per request; negative when not counted.
  double mallocs_per_request = -1;
};

// Busy time (all but idle and I/O wait) of one CPU since boot, in seconds;
// negative when unreadable.
double cpuBusySeconds(int cpu) {
  std::ifstream in("/proc/stat");
  const std::string prefix = "cpu" + std::to_string(cpu) + " ";
  for (std::string line; std::getline(in, line);) {
    if (line.compare(0, prefix.size(), prefix) != 0) continue;
    std::istringstream fields(line.substr(prefix.size()));
    // user nice system idle iowait irq softirq steal
    unsigned long long v[8] = {};
    for (auto& x : v) fields >> x;
    const unsigned long long busy = v[0] + v[1] + v[2] + v[5] + v[6] + v[7];
    return static_cast<double>(busy) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  return -1;
}

// A fresh proxy of one variant, listening on `port`, its cache warmed with
// the benchmark's object; null (after printing why) when it did not start.
std::unique_ptr<ProxyHarness> startVariant(const Variant& variant, uint16_t port, uint16_t origin_port,
                                           const Pinning& pinning) {
  ProxyOptions options;
  options.port = port;
  options.plugins = variant.plugins;
  options.dns_nameserver = "127.0.0.1";
  options.remap_lines = {std::string("map http://") + kSite + "/ http://127.0.0.1:" + std::to_string(origin_port) +
                         "/"};
  auto proxy = std::make_unique<ProxyHarness>(options);
  std::string err = proxy->prepare();
  edgejson::Json node = edgejson::node();
  node["enable_guard_node"] = true;  // the DDoS rules apply
  if (err.empty()) err = edgejson::writeNodeFolder(proxy->jsonDir(), {{kSite, realisticSite()}}, node);
  if (err.empty()) err = edgejson::writeSecurity(proxy->jsonDir(), kSite, realisticSecurity());
  if (err.empty()) {
    // The site is in the real-flow count, as on a node. The capture listens
    // on lo for port 80 only, which no benchmark proxy serves, so its
    // threads stay idle and only the per-request session registration runs.
    edgejson::Json traffic = edgejson::trafficStatistics({80});
    traffic["lo"]["127.0.0.1"] = {kSite};
    err = edgejson::writeFile(proxy->jsonDir() + "/traffic_statistics.json", edgejson::encode(traffic, true));
  }
  if (err.empty()) err = proxy->start();
  if (err.empty() && pinning.proxy >= 0 && !pinProcess(proxy->pid(), pinning.proxy)) {
    err = "cannot pin the proxy to CPU " + std::to_string(pinning.proxy);
  }
  if (!err.empty()) {
    std::cerr << variant.name << ": " << err << "\n" << proxy->diagnostics() << "\n";
    return nullptr;
  }
  proxytest::HttpRequest warm;
  warm.host = kSite;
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
    std::cerr << variant.name << ": the warmed object is not a cache hit (status " << probe.status << ", Via " << via
              << ")\n";
    return nullptr;
  }
  return proxy;
}

// What one measured wrk run of one variant gave.
struct Slice {
  long requests = 0;
  double seconds = 0;      // wrk's run time (requests / requests per second)
  double cpu_seconds = 0;  // the proxy's
  double foreign_cpu_seconds = 0;
  long long mallocs = -1;  // the proxy's allocation calls; -1: not counted
};

// Where malloc_count.so keeps the allocation count of the process `pid`
// (empty: not counting).
std::string g_malloc_dir;

long long mallocCount(pid_t pid) {
  if (g_malloc_dir.empty()) return -1;
  std::ifstream in(g_malloc_dir + "/" + std::to_string(pid), std::ios::binary);
  unsigned long long value = 0;
  if (!in.read(reinterpret_cast<char*>(&value), sizeof value)) return -1;
  return static_cast<long long>(value);
}

// Unmeasured: the proxy's pools and the connections settle.
bool warmUp(const std::string& name, ProxyHarness& proxy, int connections, int threads, const Pinning& pinning) {
  const std::string url = "http://127.0.0.1:" + std::to_string(proxy.port()) + "/hit.bin";
  if (runWrk(url, 1, connections, threads, pinning.wrk)) return true;
  std::cerr << name << ": wrk failed\n";
  return false;
}

std::optional<Slice> measure(const std::string& name, ProxyHarness& proxy, int seconds, int connections,
                             int threads, const Pinning& pinning) {
  const std::string url = "http://127.0.0.1:" + std::to_string(proxy.port()) + "/hit.bin";
  const std::string stat = "/proc/" + std::to_string(proxy.pid()) + "/stat";
  const double busy_before = pinning.proxy >= 0 ? cpuBusySeconds(pinning.proxy) : -1;
  const long long mallocs_before = mallocCount(proxy.pid());
  const double cpu_before = processCpuSeconds(stat);
  auto result = runWrk(url, seconds, connections, threads, pinning.wrk);
  const double cpu_after = processCpuSeconds(stat);
  const long long mallocs_after = mallocCount(proxy.pid());
  const double busy_after = pinning.proxy >= 0 ? cpuBusySeconds(pinning.proxy) : -1;
  if (!result || result->requests <= 0 || result->requests_per_second <= 0 || cpu_before < 0 || cpu_after < 0) {
    std::cerr << name << ": wrk failed\n" << (result ? result->output : "") << "\n";
    return std::nullopt;
  }
  if (!result->non_2xx.empty()) {
    std::cerr << name << ": " << result->non_2xx << " responses were not 2xx/3xx\n";
    return std::nullopt;
  }
  Slice slice;
  slice.requests = result->requests;
  slice.seconds = static_cast<double>(result->requests) / result->requests_per_second;
  slice.cpu_seconds = cpu_after - cpu_before;
  if (mallocs_before >= 0 && mallocs_after >= 0) slice.mallocs = mallocs_after - mallocs_before;
  if (busy_before >= 0 && busy_after >= 0) {
    slice.foreign_cpu_seconds = std::max(0.0, (busy_after - busy_before) - slice.cpu_seconds);
  }
  return slice;
}

Round roundOf(const std::vector<Slice>& slices, bool pinned) {
  Slice sum;
  sum.mallocs = 0;
  for (const Slice& s : slices) {
    sum.requests += s.requests;
    sum.seconds += s.seconds;
    sum.cpu_seconds += s.cpu_seconds;
    sum.foreign_cpu_seconds += s.foreign_cpu_seconds;
    sum.mallocs = s.mallocs < 0 || sum.mallocs < 0 ? -1 : sum.mallocs + s.mallocs;
  }
  Round round;
  round.requests_per_second = static_cast<double>(sum.requests) / sum.seconds;
  round.cpu_us_per_request = sum.cpu_seconds * 1e6 / static_cast<double>(sum.requests);
  if (pinned) round.foreign_load = sum.foreign_cpu_seconds / sum.seconds;
  if (sum.mallocs >= 0) round.mallocs_per_request = static_cast<double>(sum.mallocs) / static_cast<double>(sum.requests);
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

Pinning pinningFromEnvironment() {
  Pinning pinning;
  const char* cpus = std::getenv("PROXY_HIT_BENCH_CPUS");
  if (cpus == nullptr || *cpus == '\0') return pinning;
  if (std::sscanf(cpus, "%d,%d", &pinning.proxy, &pinning.wrk) != 2 || pinning.proxy < 0 || pinning.wrk < 0) {
    std::cerr << "PROXY_HIT_BENCH_CPUS must be <proxy CPU>,<wrk CPU>; running unpinned\n";
    return {};
  }
  return pinning;
}

// The per-request times that the libraries' own benchmarks measured, from
// their JSON output in `dir` (what is missing is skipped).
void printLibraryCosts(const std::string& dir) {
  std::printf("per-request cost of the same work outside the proxy (CPU time, single thread):\n");
  for (const char* program : {"rules_bench", "site_features_bench", "waf_bench", "ddos_bench"}) {
    std::ifstream in(dir + "/" + program + ".json");
    const nlohmann::json doc = nlohmann::json::parse(in, nullptr, false);
    if (doc.is_discarded() || !doc.contains("benchmarks")) {
      std::printf("  %-20s (no figures in %s)\n", program, dir.c_str());
      continue;
    }
    for (const nlohmann::json& b : doc["benchmarks"]) {
      const std::string name = b.value("name", "");
      // Multi-threaded runs are the libraries' scaling figures, not a hit's cost.
      if (name.find("/threads:") != std::string::npos && name.find("/threads:1") == std::string::npos) continue;
      if (b.value("run_type", "iteration") != "iteration") continue;
      std::printf("  %-20s %-48s %10.3f us\n", program, name.c_str(),
                  b.value("cpu_time", 0.0) * (b.value("time_unit", "ns") == "ns" ? 1e-3 : 1.0));
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: " << argv[0]
              << " <tavrel_plugin.so> [seconds=3] [connections=32] [wrk threads=2] [rounds=21]\n";
    return 2;
  }
  // plugin.config resolves relative names against the proxy's own folder.
  const std::filesystem::path tavrel = std::filesystem::absolute(argv[1]);
  const std::string pulvane = (tavrel.parent_path() / "pulvane_plugin.so").string();
  const std::string grellin = (tavrel.parent_path() / "grellin_plugin.so").string();
  const int seconds = std::clamp(argc > 2 ? std::atoi(argv[2]) : 3, 1, kMaxSeconds);
  const int connections = std::clamp(argc > 3 ? std::atoi(argv[3]) : 32, 1, kMaxConnections);
  const int threads = std::clamp(argc > 4 ? std::atoi(argv[4]) : 2, 1, connections);
  const int rounds = std::clamp(argc > 5 ? std::atoi(argv[5]) : 21, kMinRounds, kMaxRounds);
  const Pinning pinning = pinningFromEnvironment();
  if (access("/usr/bin/wrk", X_OK) != 0) {
    std::cerr << "wrk is not installed\n";
    return 2;
  }
  const std::string floor = FLOOR_PLUGIN_PATH;
  const char* count_mallocs = std::getenv("PROXY_HIT_BENCH_MALLOC");
  const std::string malloc_shim =
      count_mallocs != nullptr && *count_mallocs != '\0' && *count_mallocs != '0' ? MALLOC_COUNT_PATH : "";
  for (const std::string& module : {pulvane, grellin, floor, malloc_shim}) {
    if (module.empty()) continue;
    if (access(module.c_str(), R_OK) != 0) {
      std::cerr << module << " is missing: build the plug-ins first\n";
      return 2;
    }
  }
  if (std::string err = proxytest::enterPrivateNetwork(); !err.empty()) {
    std::cerr << "needs a private network namespace (run as root): " << err << "\n";
    return 2;
  }
  if (!malloc_shim.empty()) {
    char dir[] = "/tmp/proxy_hit_bench_malloc.XXXXXX";
    if (mkdtemp(dir) == nullptr) {
      std::cerr << "cannot make a folder for the allocation counts\n";
      return 1;
    }
    g_malloc_dir = dir;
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

  // The load order of a node's plugin.config.
  enum : size_t { kNone = 0, kFloor = 1, kTavrel = 2, kAllThree = 3, kVariants = 4 };
  std::vector<Variant> variants = {
      {"no plug-in", {}},
      {"floor", {floor}},
      {"tavrel", {tavrel.string()}},
      {"all three", {pulvane, tavrel.string(), grellin}},
  };
  const char* baseline = std::getenv("PROXY_HIT_BENCH_BASELINE");
  const bool with_baseline = baseline != nullptr && *baseline != '\0';
  if (with_baseline) {
    const std::string module = std::filesystem::absolute(baseline).string();
    if (access(module.c_str(), R_OK) != 0) {
      std::cerr << module << " is missing\n";
      return 2;
    }
    variants[kAllThree] = {"baseline", {module}};
  }
  // Round r: the variants rotated by r, forwards in even cycles of four
  // rounds and backwards in odd ones.
  auto orderOf = [](int r) {
    std::array<size_t, kVariants> order;
    const auto shift = static_cast<size_t>(r) % kVariants;
    const bool backwards = (static_cast<size_t>(r) / kVariants) % 2 == 1;
    for (size_t i = 0; i < kVariants; ++i) {
      const size_t at = (i + shift) % kVariants;
      order[i] = backwards ? kVariants - 1 - at : at;
    }
    return order;
  };
  std::array<std::vector<Round>, kVariants> results;

  std::printf("%d rounds of %d s, %d connections, %d wrk threads; 1 KB cache hits; ", rounds, seconds, connections,
              threads);
  if (pinning.proxy >= 0) {
    std::printf("proxy on CPU %d, wrk on CPU %d\n", pinning.proxy, pinning.wrk);
  } else {
    std::printf("unpinned\n");
  }
  const char* fourth = with_baseline ? "baseline" : "all three";
  const std::string load_column =
      pinning.proxy >= 0 ? std::string("other load on the proxy CPU, % (none/floor/tavrel/") + fourth + ")" : "";
  std::printf("%5s  %10s %10s %10s %10s  %9s %9s %9s %9s  %-29s  %s\n", "round", "none req/s", "floor", "tavrel",
              fourth, "none us/r", "floor", "tavrel", fourth, "CPU/request vs none: fl/tv/4th",
              load_column.c_str());
  // Rounds in which other processes took a noticeable share of the proxy
  // CPU: their ratios say more about the machine than about the plug-ins.
  constexpr double kDisturbed = 0.05;
  int disturbed_rounds = 0;
  for (int r = 0; r < rounds; ++r) {
    // Every proxy of a round starts before any is measured, so the measured
    // runs follow each other closely.
    std::array<std::unique_ptr<ProxyHarness>, kVariants> proxies;
    if (!g_malloc_dir.empty()) {
      setenv("LD_PRELOAD", malloc_shim.c_str(), 1);
      setenv("MALLOC_COUNT_DIR", g_malloc_dir.c_str(), 1);
    }
    for (size_t v = 0; v < kVariants; ++v) {
      proxies[v] = startVariant(variants[v], static_cast<uint16_t>(kProxyPort + v), origin.port(), pinning);
      if (!proxies[v]) return 1;
    }
    unsetenv("LD_PRELOAD");
    unsetenv("MALLOC_COUNT_DIR");
    // The measured time of each variant goes in slices of one second, the
    // variants taking turns, so that the machine's changes of speed from
    // second to second fall on all variants alike.
    const auto order = orderOf(r);
    const char* per_thread = std::getenv("PROXY_HIT_BENCH_THREADS");
    const bool show_threads = per_thread != nullptr && *per_thread != '\0' && *per_thread != '0';
    std::array<std::map<pid_t, ThreadSample>, kVariants> threads_before;
    for (size_t v : order) {
      if (!warmUp(variants[v].name, *proxies[v], connections, threads, pinning)) return 1;
      if (show_threads) threads_before[v] = sampleThreads(proxies[v]->pid());
    }
    std::array<std::vector<Slice>, kVariants> slices;
    for (int s = 0; s < seconds; ++s) {
      for (size_t v : order) {
        std::optional<Slice> slice = measure(variants[v].name, *proxies[v], 1, connections, threads, pinning);
        if (!slice) return 1;
        slices[v].push_back(*slice);
      }
    }
    std::array<Round, kVariants> round;
    for (size_t v = 0; v < kVariants; ++v) {
      round[v] = roundOf(slices[v], pinning.proxy >= 0);
      if (show_threads) {
        long requests = 0;
        for (const Slice& slice : slices[v]) requests += slice.requests;
        printThreads(variants[v].name, threads_before[v], sampleThreads(proxies[v]->pid()), requests);
      }
      results[v].push_back(round[v]);
    }
    std::printf("%5d  %10.0f %10.0f %10.0f %10.0f  %9.2f %9.2f %9.2f %9.2f  %9.3f/%9.3f/%9.3f", r + 1,
                round[0].requests_per_second, round[1].requests_per_second, round[2].requests_per_second,
                round[3].requests_per_second, round[0].cpu_us_per_request, round[1].cpu_us_per_request,
                round[2].cpu_us_per_request, round[3].cpu_us_per_request,
                round[1].cpu_us_per_request / round[0].cpu_us_per_request,
                round[2].cpu_us_per_request / round[0].cpu_us_per_request,
                round[3].cpu_us_per_request / round[0].cpu_us_per_request);
    if (pinning.proxy >= 0) {
      std::printf("  %.0f/%.0f/%.0f/%.0f", round[0].foreign_load * 100, round[1].foreign_load * 100,
                  round[2].foreign_load * 100, round[3].foreign_load * 100);
      if (std::any_of(round.begin(), round.end(), [](const Round& m) { return m.foreign_load > kDisturbed; })) {
        ++disturbed_rounds;
        std::printf(" disturbed");
      }
    }
    std::printf("\n");
    std::fflush(stdout);
  }

  auto column = [](const std::vector<Round>& values, double Round::*member) {
    std::vector<double> out;
    for (const Round& v : values) out.push_back(v.*member);
    return out;
  };
  if (disturbed_rounds > 0) {
    std::printf("\n%d of %d rounds were disturbed: other processes took more than %.0f %% of the proxy CPU\n",
                disturbed_rounds, rounds, kDisturbed * 100);
  }
  std::printf("\nmedians over %d rounds each:\n", rounds);
  for (size_t v = 0; v < kVariants; ++v) {
    std::printf("  %-12s %10.0f requests/sec  %8.2f CPU us/request\n", variants[v].name.c_str(),
                quantile(column(results[v], &Round::requests_per_second), 0.5),
                quantile(column(results[v], &Round::cpu_us_per_request), 0.5));
  }
  if (!g_malloc_dir.empty()) {
    std::printf("allocation calls per request (median over the rounds; beyond the floor's):\n");
    const double floor_mallocs = quantile(column(results[kFloor], &Round::mallocs_per_request), 0.5);
    for (size_t v = 0; v < kVariants; ++v) {
      const double mallocs = quantile(column(results[v], &Round::mallocs_per_request), 0.5);
      std::printf("  %-12s %8.2f", variants[v].name.c_str(), mallocs);
      if (v > kFloor) std::printf("  %+8.2f", mallocs - floor_mallocs);
      std::printf("\n");
    }
    std::error_code ec;
    std::filesystem::remove_all(g_malloc_dir, ec);
  }
  // The round ratios of variant `v` against variant `base`, median and
  // quartiles, with the CPU target when there is one (<= 0: none).
  auto printRatios = [&](size_t v, size_t base, double cpu_target) {
    std::vector<double> throughput, cpu;
    for (size_t r = 0; r < results[v].size(); ++r) {
      throughput.push_back(results[v][r].requests_per_second / results[base][r].requests_per_second);
      cpu.push_back(results[v][r].cpu_us_per_request / results[base][r].cpu_us_per_request);
    }
    const double cpu_median = quantile(cpu, 0.5);
    std::printf("round ratios %s / %s (median [first quartile, third quartile]):\n", variants[v].name.c_str(),
                variants[base].name.c_str());
    std::printf("  throughput       %.3f [%.3f, %.3f]\n", quantile(throughput, 0.5), quantile(throughput, 0.25),
                quantile(throughput, 0.75));
    std::printf("  CPU per request  %.3f [%.3f, %.3f]", cpu_median, quantile(cpu, 0.25), quantile(cpu, 0.75));
    if (cpu_target > 0) {
      std::printf("  target <= %.2f: %s", cpu_target, cpu_median <= cpu_target ? "met" : "NOT met");
    }
    std::printf("\n");
  };
  for (size_t v = kFloor; v < kVariants; ++v) printRatios(v, kNone, 0);
  printRatios(kTavrel, kFloor, kTavrelCpuTarget);
  if (with_baseline) {
    // The two builds of one round, measured side by side: the paired
    // comparison of the two.
    printRatios(kTavrel, kAllThree, 0);
  } else {
    printRatios(kAllThree, kFloor, kAllThreeCpuTarget);
  }
  if (rounds < 20) std::printf("(the targets ask for at least 20 rounds)\n");
  if (const char* dir = std::getenv("PROXY_HIT_BENCH_MICRO"); dir != nullptr && *dir != '\0') {
    printLibraryCosts(dir);
  }
  return 0;
}
