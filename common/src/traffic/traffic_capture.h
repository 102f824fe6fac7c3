#pragma once
// TrafficCapture: the real flow of every site, counted from the packets the
// proxy sends to its clients, written once a second per host into the
// real-flow pipe that the node agent reads. The edge plug-in and the basic
// plug-in both count with it; what differs between them is a CapturePolicy.
//
// One capture per interface of the settings picks the proxy's outgoing TCP
// packets (from its listen ports, on the interface's addresses); each packet
// updates the session table and is queued. The subtotal thread takes the
// queue, adds the bytes per host and second (a session's host comes from the
// request hooks through registerClientRequest), and writes one line per host
// and second: "<second> <host> <bytes>\n". Bytes of sessions without a known
// host are shared out among the second's hosts in proportion to their own
// bytes.
//
// Every request of a keep-alive connection registers its session again,
// almost always with the same host. Each thread remembers its last
// successful registrations (session key, host text, the session table's
// epoch); a registration that repeats one while the table's epoch is
// unchanged would change nothing and returns at once.
//
// Capture filters and devices are made once, at start: an interface,
// address or listen port added later is captured only after the proxy
// restarts. The host list is fixed at start unless the policy reports a
// changed domain list (the subtotal thread asks before each batch).
//
// Lifecycle: built by the plug-in's start-up after the first configuration
// load (blocks until the agent opens the pipe for reading); the destructor
// stops and joins every thread before anything is freed.
//
// Thread safety: registerClientRequest from any thread; everything else on
// the thread that built the object. Locks: hosts_mutex_ (guards
// host_list_), then the session table's mutex, then the queue's mutex.

#include <pcap/pcap.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/unordered_map.hpp>

#include "common/src/clock.h"
#include "common/src/log_thinner.h"
#include "common/src/traffic/session_key.h"

namespace cdn_traffic {

// Under the proxy's installation folder (TSInstallDirGet()).
inline constexpr char kRealFlowPipeUnderInstallDir[] = "/var/log/trafficserver/traffic_statistics.pipe";

// --- Records ------------------------------------------------------------------

struct TcpSession {
  uint64_t start_time = 0;  // Unix second of the SYN+ACK
  uint64_t last_time = 0;   // Unix second of the last packet
  uint32_t host_index = 0;  // into the host list; 0 = no host bound
};

struct SubtotalEntry {
  TcpSessionKey key = 0;
  uint64_t second = 0;  // capture time, Unix seconds
  uint32_t length = 0;  // on the wire, link-layer header included
};

// What the subtotal needs of one captured Ethernet/IPv4/TCP frame, read at
// fixed offsets (the proxy's own packets carry no IP options).
struct OutgoingPacket {
  TcpSessionKey key = 0;  // proxy side high, client side low
  bool syn_ack = false;
};
inline constexpr uint32_t kMinCapturedLength = 48;
std::optional<OutgoingPacket> readOutgoingPacket(const uint8_t* bytes, uint32_t captured_length);

// What the count reads of a plug-in's traffic statistics file.
struct CaptureSettings {
  std::vector<std::string> domains;     // the host list after entry 0
  std::vector<std::string> nics;        // captured in this order
  std::vector<uint16_t> listen_ports;   // ascending
  std::unordered_multimap<std::string, std::string> nic_ips;  // nic -> IPv4
};

// The settings of any plug-in's traffic statistics record with these four
// fields.
template <class Config>
CaptureSettings captureSettingsOf(const Config& config) {
  return CaptureSettings{config.domains, config.nics, config.listen_ports, config.nic_ips};
}

// The host list of `domains`: entry 0, the empty string, stands for bytes of
// no known host.
std::vector<std::string> hostListOf(const std::vector<std::string>& domains);
// Whether `domains` are entries 1 and on of `host_list`.
bool sameHosts(const std::vector<std::string>& domains, const std::vector<std::string>& host_list);

// The capture filter of `nic`: the proxy's TCP packets from its listen ports
// on the interface's addresses. Empty when the settings list no address for
// it (nothing to capture).
std::string captureFilter(const std::string& nic, const CaptureSettings& settings);

// --- Seams ----------------------------------------------------------------------

// One opened, filtered capture.
class PacketCapture {
 public:
  virtual ~PacketCapture() = default;
  // Only Ethernet framing matches the fixed offsets.
  virtual bool ethernet() const = 0;
  // Calls `callback` for every packet until breakLoop(); returns -2
  // (PCAP_ERROR_BREAK) when broken, another value on an error.
  virtual int loop(pcap_handler callback, u_char* user) = 0;
  // Any thread: makes loop() return -2 soon.
  virtual void breakLoop() = 0;
};

class CaptureOpener {
 public:
  virtual ~CaptureOpener() = default;
  // Null on failure (logged).
  virtual std::unique_ptr<PacketCapture> open(const std::string& nic, const std::string& filter) = 0;
};

// libpcap: snapshot 256 bytes, promiscuous, 10 ms read time-out, the filter
// compiled without optimisation. Failures are logged under `tag`.
std::unique_ptr<CaptureOpener> makePcapOpener(const char* tag);

class LineWriter {
 public:
  virtual ~LineWriter() = default;
  // Writes one line with one call; false (errno set) when nothing was
  // written.
  virtual bool writeLine(std::string_view line) = 0;
};

// The real-flow named pipe.
class RealFlowPipe : public LineWriter {
 public:
  RealFlowPipe(std::string path, const char* tag) : path_(std::move(path)), tag_(tag) {}
  ~RealFlowPipe() override;
  RealFlowPipe(const RealFlowPipe&) = delete;
  RealFlowPipe& operator=(const RealFlowPipe&) = delete;

