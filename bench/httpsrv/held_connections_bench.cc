// While 1,000 connections are held open (half of them sending a request head
// one byte at a time, half sending nothing), 100 ordinary requests must each
// be answered within 200 ms, and SIGTERM must still end the agent within 2 s.
// Prints the latencies with and without the held connections and the stop
// time; exits 1 when a target is missed.
//
// usage: held_connections_bench [held=1000] [requests=100]

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "tests/support/node_run.h"
#include "tests/support/raw_client.h"

namespace {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;

constexpr double kTargetRequestMs = 200;
constexpr double kTargetStopMs = 2000;

struct Latencies {
  std::vector<double> ms;
  int failed = 0;
  double Percentile(double p) const {
    if (ms.empty()) return 0;
    std::vector<double> sorted = ms;
    std::sort(sorted.begin(), sorted.end());
    return sorted[std::min(sorted.size() - 1, static_cast<size_t>(p * static_cast<double>(sorted.size())))];
  }
  double Max() const { return ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end()); }
};

// Ordinary requests, one at a time, each on a new connection: half of them
// an unknown route, half an order with the token.
Latencies Ordinary(const nodeapi::Node& node, int count) {
  Latencies out;
  for (int i = 0; i < count; ++i) {
    const auto start = Clock::now();
    nodeapi::Reply r = i % 2 == 0 ? node.Send("GET", "/", "", "")
                                  : node.WithToken("POST", "/update", R"({"upload_id":"nope"})", "tok");
    out.ms.push_back(Ms(Clock::now() - start).count());
    if (r.status != 404) ++out.failed;
  }
  return out;
}

void Print(const char* what, const Latencies& l) {
  std::printf("%-34s p50 %7.2f ms  p99 %7.2f ms  max %7.2f ms  failed %d/%zu\n", what, l.Percentile(0.5),
              l.Percentile(0.99), l.Max(), l.failed, l.ms.size());
}

}  // namespace

int main(int argc, char** argv) {
  const int held_count = argc > 1 ? std::max(0, std::atoi(argv[1])) : 1000;
  const int requests = argc > 2 ? std::max(1, std::atoi(argv[2])) : 100;
  std::signal(SIGPIPE, SIG_IGN);

  nodeapi::Node node;
  node.WriteConfig("tok");
  node.Start();
  if (!node.AwaitServing()) {
    std::fprintf(stderr, "the agent did not start:\n%s\n", node.Err().c_str());
    return 1;
  }
  Print("without held connections", Ordinary(node, requests));

  std::vector<std::unique_ptr<testsupport::Raw>> held;
  for (int i = 0; i < held_count; ++i) {
    held.push_back(std::make_unique<testsupport::Raw>(node.port()));
    if (i % 2 == 0) held.back()->Send("POST /update HTTP/1.1\r\nHost: node\r\nX-Slow: ");
  }
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    while (!done) {
      for (size_t i = 0; i < held.size() && !done; i += 2) held[i]->Send("a");
      testsupport::WaitFor([&] { return done.load(); }, 500);
    }
  });
  const Latencies loaded = Ordinary(node, requests);
  done = true;
  trickle.join();
  int open = 0;
  for (auto& c : held) open += c->ClosedByPeer() ? 0 : 1;
  char label[64];
  std::snprintf(label, sizeof label, "with %d held (%d still open)", held_count, open);
  Print(label, loaded);

  const auto stop_start = Clock::now();
  ::kill(node.pid(), SIGTERM);
  const auto code = node.Wait();
  const double stop_ms = Ms(Clock::now() - stop_start).count();
  std::printf("%-34s %7.2f ms  exit status %d\n", "SIGTERM to exit", stop_ms, code ? *code : -1);

  const bool met = loaded.failed == 0 && loaded.Max() <= kTargetRequestMs && stop_ms <= kTargetStopMs &&
                   code == std::optional<int>(0);
  std::printf("target (every request <= %.0f ms, stop <= %.0f ms): %s\n", kTargetRequestMs, kTargetStopMs,
              met ? "met" : "MISSED");
  return met ? 0 : 1;
}
