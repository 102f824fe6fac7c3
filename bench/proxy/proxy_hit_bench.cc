// Cache-hit throughput of a private Traffic Server with and without
// tavrel_plugin, measured by wrk in the same run, and their ratio.
//
// Runs as root in a network namespace of its own (loopback only): an
// in-process origin, a DNS stub, then for each variant a fresh proxy on port
// 8080 whose cache is warmed with one object before wrk asks for it again
// and again for a bounded time.
//
// usage: proxy_hit_bench <tavrel_plugin.so> [seconds=5] [connections=32] [wrk threads=2] [rounds=3]

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/proxy_harness.h"

namespace {

using proxytest::ProxyHarness;
using proxytest::ProxyOptions;
namespace edgejson = proxytest::edgejson;

constexpr uint16_t kProxyPort = 8080;
constexpr int kMaxSeconds = 60;
constexpr int kMaxConnections = 512;
constexpr int kMaxRounds = 5;

struct WrkResult {
  double requests_per_second = 0;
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
  if (at == std::string::npos) return std::nullopt;
  result.requests_per_second = std::strtod(result.output.c_str() + at + 13, nullptr);
  auto bad = result.output.find("Non-2xx or 3xx responses:");
  if (bad != std::string::npos) {
    result.non_2xx = result.output.substr(bad + 25, result.output.find('\n', bad) - bad - 25);
  }
  return result;
}

std::optional<double> measure(const std::string& name, const std::vector<std::string>& plugins, uint16_t origin_port,
                              int seconds, int connections, int threads) {
  ProxyOptions options;
  options.port = kProxyPort;
  options.plugins = plugins;
  options.dns_nameserver = "127.0.0.1";
  options.remap_lines = {"map http://bench.test/ http://127.0.0.1:" + std::to_string(origin_port) + "/"};
  ProxyHarness proxy(options);
  std::string err = proxy.prepare();
  if (err.empty()) err = edgejson::writeNodeFolder(proxy.jsonDir(), {{"bench.test", edgejson::defaultSite()}});
  if (err.empty()) err = proxy.start();
  if (!err.empty()) {
    std::cerr << name << ": " << err << "\n" << proxy.diagnostics() << "\n";
    return std::nullopt;
  }
  proxytest::HttpRequest warm;
  warm.host = "bench.test";
  warm.target = "/hit.bin";
  // The object is a hit once its cache write has finished.
  proxytest::HttpResponse probe;
  std::string via;
  for (int i = 0; i < 50; ++i) {
    probe = proxytest::fetch(kProxyPort, warm);
    via = probe.header("Via");
    if (probe.status == 200 && (via.find("[cH") != std::string::npos || via.find("[cR") != std::string::npos)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (probe.status != 200 || (via.find("[cH") == std::string::npos && via.find("[cR") == std::string::npos)) {
    std::cerr << name << ": the warmed object is not a cache hit (status " << probe.status << ", Via " << via
              << ")\n";
    return std::nullopt;
  }
  auto result = runWrk("http://127.0.0.1:" + std::to_string(kProxyPort) + "/hit.bin", seconds, connections, threads);
  if (!result) {
    std::cerr << name << ": wrk failed\n";
    return std::nullopt;
  }
  std::cout << "== " << name << ": " << result->requests_per_second << " requests/sec\n";
  if (!result->non_2xx.empty()) {
    std::cerr << name << ": " << result->non_2xx << " responses were not 2xx/3xx\n";
    return std::nullopt;
  }
  return result->requests_per_second;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: " << argv[0]
              << " <tavrel_plugin.so> [seconds=5] [connections=32] [wrk threads=2] [rounds=3]\n";
    return 2;
  }
  // plugin.config resolves relative names against the proxy's own folder.
  const std::string plugin = std::filesystem::absolute(argv[1]).string();
  const int seconds = std::clamp(argc > 2 ? std::atoi(argv[2]) : 5, 1, kMaxSeconds);
  const int connections = std::clamp(argc > 3 ? std::atoi(argv[3]) : 32, 1, kMaxConnections);
  const int threads = std::clamp(argc > 4 ? std::atoi(argv[4]) : 2, 1, connections);
  const int rounds = std::clamp(argc > 5 ? std::atoi(argv[5]) : 3, 1, kMaxRounds);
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

  // Alternating rounds, best of each: other load on the machine then hits
  // both variants alike instead of skewing one of them.
  double without = 0;
  double with = 0;
  for (int round = 0; round < rounds; ++round) {
    auto a = measure("proxy without plug-ins", {}, origin.port(), seconds, connections, threads);
    auto b = measure("proxy with tavrel_plugin", {plugin}, origin.port(), seconds, connections, threads);
    if (!a || !b) return 1;
    without = std::max(without, *a);
    with = std::max(with, *b);
  }
  std::printf("\ncache-hit requests/sec (best of %d): without plug-in %.1f, with tavrel_plugin %.1f, ratio %.3f\n",
              rounds, without, with, with / without);
  return 0;
}
