// The real-flow count with synthetic packets: 1,000 client sessions spread
// over 100 hosts, full-size data packets, a new second every 10,000 packets.
//
//   BM_CapturePacket   the capture callback (frame read, session update,
//                      queue append) while the subtotal thread drains the
//                      queue, as in the proxy
//   BM_SubtotalPacket  the subtotal thread's work per record (host lookup
//                      in batches of 4,096, per-second tally, lines written
//                      to a writer that drops them)
//
// "ns_per_packet" is the figure to read.

#include <benchmark/benchmark.h>

#include <pcap/pcap.h>

#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/src/plugin_log.h"
#include "plugins/tavrel/config/config_rw_mutex.h"
#include "plugins/tavrel/traffic_statistics.h"

namespace {

using namespace tavrel;

constexpr int kSessions = 1000;
constexpr int kHosts = 100;
constexpr uint32_t kProxyAddress = 0x0A000005;
constexpr uint32_t kClientBase = 0xC6120000;  // 198.18.0.0
// Base of the simulated clock: time moves with the packet count, not with real time, so packet
// 25,000 carries kFirstSecond + 2 however fast the run is.
constexpr uint64_t kFirstSecond = 1700000000;
constexpr uint64_t kPacketsPerSecond = 10000;
constexpr uint32_t kWireLength = 1514;

void quietLog(cdn_common::LogLevel, const char*, const char*, int, const char*, std::string_view) {}

// The count's notes would fill the output; dropped while a benchmark runs.
class QuietLog {
 public:
  QuietLog() { cdn_common::setLogSink(&quietLog); }
  ~QuietLog() { cdn_common::setLogSink(nullptr); }
  QuietLog(const QuietLog&) = delete;
  QuietLog& operator=(const QuietLog&) = delete;
};

// Discards each line but returns true, so the caller sees a successful write and the figures hold
// no output cost.
class DroppingWriter : public LineWriter {
 public:
  bool writeLine(std::string_view) override { return true; }
};

// Hands out no capture; the benchmark calls getPacket itself with frames it has built.
class NoCaptures : public CaptureOpener {
 public:
  std::unique_ptr<PacketCapture> open(const std::string&, const std::string&) override { return nullptr; }
};

class NoCommands : public CommandRunner {
 public:
  CommandResult run(const CommandLine&) override { return {true, 0, {}}; }
};

std::vector<std::string> hostNames() {
  std::vector<std::string> hosts;
  for (int i = 0; i < kHosts; ++i) hosts.push_back("site" + std::to_string(i) + ".example.com");
  return hosts;
}

// Address and port both vary with i, so each session has its own key. The port fits 16 bits only
// while i stays below 25,536.
TcpSessionKey sessionKey(int i) {
  return makeSessionKey(kProxyAddress, 443, kClientBase + static_cast<uint32_t>(i), static_cast<uint16_t>(40000 + i));
}

// An Ethernet/IPv4/TCP data frame of session i (first 54 bytes).
std::vector<uint8_t> frameOf(int i) {
  // 14 bytes of Ethernet, 20 of IPv4 and 20 of TCP header. Byte 12 with the zero after it gives
  // EtherType 0x0800, 0x45 is IPv4 with a 20-byte header, and protocol 6 is TCP.
  std::vector<uint8_t> b(54, 0);
  b[12] = 0x08;
  b[14] = 0x45;
  b[23] = 6;
  // The fields are taken back out of the key, so the frame matches the session registered under
  // it.
  const TcpSessionKey key = sessionKey(i);
  const uint64_t proxy = sessionKeyHigh(key);
  const uint64_t client = sessionKeyLow(key);
  // Writes v in network byte order: port 443 (0x01BB) becomes 0x01, then 0xBB.
  auto put = [&](size_t at, uint64_t v, int bytes) {
    for (int k = 0; k < bytes; ++k) b[at + k] = static_cast<uint8_t>(v >> (8 * (bytes - 1 - k)));
  };
  // The proxy goes into the source fields and the client into the destination fields, so the frame
  // is one sent to the client.
  put(26, proxy >> 32, 4);
  put(30, client >> 32, 4);
  put(34, proxy & 0xFFFF, 2);
  put(36, client & 0xFFFF, 2);
  b[47] = 0x18;  // ACK, PSH
  return b;
}

// Dividing by packets rather than iterations makes the two benchmarks comparable, since an
// iteration is one packet in one and 4,096 in the other.
void reportNsPerPacket(benchmark::State& state, std::chrono::steady_clock::time_point started, uint64_t packets) {
  const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - started).count();
  state.counters["ns_per_packet"] = packets == 0 ? 0.0 : ns / static_cast<double>(packets);
}

