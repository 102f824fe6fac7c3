#pragma once
// Fakes of the real-flow count's seams for unit tests: a line writer that
// records, Ethernet/IPv4/TCP frames from the proxy to a client, and captures
// fed by the test through a FakeNetwork; a recorder of the common log
// seam. Also the waits the tests use.
//
// Thread safety: FakeNetwork and RecordingWriter from any thread.

#include <pcap/pcap.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/src/plugin_log.h"
#include "common/src/traffic/traffic_capture.h"

namespace cdn_traffic::fakes {

using namespace std::chrono_literals;

constexpr uint32_t kProxyAddress = 0x0A000005;  // 10.0.0.5
constexpr uint32_t kClientAddress = 0xC0000207;  // 192.0.2.7
constexpr uint64_t kSecond = 1700000000;

// Waits for `condition` (checked under `mutex`, signalled on `cv`).
template <typename Pred>
bool waitUntil(std::mutex& mutex, std::condition_variable& cv, Pred condition,
               std::chrono::milliseconds timeout = 10s) {
  std::unique_lock lock(mutex);
  return cv.wait_for(lock, timeout, condition);
}

// Polls a condition that has no signal of its own (a table filled by
// another thread), with a time-out.
template <typename Pred>
bool eventually(Pred condition, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// --- Fakes ----------------------------------------------------------------------

class RecordingWriter : public LineWriter {
 public:
  bool writeLine(std::string_view line) override {
    {
      std::lock_guard lock(mutex_);
      if (fail_) {
        errno = EPIPE;
        return false;
      }
      lines_.emplace_back(line);
    }
    cv_.notify_all();
    return true;
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  bool waitForLines(size_t n) { return waitUntil(mutex_, cv_, [&] { return lines_.size() >= n; }); }
  void fail() {
    std::lock_guard lock(mutex_);
    fail_ = true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  bool fail_ = false;
};

struct Frame {
  std::vector<uint8_t> bytes;
  uint32_t wire_length;
  uint64_t second;
};

// An Ethernet/IPv4/TCP frame from the proxy (address, port) to a client.
inline Frame frame(uint16_t proxy_port, uint16_t client_port, uint8_t flags, uint32_t wire_length, uint64_t second,
            uint32_t client = kClientAddress) {
  std::vector<uint8_t> b(54, 0);
  b[12] = 0x08;  // IPv4
  b[14] = 0x45;
  b[23] = 6;  // TCP
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
  };
  put32(26, kProxyAddress);
  put32(30, client);
  b[34] = static_cast<uint8_t>(proxy_port >> 8);
  b[35] = static_cast<uint8_t>(proxy_port);
  b[36] = static_cast<uint8_t>(client_port >> 8);
  b[37] = static_cast<uint8_t>(client_port);
  b[47] = flags;
  return Frame{std::move(b), wire_length, second};
}

constexpr uint8_t kSynAckFlags = 0x12;
constexpr uint8_t kAckPsh = 0x18;

// The wire between the test and the fake captures: every capture delivers
// the frames sent to its interface.
class FakeNetwork {
 public:
  void send(const std::string& nic, Frame f) {
    {
      std::lock_guard lock(mutex_);
      frames_[nic].push_back(std::move(f));
    }
    cv_.notify_all();
  }
  bool drained() {
    std::lock_guard lock(mutex_);
    for (auto& [nic, q] : frames_) {
      if (!q.empty()) return false;
    }
    return delivering_ == 0;
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::map<std::string, std::deque<Frame>> frames_;
  int delivering_ = 0;
};

class FakeCapture : public PacketCapture {
 public:
  FakeCapture(FakeNetwork& net, std::string nic, bool ethernet) : net_(net), nic_(std::move(nic)), ethernet_(ethernet) {}
  bool ethernet() const override { return ethernet_; }
  int loop(pcap_handler callback, u_char* user) override {
    std::unique_lock lock(net_.mutex_);
    while (true) {
      net_.cv_.wait(lock, [&] { return broken_ || !net_.frames_[nic_].empty(); });
      if (broken_) {
        broken_ = false;
        return -2;
      }
      Frame f = std::move(net_.frames_[nic_].front());
      net_.frames_[nic_].pop_front();
      ++net_.delivering_;
      lock.unlock();
      pcap_pkthdr header{};
      header.ts.tv_sec = static_cast<time_t>(f.second);
      header.caplen = static_cast<bpf_u_int32>(f.bytes.size());
      header.len = f.wire_length;
      callback(user, &header, f.bytes.data());
      lock.lock();
      --net_.delivering_;
    }
  }
  void breakLoop() override {
    {
      std::lock_guard lock(net_.mutex_);
      broken_ = true;
    }
    net_.cv_.notify_all();
  }

 private:
  FakeNetwork& net_;
  std::string nic_;
  bool ethernet_;
  bool broken_ = false;  // guarded by net_.mutex_
};

class FakeOpener : public CaptureOpener {
 public:
  explicit FakeOpener(FakeNetwork& net) : net_(net) {}
  std::unique_ptr<PacketCapture> open(const std::string& nic, const std::string& filter) override {
    filters.emplace_back(nic, filter);
    if (nic == failing) return nullptr;
    return std::make_unique<FakeCapture>(net_, nic, nic != not_ethernet);
  }
  std::vector<std::pair<std::string, std::string>> filters;
  std::string failing;
  std::string not_ethernet;

 private:
  FakeNetwork& net_;
};


// Records the log lines and fatal logs of the common log seam while it
// lives (one at a time).
class LogRecorder {
 public:
  struct Line {
    cdn_common::LogLevel level;
    std::string tag;
    std::string text;
  };
  LogRecorder() {
    std::lock_guard lock(state().mutex);
    state().lines.clear();
    state().fatals.clear();
    cdn_common::setLogSink(&sink);
    cdn_common::setFatalHook(&fatal);
  }
  ~LogRecorder() {
    cdn_common::setLogSink(nullptr);
    cdn_common::setFatalHook(nullptr);
  }
  LogRecorder(const LogRecorder&) = delete;
  LogRecorder& operator=(const LogRecorder&) = delete;

  // Lines of `level` under `tag` holding `needle`.
  size_t count(cdn_common::LogLevel level, std::string_view tag, std::string_view needle) const {
    std::lock_guard lock(state().mutex);
    size_t n = 0;
    for (const Line& l : state().lines) {
      n += (l.level == level && l.tag == tag && l.text.find(needle) != std::string::npos) ? 1 : 0;
    }
    return n;
  }
  std::vector<std::string> fatals() const {
    std::lock_guard lock(state().mutex);
    return state().fatals;
  }

 private:
  struct State {
    std::mutex mutex;
    std::vector<Line> lines;
    std::vector<std::string> fatals;
  };
  static State& state() {
    static State s;
    return s;
  }
  static void sink(cdn_common::LogLevel level, const char* tag, const char*, int, const char*,
                   std::string_view message) {
    std::lock_guard lock(state().mutex);
    state().lines.push_back({level, tag, std::string(message)});
  }
  static void fatal(const char*, int, const char*, std::string_view message) {
    std::lock_guard lock(state().mutex);
    state().fatals.emplace_back(message);
  }
};

}  // namespace cdn_traffic::fakes