  // Creates the pipe (mode 0644 whatever the umask) unless it exists and
  // opens it for writing, blocking until a reader has it open. 0 or -1.
  int initPipe();
  bool isOpen() const { return pipe_fd_ >= 0; }
  void close();
  bool writeLine(std::string_view line) override;

 private:
  std::string path_;
  const char* tag_;
  int pipe_fd_ = -1;
};

// --- Parts of the count -------------------------------------------------------------

// The session table (guarded by its own mutex).
class SessionTable {
 public:
  // A capture: a SYN+ACK creates or restarts the session, any other packet
  // of a known session refreshes last_time.
  void onPacket(TcpSessionKey key, bool syn_ack, uint64_t second);
  // Binds a known session to `host_index`. An unknown one is created with
  // times `second` when `insert`, else with times 0, so that the next purge
  // drops it unless a packet of it arrives. Nothing once released. Returns
  // the epoch with the binding in place (nullopt once released).
  std::optional<uint64_t> bind(TcpSessionKey key, uint32_t host_index, bool insert, uint64_t second);
  // A count that changes whenever a binding may have been undone: a session
  // rebound to another host, removed by a purge, renumbered, or the table
  // released. While it holds the value bind() returned, that binding stands.
  uint64_t epoch() const { return epoch_.load(std::memory_order_acquire); }
  // Host index of each entry's session (0: unknown), under one lock.
  void hostIndices(const std::vector<SubtotalEntry>& entries, std::vector<uint32_t>& out) const;
  uint32_t hostIndex(TcpSessionKey key) const;
  // Removes sessions idle for more than 59 s before `current_second`.
  size_t purgeIdle(uint64_t current_second);
  // After the domain list changed: every bound session takes the new index
  // of its old host text, or 0.
  void renumber(const std::vector<std::string>& old_hosts, const std::vector<std::string>& new_hosts);
  size_t size() const;
  // Frees every session; later binds store nothing.
  void release();

 private:
  struct KeyHash {
    size_t operator()(TcpSessionKey key) const;
  };
  // Under mutex_.
  void noteUndone() { epoch_.fetch_add(1, std::memory_order_acq_rel); }

  mutable std::mutex mutex_;
  boost::unordered_map<TcpSessionKey, TcpSession, KeyHash> sessions_;
  bool released_ = false;
  std::atomic<uint64_t> epoch_{1};
};

// The bounded packet queue between the capture threads and the subtotal
// thread; a full queue drops the packet and counts it.
class SubtotalQueue {
 public:
  explicit SubtotalQueue(size_t capacity) : capacity_(capacity) {}
  bool push(const SubtotalEntry& entry);
  // Moves up to `max` records into `out`, waiting up to `wait` while empty
  // (a wake() or a half-full queue ends the wait early).
  void popBatch(std::vector<SubtotalEntry>& out, size_t max, std::chrono::milliseconds wait);
  void wake();
  uint64_t takeDropped();
  void release();

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<SubtotalEntry> entries_;
  size_t capacity_;
  uint64_t dropped_ = 0;
  bool woken_ = false;
};

// Writes one second: for each host (index 1 on) with bytes, one line with
// its bytes plus its share of counter 0, the bytes of no known host.
// Shares are proportional to the host's bytes, and the remainders go to the
// largest fractions (first host on a tie), so a second's lines add up to
// exactly the bytes counted. Host counters are reset; counter 0 is reset
// when it was shared out, else it carries over to the next second. Logs
// under `tag`.
void pushTrafficMsg(std::vector<uint64_t>& counters, uint64_t second, LineWriter& writer,
                    const std::vector<std::string>& host_list, const char* tag);

// The subtotal thread's per-second counters.
class SecondTally {
 public:
  explicit SecondTally(const char* tag) : tag_(tag) {}
  // One counter per host list entry, all 0 (bytes counted so far dropped).
  void reset(size_t hosts);
  // Counts one record; a record of a new second first writes the current one.
  void add(uint64_t second, uint32_t host_index, uint32_t length, LineWriter& writer,
           const std::vector<std::string>& host_list);
  // Writes the current second when host bytes wait and `now_second` is at
  // least two seconds past it (no later packet of it is expected).
  void flushIfOlder(uint64_t now_second, LineWriter& writer, const std::vector<std::string>& host_list);
  // Writes the current second.
  void flush(LineWriter& writer, const std::vector<std::string>& host_list);
  uint64_t currentSecond() const { return second_; }
  const std::vector<uint64_t>& counters() const { return counters_; }