void BM_CapturePacket(benchmark::State& state) {
  // Declared first and so destroyed last, which keeps the log quiet while statistics is torn down.
  // The config, writer, opener and runner also precede statistics because the options point to
  // them.
  QuietLog quiet;
  GlobalConfig config;
  config.traffic_statistics_config_.domains = hostNames();
  DroppingWriter writer;
  NoCaptures opener;
  NoCommands runner;
  TrafficStatisticsOptions options;
  options.config = &config;
  options.writer = &writer;
  options.opener = &opener;
  options.runner = &runner;
  TrafficStatistics statistics(std::move(options));
  const std::vector<std::string> hosts = hostNames();
  std::vector<std::vector<uint8_t>> frames;
  for (int i = 0; i < kSessions; ++i) {
    statistics.registerClientRequest(sessionKey(i), hosts[static_cast<size_t>(i % kHosts)], true);
    frames.push_back(frameOf(i));
  }
  pcap_pkthdr header{};
  // Must not exceed the 54 bytes each frame vector holds; the full packet size is given only in
  // len.
  header.caplen = 54;
  header.len = kWireLength;
  uint64_t n = 0;
  const auto started = std::chrono::steady_clock::now();
  for (auto _ : state) {
    header.ts.tv_sec = static_cast<time_t>(kFirstSecond + n / kPacketsPerSecond);
    TrafficStatistics::getPacket(reinterpret_cast<u_char*>(&statistics), &header,
                                 frames[static_cast<size_t>(n % kSessions)].data());
    ++n;
  }
  reportNsPerPacket(state, started, n);
}
BENCHMARK(BM_CapturePacket)->UseRealTime();

void BM_SubtotalPacket(benchmark::State& state) {
  QuietLog quiet;
  const std::vector<std::string> hosts = [] {
    // The leading entry shifts the hosts by one, so host 0 sits at index 1, matching the 1 + i %
    // kHosts used when binding.
    std::vector<std::string> list{""};
    for (auto& h : hostNames()) list.push_back(h);
    return list;
  }();
  SessionTable sessions;
  for (int i = 0; i < kSessions; ++i) sessions.bind(sessionKey(i), static_cast<uint32_t>(1 + i % kHosts), true, 1);
  std::vector<SubtotalEntry> batch(4096);
  std::vector<uint32_t> indices;
  SecondTally tally;
  tally.reset(hosts.size());
  DroppingWriter writer;
  uint64_t n = 0;
  const auto started = std::chrono::steady_clock::now();
  for (auto _ : state) {
    // Refilling is inside the timed loop and counts towards the figure. As 1,000 is a multiple of
    // 10, sessions whose number ends in 9 are always replaced by the unbound key, leaving 900 in
    // use.
    for (auto& entry : batch) {
      // Every tenth packet has no known session.
      entry.key = n % 10 == 9 ? sessionKey(kSessions + 1) : sessionKey(static_cast<int>(n % kSessions));
      // The second can change inside a batch: packet 10,000 falls in the third, which covers 8,192
      // to 12,287.
      entry.second = kFirstSecond + n / kPacketsPerSecond;
      entry.length = kWireLength;
      ++n;
    }
    sessions.hostIndices(batch, indices);
    for (size_t i = 0; i < batch.size(); ++i) tally.add(batch[i].second, indices[i], batch[i].length, writer, hosts);
  }
  state.SetItemsProcessed(static_cast<int64_t>(n));
  reportNsPerPacket(state, started, n);
}
BENCHMARK(BM_SubtotalPacket)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
