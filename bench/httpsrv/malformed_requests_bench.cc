// The agent's memory under a stream of mutated, mostly malformed requests
// without a valid token: valid requests (a compressed connection-settings
// order with a wrong token, an update, an upload, a chunked PUT, a compressed
// site order) with bytes deleted, inserted or changed, now and then a long
// run of one byte inserted (a long path, token or header), one request per
// connection, half of the clients closing their sending side after the
// request. Prints the agent's resident set when idle and after the stream;
// the target is at most twice the idle figure, with the agent still serving.
// Exits 1 when the target is missed.
//
// usage: malformed_requests_bench [requests=50000] [clients=128]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/gzip.h"
#include "tests/support/node_run.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kTargetRatio = 2.0;
// How long a client waits for an answer before it gives up and closes.
constexpr int kClientWaitMs = 250;
// A run of one byte inserted now and then: up to the longest header line.
constexpr size_t kLongestRun = 8000;

// The number of a field of the process's status ("VmRSS:" in kB,
// "Threads:"); 0 when it is missing.
long StatusField(pid_t pid, const std::string& field) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(field, 0) == 0) return std::strtol(line.c_str() + field.size(), nullptr, 10);
  }
  return 0;
}

long RssKb(pid_t pid) { return StatusField(pid, "VmRSS:"); }
long Threads(pid_t pid) { return StatusField(pid, "Threads:"); }

std::vector<std::string> Seeds() {
  const std::string settings = testsupport::Gzip(R"({"mgrIp":"10.0.0.1","heartAddr":"http://cc.example/beat"})");
  const std::string site = testsupport::Gzip(R"({"id":"s1","data":{"id":"s1","domain":"a.example"}})");
  const std::string update = R"({"upload_id":"0b8a3c1e-4f6d-4b1a-9a39-2f7c5d0e6a11","env":["WHO=x"]})";
  const std::string form =
      "--b0undary\r\nContent-Disposition: form-data; name=\"file\"; filename=\"pkg.tar.gz\"\r\n"
      "Content-Type: application/gzip\r\n\r\n" + std::string(64, 'z') + "\r\n--b0undary--\r\n";
  const std::string chunked = "10\r\n{\"nodeId\":\"n-1\",\r\n3\r\n\"a\"\r\n2\r\n}\n\r\n0\r\n\r\n";
  return {
      "POST /connection/config HTTP/1.1\r\nHost: node\r\nAuthorization: wrong-token\r\n"
      "Content-Type: application/json\r\nContent-Encoding: gzip\r\nContent-Length: " +
          std::to_string(settings.size()) + "\r\n\r\n" + settings,
      "POST /update HTTP/1.1\r\nHost: node\r\nAuthorization: wrong-token\r\nContent-Type: application/json\r\n"
      "Content-Length: " + std::to_string(update.size()) + "\r\n\r\n" + update,
      "POST /dl/tmp/upload HTTP/1.1\r\nHost: node\r\nContent-Type: multipart/form-data; boundary=b0undary\r\n"
      "Content-Length: " + std::to_string(form.size()) + "\r\n\r\n" + form,
      "PUT /config HTTP/1.1\r\nHost: node\r\nAuthorization: wrong-token\r\nContent-Type: application/json\r\n"
      "Transfer-Encoding: chunked\r\n\r\n" + chunked,
      "POST /site HTTP/1.1\r\nHost: node\r\nAuthorization: wrong-token\r\nContent-Type: application/json\r\n"
      "Content-Encoding: gzip\r\nContent-Length: " + std::to_string(site.size()) + "\r\n\r\n" + site,
  };
}

std::string Mutate(const std::string& seed, std::mt19937_64& rng) {
  std::string s = seed;
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % std::max<size_t>(n, 1)); };
  const int edits = 1 + static_cast<int>(rng() % 8);
  for (int i = 0; i < edits; ++i) {
    const char byte = static_cast<char>(rng() % 256);
    switch (rng() % 16) {
      case 0:  // a long run, inside the head most of the time
        s.insert(pick(std::min(s.size(), size_t{200})), std::string(1 + pick(kLongestRun), byte & 1 ? 'a' : '/'));
        break;
      case 1:
      case 2:
      case 3:
      case 4:
      case 5:
        if (!s.empty()) s.erase(pick(s.size()), 1);
        break;
      case 6:
      case 7:
      case 8:
      case 9:
      case 10:
        s.insert(pick(s.size() + 1), 1, byte);
        break;
      default:
        if (!s.empty()) s[pick(s.size())] = byte;
        break;
    }
  }
  return s;
}

struct Counts {
  std::atomic<long> answered{0}, silent{0}, refused{0};
};

void OneRequest(uint16_t port, const std::string& request, bool half_close, Counts& counts) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{0, kClientWaitMs * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ++counts.refused;
    ::close(fd);
    return;
  }
  for (size_t sent = 0; sent < request.size();) {
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  if (half_close) ::shutdown(fd, SHUT_WR);
  char buf[4096];
  bool any = false;
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) any = true;
  ++(any ? counts.answered : counts.silent);
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  const long requests = argc > 1 ? std::max(1L, std::atol(argv[1])) : 50000;
  const int clients = argc > 2 ? std::max(1, std::atoi(argv[2])) : 128;
  std::signal(SIGPIPE, SIG_IGN);

  nodeapi::Node node;
  node.WriteConfig("right-token");
  node.Start();
  if (!node.AwaitServing()) {
    std::fprintf(stderr, "the agent did not start:\n%s\n", node.Err().c_str());
    return 1;
  }
  // Idle: what it holds when nothing happens.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const long idle_kb = RssKb(node.pid());
  const long idle_threads = Threads(node.pid());

  const std::vector<std::string> seeds = Seeds();
  Counts counts;
  std::atomic<long> next{0};
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < clients; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937_64 rng(0x5eed0000u + static_cast<unsigned>(t));
      for (long i; (i = next++) < requests;) {
        const std::string& seed = seeds[static_cast<size_t>(i) % seeds.size()];
        OneRequest(node.port(), Mutate(seed, rng), i % 2 == 0, counts);
      }
    });
  }
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // Let the agent finish what the clients left behind before reading.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const bool alive = ::waitpid(node.pid(), nullptr, WNOHANG) == 0;
  const long final_kb = alive ? RssKb(node.pid()) : 0;
  const long final_threads = alive ? Threads(node.pid()) : 0;
  const bool serving = alive && node.Send("GET", "/", "", "").status == 404;

  std::printf("%ld mutated requests from %d clients in %.1f s: %ld answered, %ld closed unanswered, %ld refused\n",
              requests, clients, seconds, counts.answered.load(), counts.silent.load(), counts.refused.load());
  std::printf("agent RSS idle   %8.1f MB (%ld threads)\n", static_cast<double>(idle_kb) / 1024, idle_threads);
  std::printf("agent RSS after  %8.1f MB (%ld threads)  ratio %.2f\n", static_cast<double>(final_kb) / 1024,
              final_threads, idle_kb > 0 ? static_cast<double>(final_kb) / static_cast<double>(idle_kb) : 0.0);
  const bool met = alive && serving && static_cast<double>(final_kb) <= kTargetRatio * static_cast<double>(idle_kb);
  std::printf("target (alive and serving, RSS after <= %.0f x idle): %s\n", kTargetRatio, met ? "met" : "MISSED");
  if (!alive) std::fprintf(stderr, "the agent ended:\n%s\n", node.Err().substr(0, 4000).c_str());
  return met ? 0 : 1;
}
