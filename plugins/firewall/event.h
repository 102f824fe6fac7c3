#pragma once
// Security events and the event pipe the node agent reads.
//
// firewall::Event is one record of 16 text fields (see the field indexes
// below); toString() gives its line in the pipe: each field followed by one
// blank, the line ended by "\n", blanks inside a field written "-split--" and
// an empty field written "-", so a reader that splits on runs of blanks still
// sees 16 fields.
//
// firewall::FirewallLog queues events and writes them from one writer thread.
// Producers (transaction threads) only queue: addEvent never blocks on the
// pipe, and the queue is bounded (an event that finds it full is dropped and
// counted). The writer thread creates the FIFO (mode 0600) and opens it for
// writing without blocking; while no reader has it open, events wait in the
// queue and the open is retried. When the reader goes away the pipe is closed
// and opened again. SIGPIPE is blocked on the writer thread and the pending
// signal consumed, so a vanished reader never kills the proxy.
//
// One FirewallLog per proxy process: getInstance() is defined in
// libtavrel_shared.so, which both security plug-ins link.
//
// Thread safety: Event is a value. FirewallLog's methods may be called from
// any thread.
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace firewall {

class Event {
 public:
  static constexpr size_t kFieldCount = 16;
  enum Field : size_t {
    kTimestamp = 0,
    kRayId = 1,
    kRuleId = 2,
    kRuleName = 3,
    kServeType = 4,
    kTriggeringCondition = 5,
    kAction = 6,
    kResult = 7,
    kLocation = 8,
    kIpV4 = 9,
    kDomain = 10,
    kMethod = 11,
    kHttpVersion = 12,
    kPath = 13,
    kQuery = 14,
    kUserAgent = 15,
  };

  std::string& operator[](size_t index) { return fields_[index]; }
  const std::string& operator[](size_t index) const { return fields_[index]; }

  std::string toString() const;

 private:
  std::array<std::string, kFieldCount> fields_;
};

// The writing end of the event FIFO. Opens without blocking: open() fails
// while no reader has the FIFO open.
class Pipe {
 public:
  explicit Pipe(std::string path) : path_(std::move(path)) {}
  ~Pipe() { close(); }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  // Creates the FIFO (0600) when absent and opens it; true when open.
  bool open();
  bool isOpen() const { return fd_ >= 0; }
  // Writes all of `data`, waiting for room while `stop` stays false. False
  // when the reader went away or `stop` was set: the pipe is then closed.
  bool write(std::string_view data, const std::atomic<bool>& stop);
  void close();

 private:
  std::string path_;
  int fd_ = -1;
};

class FirewallLog {
 public:
  static constexpr char kPipePath[] = "/opt/ats/var/log/trafficserver/firewall.pipe";
  static constexpr size_t kDefaultCapacity = 8192;

  // The process-wide log on kPipePath, made (and its writer thread started)
  // on first use; never destroyed.
  static FirewallLog& getInstance();

  explicit FirewallLog(std::string path, size_t capacity = kDefaultCapacity);
  // Stops and joins the writer thread; queued events are lost.
  ~FirewallLog();
  FirewallLog(const FirewallLog&) = delete;
  FirewallLog& operator=(const FirewallLog&) = delete;

  // Queues a copy; false (and counted) when the queue is full.
  bool addEvent(const Event& event);

  uint64_t dropped() const { return dropped_.load(); }
  uint64_t written() const { return written_.load(); }
  // Records lost because the reader went away in the middle of them.
  uint64_t lost() const { return lost_.load(); }

 private:
  void run();

  const std::string path_;
  const size_t capacity_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Event> queue_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> dropped_{0};
  std::atomic<uint64_t> written_{0};
  std::atomic<uint64_t> lost_{0};
  std::thread writer_;
};

}  // namespace firewall