 private:
  const char* tag_;
  std::vector<uint64_t> counters_ = std::vector<uint64_t>(1, 0);
  uint64_t second_ = 0;
};

// --- The whole --------------------------------------------------------------------

// What a plug-in adds to the count. The default keeps the host list read at
// start and nothing beside the count.
class CapturePolicy {
 public:
  virtual ~CapturePolicy() = default;
  // Sets up what the plug-in keeps beside the count (after the capture list
  // is built, before the tables and the pipe). False with the fatal text in
  // `failure`: the start stops.
  virtual bool start(const CaptureSettings&, std::string& /*failure*/) { return true; }
  // Undoes start(); also run after a failed start. Returns once no call of
  // the plug-in reaches what start() made.
  virtual void stop() {}
  // On the subtotal thread before each batch: true with the configured
  // `domains` when they differ from entries 1 and on of `host_list`.
  virtual bool domainsChanged(const std::vector<std::string>& /*host_list*/, std::vector<std::string>& /*domains*/) {
    return false;
  }
};

struct TrafficCaptureOptions {
  const char* tag = "";                      // the plug-in's log tag and fatal prefix
  CaptureSettings settings;                  // read at start
  CapturePolicy* policy = nullptr;           // default: fixed host list, nothing beside
  std::string pipe_path;                     // the real-flow pipe
  LineWriter* writer = nullptr;              // instead of the pipe (tests)
  CaptureOpener* opener = nullptr;           // default: libpcap
  const cdn_common::Clock* clock = nullptr;  // default: the system clock
  size_t queue_capacity = 1 << 18;
};

class TrafficCapture : public ClientSessionRegistry {
 public:
  // Runs init(); a failure is a fatal log (the proxy stops).
  explicit TrafficCapture(TrafficCaptureOptions options);
  // Runs uninit().
  ~TrafficCapture() override;
  TrafficCapture(const TrafficCapture&) = delete;
  TrafficCapture& operator=(const TrafficCapture&) = delete;

  // True when init() finished without a failure.
  bool initialized() const { return initialized_; }

  void registerClientRequest(const TcpSessionKey key, std::string_view host, bool insert) override;

  // Runs on the capture threads; `user` is the TrafficCapture.
  static void getPacket(u_char* user, const pcap_pkthdr* header, const u_char* bytes);

  // For tests and benchmarks.
  const SessionTable& sessions() const { return sessions_; }
  size_t capturingDevices() const { return device_list_.size(); }
  std::vector<std::string> hostList() const;

  // One entry per captured interface.
  struct NicDevice {
    std::string name;
    std::string filter;
    std::unique_ptr<PacketCapture> handle;
    std::thread thread;
  };

 private:
  bool init();
  void uninit();
  bool initDevice(NicDevice* device);
  void capturePacketThread(const NicDevice* device);
  void subtotalTrafficThread();
  void syncDomains();
  void reportDrops();
  uint64_t nowSecond() const;

  // Tells this count's registrations from those of an earlier one at the
  // same address (the per-thread memo of registrations).
  const uint64_t instance_id_;
  TrafficCaptureOptions options_;
  const char* tag_;
  CapturePolicy default_policy_;
  CapturePolicy& policy_;
  const cdn_common::Clock& clock_;
  std::unique_ptr<CaptureOpener> own_opener_;
  RealFlowPipe pipe_;
  LineWriter* writer_;

  std::atomic<bool> stop_{false};          // ends the subtotal thread
  std::atomic<bool> stop_capture_{false};  // ends the capture threads
  std::mutex pause_mutex_;
  std::condition_variable pause_;
  std::vector<std::unique_ptr<NicDevice>> device_list_;
  mutable std::shared_mutex hosts_mutex_;
  std::vector<std::string> host_list_;  // written by the subtotal thread under hosts_mutex_
  std::thread subtotal_thread_;
  SessionTable sessions_;
  SubtotalQueue queue_;
  SecondTally tally_;                   // subtotal thread only
  uint64_t packet_count_ = 0;           // subtotal thread only
  // Drops are logged at most once per 10 s, with the count since the last line.
  std::optional<std::chrono::steady_clock::time_point> last_drop_log_;  // subtotal thread only
  cdn_common::LogThinner unknown_host_log_{std::chrono::seconds(10)};
  uint64_t drops_unreported_ = 0;                                       // subtotal thread only
  bool policy_started_ = false;
  bool initialized_ = false;
};

}  // namespace cdn_traffic
