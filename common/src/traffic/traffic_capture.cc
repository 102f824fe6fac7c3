/*
 * Counts the bytes the proxy sends per host and second, and writes them as text lines to a named
 * pipe. Capture threads turn frames into session keys, note them in the session table and queue
 * their lengths; request threads bind the same keys to a position in the host list. One subtotal
 * thread drains the queue, looks up the positions and sums the lengths, sharing out bytes of
 * unbound sessions when a second is written. Position 0 means "no host" throughout. Shutdown ends
 * the capture threads before the subtotal thread, and the pipe closes last.
 */
#include "common/src/traffic/traffic_capture.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <numeric>

#include "common/src/glob.h"
#include "common/src/plugin_log.h"

namespace cdn_traffic {

namespace {

constexpr int kPcapBreak = -2;  // PCAP_ERROR_BREAK
// Enough for the headers the count reads; the byte count comes from the frame's wire length, not
// from what was captured.
constexpr int kSnapshotLength = 256;
constexpr int kReadTimeoutMs = 10;
constexpr auto kLoopErrorPause = std::chrono::milliseconds(100);
constexpr auto kIdleWait = std::chrono::milliseconds(50);
constexpr size_t kBatch = 4096;
// Counted in packets: the session table is purged after about a million (1048576) of them, not by
// a timer.
constexpr uint64_t kPurgeEvery = uint64_t{1} << 20;
constexpr uint64_t kIdleSeconds = 59;
constexpr auto kDropLogInterval = std::chrono::seconds(10);
constexpr size_t kLineBuffer = 1024;

// The registrations a thread made last, one per slot of the session keys'
// hash (a proxy thread serves many keep-alive connections in turn).
struct RegistrationMemo {
  // A per-object number rather than the object's address, so a memo left by a destroyed capture
  // cannot match a later one placed at the same address.
  uint64_t capture = 0;  // TrafficCapture::instance_id_; 0: empty
  uint64_t epoch = 0;    // the session table's, with the binding in place
  TcpSessionKey key = 0;
  std::string host;
};
constexpr size_t kMemoSlotBits = 8;
thread_local std::array<RegistrationMemo, size_t{1} << kMemoSlotBits> t_registrations;
// The constructor adds one to the value it fetches, so ids start at 1 and 0 stays free to mark an
// empty memo.
std::atomic<uint64_t> g_capture_instances{0};

// Multiplies the client half and keeps its top 8 bits (a shift by 56), so the result is 0 to 255
// and fits the array. Two keys may share a slot; the later registration then replaces the earlier
// memo.
size_t memoSlot(TcpSessionKey key) {
  // The client's port and address vary most.
  return static_cast<size_t>((sessionKeyLow(key) * 0x9E3779B97F4A7C15ull) >> (64 - kMemoSlotBits));
}

// Offsets in an Ethernet frame with a 20-byte IPv4 header.
constexpr size_t kSourceAddress = 26;
// The Ethernet header takes 14 bytes and the IPv4 destination starts at byte 16 of its header: 14
// + 16 = 30.
constexpr size_t kDestinationAddress = 30;
constexpr size_t kSourcePort = 34;
constexpr size_t kDestinationPort = 36;
// TCP starts at 14 + 20 = 34 and its flags are at byte 13 of that header, so a frame must have at
// least 48 captured bytes to be read.
constexpr size_t kTcpFlags = 47;
// SYN (0x02) and ACK (0x10) together.
constexpr uint8_t kSynAck = 0x12;

// Builds the number byte by byte, so it needs no alignment and does not depend on the host's byte
// order: 0A 00 00 05 gives 0x0A000005.
uint32_t be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}
uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// Our threads take no signal: the proxy handles them, and a write to a
// pipe without reader must fail with EPIPE rather than raise SIGPIPE.
void blockSignals() {
  // The mask belongs to the calling thread, so each thread has to call this itself before its
  // work.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
}

// Owns both the handle and the compiled filter and frees them together; a copy would free them
// twice, hence no copying.
class PcapCapture final : public PacketCapture {
 public:
  PcapCapture(pcap_t* handle, bpf_program program) : handle_(handle), program_(program) {}
  ~PcapCapture() override {
    pcap_freecode(&program_);
    pcap_close(handle_);
  }
  PcapCapture(const PcapCapture&) = delete;
  PcapCapture& operator=(const PcapCapture&) = delete;

  bool ethernet() const override { return pcap_datalink(handle_) == DLT_EN10MB; }
  // A count of -1 sets no packet limit: the call goes on until an error or breakLoop().
  int loop(pcap_handler callback, u_char* user) override { return pcap_loop(handle_, -1, callback, user); }
  void breakLoop() override { pcap_breakloop(handle_); }

 private:
  pcap_t* handle_;
  bpf_program program_;
};

// Opens an interface in four steps, where a failure releases what the earlier steps acquired and
// returns null. The tag is kept as a pointer, so its text must outlive the opener.
class PcapOpener final : public CaptureOpener {
 public:
  explicit PcapOpener(const char* tag) : tag_(tag) {}
  std::unique_ptr<PacketCapture> open(const std::string& nic, const std::string& filter) override {
    char error[PCAP_ERRBUF_SIZE] = {0};
    bpf_u_int32 net = 0;
    bpf_u_int32 mask = 0;
    // The compiler below needs the network mask, so an interface whose lookup fails is not opened.
    if (pcap_lookupnet(nic.c_str(), &net, &mask, error) == -1) {
      CDN_LOG(kNote, tag_, "无法获取设备%s的网络信息: %s\n", nic.c_str(), error);
      return nullptr;
    }
    pcap_t* handle = pcap_open_live(nic.c_str(), kSnapshotLength, 1, kReadTimeoutMs, error);
    if (handle == nullptr) {
      CDN_LOG(kNote, tag_, "无法打开设备%s: %s", nic.c_str(), error);
      return nullptr;
    }
    bpf_program program{};
    // A failed compile leaves just the handle to close, while a failed setfilter below has the
    // compiled program to free as well.
    if (pcap_compile(handle, &program, filter.c_str(), 0, mask) == -1) {
      CDN_LOG(kNote, tag_, "编译过滤器%s出错: %s", filter.c_str(), pcap_geterr(handle));
      pcap_close(handle);
      return nullptr;
    }
    if (pcap_setfilter(handle, &program) == -1) {
      CDN_LOG(kNote, tag_, "设置BPF过滤器%s出错: %s", filter.c_str(), pcap_geterr(handle));
      pcap_freecode(&program);
      pcap_close(handle);
      return nullptr;
    }
    // From here the capture owns handle and program; the local copy of the struct must not be
    // freed.
    return std::make_unique<PcapCapture>(handle, program);
  }

 private:
  const char* tag_;
};

}  // namespace

// Skips the empty first entry of host_list: {a, b} equals {"", a, b}. Order counts. The size test
// comes first, so that the comparison cannot run past the end and host_list has an entry to skip.
bool sameHosts(const std::vector<std::string>& domains, const std::vector<std::string>& host_list) {
  return domains.size() + 1 == host_list.size() && std::equal(domains.begin(), domains.end(), host_list.begin() + 1);
}

// The empty entry at 0 makes a host's position match its counter's, with 0 left for bytes that
// belong to no host.
std::vector<std::string> hostListOf(const std::vector<std::string>& domains) {
  std::vector<std::string> list;
  list.reserve(domains.size() + 1);
  list.emplace_back();
  list.insert(list.end(), domains.begin(), domains.end());
  return list;
}

// --- Packets and filters ----------------------------------------------------------

std::optional<OutgoingPacket> readOutgoingPacket(const uint8_t* bytes, uint32_t captured_length) {
  if (bytes == nullptr || captured_length < kMinCapturedLength) return std::nullopt;
  OutgoingPacket packet;
  // The capture filter lets through frames sent by the proxy, so the source is the local side of
  // the key. Registrations must build the key the same way round or they will not meet these
  // sessions.
  packet.key = makeSessionKey(be32(bytes + kSourceAddress), be16(bytes + kSourcePort), be32(bytes + kDestinationAddress),
                              be16(bytes + kDestinationPort));
  // Tests that both bits are set and ignores others: 0x52 passes, a plain ACK (0x10) does not.
  packet.syn_ack = (bytes[kTcpFlags] & kSynAck) == kSynAck;
  return packet;
}

std::string captureFilter(const std::string& nic, const CaptureSettings& config) {
  std::string hosts;
  auto [first, last] = config.nic_ips.equal_range(nic);
  for (auto it = first; it != last; ++it) hosts += " or src host " + it->second;
  if (hosts.empty() || config.listen_ports.empty()) return std::string();
  hosts.erase(0, 4);  // the leading " or "
  std::string ports;
  for (uint16_t port : config.listen_ports) {
    ports += (ports.empty() ? "src port " : " or src port ") + std::to_string(port);
  }
  return "tcp and (" + hosts + ") and (" + ports + ")";
}

std::unique_ptr<CaptureOpener> makePcapOpener(const char* tag) { return std::make_unique<PcapOpener>(tag); }

// --- Real-flow pipe -------------------------------------------------------------------

RealFlowPipe::~RealFlowPipe() { close(); }

// A pipe that already exists is used as it is. The open blocks until a reader appears, so the
// caller is held up that long.
int RealFlowPipe::initPipe() {
  if (mkfifo(path_.c_str(), 0644) == 0) {
    // mkfifo applies the umask; the agent's reader expects rw-r--r--.
    chmod(path_.c_str(), 0644);
  } else if (errno != EEXIST) {
    CDN_LOG(kNote, tag_, "命名管道创建失败：%s", std::strerror(errno));
    return -1;
  }
  int fd;
  do {
    fd = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);  // waits for the reader
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    CDN_LOG(kNote, tag_, "打开命名管道失败：%s", std::strerror(errno));
    return -1;
  }
  pipe_fd_ = fd;
  CDN_LOG(kNote, tag_, "命名管道建立成功");
  return 0;
}

void RealFlowPipe::close() {
  // Makes a second call harmless: both uninit() and the destructor close the pipe.
  if (pipe_fd_ < 0) return;
  CDN_LOG(kNote, tag_, "关闭命名管道");
  ::close(pipe_fd_);
  pipe_fd_ = -1;
}

bool RealFlowPipe::writeLine(std::string_view line) {
  if (pipe_fd_ < 0) {
    // Callers log errno after a failure, so it must be set here, where no system call has done so.
    errno = EBADF;
    return false;
  }
  ssize_t n;
  do {
    n = ::write(pipe_fd_, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  // Lines come from a 1024-byte buffer, below Linux's PIPE_BUF of 4096, so a blocking write to the
  // pipe takes a line whole and a partial write needs no handling.
  return n > 0;
}

// --- Session table ------------------------------------------------------------------------

size_t SessionTable::KeyHash::operator()(TcpSessionKey key) const {
  // The client port and address vary most; mix both halves.
  uint64_t h = sessionKeyLow(key) * 0x9E3779B97F4A7C15ull ^ sessionKeyHigh(key);
  // Folds the high bits back into the low ones, so that keys differing in few bits still spread
  // over the table.
  h ^= h >> 29;
  h *= 0xBF58476D1CE4E5B9ull;
  h ^= h >> 32;
  return static_cast<size_t>(h);
}

void SessionTable::onPacket(TcpSessionKey key, bool syn_ack, uint64_t second) {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(key);
  if (it != sessions_.end()) {
    if (syn_ack) {
      it->second.start_time = second;
    } else {
      it->second.last_time = second;
    }
  } else if (syn_ack && !released_) {
    // An unknown session starts with its SYN+ACK and host 0. Other packets of unknown sessions
    // create nothing, and their bytes count as unattributed unless a request binds the session.
    sessions_.emplace(key, TcpSession{second, second, 0});
  }
}

// Returns the epoch for the caller's memo, or nothing once the table is released, in which case no
// memo may be made.
std::optional<uint64_t> SessionTable::bind(TcpSessionKey key, uint32_t host_index, bool insert, uint64_t second) {
  std::lock_guard lock(mutex_);
  if (released_) return std::nullopt;
  auto it = sessions_.find(key);
  if (it != sessions_.end()) {
    // Moving a session from one host to another invalidates memos of the old binding; going from 0
    // to a host undoes nothing.
    if (it->second.host_index != 0 && it->second.host_index != host_index) noteUndone();
    it->second.host_index = host_index;
  } else if (insert) {
    sessions_.emplace(key, TcpSession{second, second, host_index});
  } else {
    // The request can be read before the capture thread has seen the
    // session's SYN+ACK (a client close by answers within the capture's
    // read time-out). Kept with times 0: the session's next packet makes it
    // live, and one that never sends any (not on a captured interface) goes
    // at the next purge.
    sessions_.emplace(key, TcpSession{0, 0, host_index});
  }
  // Read under the same lock as the binding and after any noteUndone() above, so the memo belongs
  // to the state that holds this binding.
  return epoch_.load(std::memory_order_relaxed);
}

// Looks up a whole batch under one lock, rather than locking per packet against the capture
// threads. out[i] belongs to entries[i]; unknown sessions give 0.
void SessionTable::hostIndices(const std::vector<SubtotalEntry>& entries, std::vector<uint32_t>& out) const {
  out.resize(entries.size());
  std::lock_guard lock(mutex_);
  for (size_t i = 0; i < entries.size(); ++i) {
    auto it = sessions_.find(entries[i].key);
    out[i] = it == sessions_.end() ? 0 : it->second.host_index;
  }
}

uint32_t SessionTable::hostIndex(TcpSessionKey key) const {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(key);
  return it == sessions_.end() ? 0 : it->second.host_index;
}

size_t SessionTable::purgeIdle(uint64_t current_second) {
  std::lock_guard lock(mutex_);
  size_t removed = 0;
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    // A session seen after current_second (the subtotal thread is behind the
    // capture) is never idle.
    if (it->second.last_time + kIdleSeconds < current_second) {
      // With a limit of 59, a session last seen at second 100 stays at 159 and goes at 160. The
      // test adds to last_time instead of subtracting from current_second, since an unsigned
      // difference would wrap for sessions seen later.
      it = sessions_.erase(it);
      ++removed;
    } else {
      ++it;
    }
  }
  // Memos may refer to erased sessions; their owners must register again to get the binding back.
  if (removed > 0) noteUndone();
  return removed;
}

// Keeps sessions with their host when the list changes. From {"", a, b} to {"", b, c}, sessions of
// b go from 2 to 1, and those of a, now gone, to 0. A host listed twice gets its first position.
void SessionTable::renumber(const std::vector<std::string>& old_hosts, const std::vector<std::string>& new_hosts) {
  std::unordered_map<std::string_view, uint32_t> position;
  for (uint32_t i = 1; i < new_hosts.size(); ++i) position.emplace(new_hosts[i], i);
  std::vector<uint32_t> moved(old_hosts.size(), 0);
  for (size_t i = 1; i < old_hosts.size(); ++i) {
    auto it = position.find(old_hosts[i]);
    moved[i] = it == position.end() ? 0 : it->second;
  }
  std::lock_guard lock(mutex_);
  noteUndone();
  for (auto& [key, session] : sessions_) {
    if (session.host_index == 0) continue;
    // An index outside the old list falls back to 0 rather than reading past the table.
    session.host_index = session.host_index < moved.size() ? moved[session.host_index] : 0;
  }
}

size_t SessionTable::size() const {
  std::lock_guard lock(mutex_);
  return sessions_.size();
}

void SessionTable::release() {
  std::lock_guard lock(mutex_);
  // Set under the lock before clearing, so that a late packet or registration cannot fill the
  // table again.
  released_ = true;
  noteUndone();
  sessions_.clear();
  sessions_.rehash(0);
}

// --- Queue --------------------------------------------------------------------------------

bool SubtotalQueue::push(const SubtotalEntry& entry) {
  bool half_full;
  {
    std::lock_guard lock(mutex_);
    // When full, the new entry is dropped and the queued ones stay; takeDropped() hands over the
    // number lost.
    if (entries_.size() >= capacity_) {
      ++dropped_;
      return false;
    }
    entries_.push_back(entry);
    // Equality rather than "at least" signals once as the queue grows past half, not again for
    // further entries.
    half_full = entries_.size() == capacity_ / 2;
  }
  // The subtotal thread takes the queue every idle wait anyway; waking it
  // for each packet would cost the capture thread a system call per packet.
  if (half_full) ready_.notify_one();
  return true;
}

// Appends to `out` without clearing it, so the caller has to. Takes at most `max` entries and
// leaves the rest queued; after a time-out or a wake it may add nothing.
void SubtotalQueue::popBatch(std::vector<SubtotalEntry>& out, size_t max, std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  if (entries_.empty() && !woken_) ready_.wait_for(lock, wait, [this] { return !entries_.empty() || woken_; });
  // Consumes the wake, which ends one wait and does not make the next one return at once.
  woken_ = false;
  const size_t n = std::min(max, entries_.size());
  out.insert(out.end(), entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(n));
  entries_.erase(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(n));
}

void SubtotalQueue::wake() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex, so a consumer between its check and its sleep cannot miss the signal.
    woken_ = true;
  }
  ready_.notify_all();
}

uint64_t SubtotalQueue::takeDropped() {
  std::lock_guard lock(mutex_);
  return std::exchange(dropped_, 0);
}

void SubtotalQueue::release() {
  std::lock_guard lock(mutex_);
  // Swapping with an empty queue gives the memory back, which clear() need not do.
  std::deque<SubtotalEntry>().swap(entries_);
}

// --- Subtotal -------------------------------------------------------------------------------

void pushTrafficMsg(std::vector<uint64_t>& counters, uint64_t second, LineWriter& writer,
                    const std::vector<std::string>& host_list, const char* tag) {
  // Slot 0 holds the bytes of sessions without a host; they are shared among the hosts in
  // proportion to their own bytes.
  const uint64_t unattributed = counters.empty() ? 0 : counters[0];
  if (counters.size() <= 1) {
    if (unattributed != 0) CDN_LOG(kDebug, tag, "本次分摊失败，累计数据总长度：%" PRIu64, unattributed);
    return;
  }
  const uint64_t matched = std::accumulate(counters.begin() + 1, counters.end(), uint64_t{0});
  // No host to charge: slot 0 is left as it is and is shared out with a later second. This also
  // keeps the divisions below from dividing by zero.
  if (matched == 0) {
    if (unattributed != 0) CDN_LOG(kDebug, tag, "本次分摊失败，累计数据总长度：%" PRIu64, unattributed);
    return;
  }

  // Largest remainder: floor shares first, then one more byte each to the
  // hosts with the largest fractions until every byte is given out.
  struct Share {
    size_t index;
    uint64_t bytes;
    unsigned __int128 remainder;
  };
  std::vector<Share> shares;
  uint64_t given = 0;
  for (size_t i = 1; i < counters.size(); ++i) {
    if (counters[i] == 0) continue;
    // The product of two 64-bit counts may not fit 64 bits, hence the wider type.
    const unsigned __int128 product = static_cast<unsigned __int128>(unattributed) * counters[i];
    const uint64_t floor_share = static_cast<uint64_t>(product / matched);
    shares.push_back({i, floor_share, product % matched});
    given += floor_share;
  }
  // With 10 unattributed bytes and three hosts of 1 byte, each floor share is 10 * 1 / 3 = 3,
  // which gives out 9 and leaves 1.
  uint64_t left = unattributed - given;  // fewer than shares.size()
  if (left > 0) {
    std::vector<size_t> order(shares.size());
    std::iota(order.begin(), order.end(), size_t{0});
    // A stable sort keeps list order among equal fractions. In the example the first host gets the
    // spare byte, so the lines carry 5, 4 and 4: all 13 bytes.
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return shares[a].remainder > shares[b].remainder; });
    for (size_t k = 0; k < order.size() && left > 0; ++k, --left) ++shares[order[k]].bytes;
  }

  char line[kLineBuffer];
  for (const Share& share : shares) {
    const uint64_t bytes = counters[share.index] + share.bytes;
    // Cleared before the write, so a line that fails is logged as lost and not written again
    // later.
    counters[share.index] = 0;
    const std::string& host = share.index < host_list.size() ? host_list[share.index] : std::string();
    int n = std::snprintf(line, sizeof line, "%ld %s %ld\n", static_cast<long>(second), host.c_str(),
                          static_cast<long>(bytes));
    // snprintf returns the length the full text would have had, which may exceed the buffer; at
    // most 1023 characters are there.
    n = std::min<int>(n, static_cast<int>(sizeof line) - 1);
    if (n <= 0 || !writer.writeLine(std::string_view(line, static_cast<size_t>(n)))) {
      CDN_LOG(kError, tag, "管道写入出错：%s，本次丢失的数据：%s", std::strerror(errno), line);
    }
  }
  if (unattributed != 0) {
    CDN_LOG(kDebug, tag, "本次被分摊数据总长度：%" PRIu64, unattributed);
    counters[0] = 0;
  }
}

// Keeps at least slot 0, which add() falls back to and flushIfOlder() steps over.
void SecondTally::reset(size_t hosts) { counters_.assign(std::max<size_t>(hosts, 1), 0); }

void SecondTally::add(uint64_t second, uint32_t host_index, uint32_t length, LineWriter& writer,
                      const std::vector<std::string>& host_list) {
  // Any change of second, even backwards, closes the one being counted. The counters are written
  // before the new record is added, so that its bytes go to its own second. A second_ of 0 means
  // nothing was counted yet.
  if (second != second_) {
    if (second_ != 0) pushTrafficMsg(counters_, second_, writer, host_list, tag_);
    second_ = second;
  }
  // An index beyond the counters is charged to slot 0, so its bytes are shared out instead of
  // lost.
  counters_[host_index < counters_.size() ? host_index : 0] += length;
}

void SecondTally::flushIfOlder(uint64_t now_second, LineWriter& writer, const std::vector<std::string>& host_list) {
  // Writes a second that no later packet has closed. Second 100 waits until the clock shows 102,
  // which leaves time for records still on their way.
  if (second_ == 0 || now_second < second_ + 2) return;
  // Without host bytes there is nothing to write, and calling on would repeat the debug line at
  // each idle wait.
  const bool host_bytes = std::any_of(counters_.begin() + 1, counters_.end(), [](uint64_t c) { return c != 0; });
  if (host_bytes) pushTrafficMsg(counters_, second_, writer, host_list, tag_);
}

void SecondTally::flush(LineWriter& writer, const std::vector<std::string>& host_list) {
  pushTrafficMsg(counters_, second_, writer, host_list, tag_);
}

// --- TrafficCapture ----------------------------------------------------------------------------

TrafficCapture::TrafficCapture(TrafficCaptureOptions options)
    : instance_id_(g_capture_instances.fetch_add(1, std::memory_order_relaxed) + 1),
      options_(std::move(options)),
      tag_(options_.tag),
      policy_(options_.policy != nullptr ? *options_.policy : default_policy_),
      clock_(options_.clock != nullptr ? *options_.clock : cdn_common::systemClock()),
      pipe_(options_.pipe_path, tag_),
      writer_(options_.writer != nullptr ? options_.writer : &pipe_),
      queue_(options_.queue_capacity),
      tally_(tag_) {
  // An opener passed in stays the caller's; the default one is owned here, with options_ pointing
  // to it.
  if (options_.opener == nullptr) {
    own_opener_ = makePcapOpener(tag_);
    options_.opener = own_opener_.get();
  }
  // Comes last because it starts threads that use the members set up above.
  initialized_ = init();
}

// Also runs after a failed init() that has already cleaned up, so uninit() has to bear being
// called twice.
TrafficCapture::~TrafficCapture() { uninit(); }

uint64_t TrafficCapture::nowSecond() const {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(clock_.wallNow().time_since_epoch()).count());
}

std::vector<std::string> TrafficCapture::hostList() const {
  std::shared_lock lock(hosts_mutex_);
  return host_list_;
}

bool TrafficCapture::init() {
  const CaptureSettings& settings = options_.settings;
  {
    std::unique_lock lock(hosts_mutex_);
    host_list_ = hostListOf(settings.domains);
  }
  // Sized to the host list before the threads start, because add() indexes it by host position.
  tally_.reset(host_list_.size());

  for (const std::string& nic : settings.nics) {
    auto device = std::make_unique<NicDevice>();
    device->name = nic;
    device->filter = captureFilter(nic, settings);
    CDN_LOG(kNote, tag_, "网卡名称：%s，BPF：%s", nic.c_str(), device->filter.c_str());
    if (device->filter.empty()) {
      // An interface without an IPv4 address of ours carries nothing to count.
      CDN_LOG(kNote, tag_, "网卡%s没有配置IPv4地址，不统计其流量", nic.c_str());
      continue;
    }
    device_list_.push_back(std::move(device));
  }

  // Set before the start, so that uninit() also stops a policy whose start failed.
  policy_started_ = true;
  if (std::string failure; !policy_.start(settings, failure)) {
    uninit();
    CDN_FATAL("[%s] %s", tag_, failure.c_str());
    return false;
  }

  try {
    // A pipe that cannot be opened does not stop the start: later writes fail with EBADF and are
    // logged with their data.
    if (options_.writer == nullptr) (void)pipe_.initPipe();

    bool devices_ok = true;
    // initDevice() stands left of &&, so the remaining interfaces are still tried after one has
    // failed.
    for (auto& device : device_list_) devices_ok = initDevice(device.get()) && devices_ok;
    if (!devices_ok) {
      uninit();
      CDN_FATAL("[%s] 初始化抓包环境失败，程序准备重启", tag_);
      return false;
    }
    // Only Ethernet framing has the offsets the count reads.
    std::erase_if(device_list_, [this](const std::unique_ptr<NicDevice>& device) {
      if (device->handle->ethernet()) return false;
      CDN_LOG(kNote, tag_, "网卡%s的链路层不是以太网，不统计其流量", device->name.c_str());
      return true;
    });
    if (settings.nics.empty()) CDN_LOG(kNote, tag_, "流量统计配置中没有网卡，不抓包统计流量");

    CDN_LOG(kNote, tag_, "初始化抓包环境成功");
    // Threads start once the list is final. They keep a pointer to the device itself, which stays
    // put because the list holds it by unique_ptr.
    for (auto& device : device_list_) {
      const NicDevice* d = device.get();
      device->thread = std::thread([this, d] { capturePacketThread(d); });
    }
    subtotal_thread_ = std::thread([this] { subtotalTrafficThread(); });
  } catch (const std::exception& e) {
    // Joins threads that were already started; destroying one still joinable would end the
    // process.
    uninit();
    CDN_FATAL("[%s] 初始化抓包环境失败，程序准备重启：%s", tag_, e.what());
    return false;
  }
  CDN_LOG(kNote, tag_, "所有网卡设备的过滤器设置成功");
  return true;
}

bool TrafficCapture::initDevice(NicDevice* device) {
  device->handle = options_.opener->open(device->name, device->filter);
  return device->handle != nullptr;
}

void TrafficCapture::uninit() {
  // Captures first: break each loop and join its thread, then close it.
  stop_capture_.store(true);
  {
    // Taking the mutex once after setting the flag closes a gap: a capture thread has either seen
    // the flag or is already waiting, so the notification reaches it.
    std::lock_guard lock(pause_mutex_);
  }
  pause_.notify_all();
  for (auto& device : device_list_) {
    if (device->handle == nullptr) continue;
    // Break, join, then reset: the loop uses the handle until its thread has ended.
    device->handle->breakLoop();
    if (device->thread.joinable()) device->thread.join();
    CDN_LOG(kNote, tag_, "关闭网卡设备%s", device->name.c_str());
    device->handle.reset();
  }
  device_list_.clear();

  // The subtotal thread writes its last second before it ends.
  stop_.store(true);
  // With the captures gone nothing more is queued; the wake spares the thread its idle wait.
  queue_.wake();
  if (subtotal_thread_.joinable()) subtotal_thread_.join();

  if (policy_started_) {
    policy_.stop();
    policy_started_ = false;
    CDN_LOG(kNote, tag_, "删除流量计费依赖的底层对象");
  }

  // Request threads may still register at this point; the released table turns them away.
  sessions_.release();
  queue_.release();
  pipe_.close();
}

void TrafficCapture::capturePacketThread(const NicDevice* device) {
  blockSignals();
  const char* name = device->name.c_str();
  CDN_LOG(kNote, tag_, "进入网卡%s的BPF抓包线程", name);
  while (true) {
    // The object travels through libpcap as the user pointer, and getPacket() casts it back.
    const int result = device->handle->loop(&TrafficCapture::getPacket, reinterpret_cast<u_char*>(this));
    if (result == kPcapBreak || stop_capture_.load()) {
      CDN_LOG(kNote, tag_, "网卡%s接收到PCAP_ERROR_BREAK信号，线程结束", name);
      break;
    }
    CDN_LOG(kNote, tag_, "网卡%s包过滤器出错，重新注册包过滤器，错误码：%x", name, static_cast<unsigned>(result));
    std::unique_lock lock(pause_mutex_);
    // Pauses 100 ms before trying again, so a lasting error cannot spin the thread; a stop ends
    // the pause early.
    if (pause_.wait_for(lock, kLoopErrorPause, [this] { return stop_capture_.load(); })) break;
  }
  CDN_LOG(kNote, tag_, "退出网卡%s的BPF抓包线程", name);
}

void TrafficCapture::getPacket(u_char* user, const pcap_pkthdr* header, const u_char* bytes) {
  auto* self = reinterpret_cast<TrafficCapture*>(user);
  const std::optional<OutgoingPacket> packet = readOutgoingPacket(bytes, header->caplen);
  if (!packet) return;
  const auto second = static_cast<uint64_t>(header->ts.tv_sec);
  // The session is noted before its record is queued, so the subtotal thread finds the session
  // when it takes up its first packet.
  self->sessions_.onPacket(packet->key, packet->syn_ack, second);
  // Queues the full wire length, headers included. A full queue is not handled here: push() counts
  // the loss.
  self->queue_.push(SubtotalEntry{packet->key, second, header->len});
}

void TrafficCapture::registerClientRequest(const TcpSessionKey key, std::string_view host, bool insert) {
  RegistrationMemo& memo = t_registrations[memoSlot(key)];
  // A repeated request on a keep-alive connection ends here, without the host search. A changed
  // epoch means some binding was undone, so the memo cannot be relied on.
  if (memo.capture == instance_id_ && memo.key == key && memo.epoch == sessions_.epoch() && memo.host == host) return;
  // Held until bind() returns, so that syncDomains() cannot renumber the hosts between finding
  // position i and storing it.
  std::shared_lock lock(hosts_mutex_);
  for (uint32_t i = 1; i < host_list_.size(); ++i) {
    // The entries are patterns and the first match wins, so their order matters where they
    // overlap.
    if (cdn_common::globMatch(host_list_[i], host, true)) {
      if (const std::optional<uint64_t> epoch = sessions_.bind(key, i, insert, nowSecond())) {
        memo.capture = instance_id_;
        memo.key = key;
        memo.epoch = *epoch;
        memo.host.assign(host);
      }
      return;
    }
  }
  // Any client can name any host: one line per period, with the count of
  // the ones held back, so a flood of unknown hosts cannot flood the log.
  uint64_t quiet = 0;
  if (!unknown_host_log_.admit(clock_.now(), &quiet)) return;
  CDN_LOG(kError, tag_, "在流量统计的站点列表中找不到HTTP请求的域名：%.*s", static_cast<int>(host.size()), host.data());
  if (quiet > 0) {
    CDN_LOG(kNote, tag_, "此前另有%" PRIu64 "个请求的域名不在站点列表中（日志已限频）", quiet);
  }
}

void TrafficCapture::syncDomains() {
  // host_list_ is replaced on this thread only, so it is read unlocked here.
  std::vector<std::string> domains;
  if (!policy_.domainsChanged(host_list_, domains)) return;
  std::vector<std::string> fresh = hostListOf(domains);
  std::unique_lock lock(hosts_mutex_);
  // Needs the old list and so runs before the move. Sessions, list and counters change under one
  // exclusive lock, as they share the same positions.
  sessions_.renumber(host_list_, fresh);
  host_list_ = std::move(fresh);
  tally_.reset(host_list_.size());
}

void TrafficCapture::reportDrops() {
  drops_unreported_ += queue_.takeDropped();
  if (drops_unreported_ == 0) return;
  const auto now = clock_.now();
  // Drops within 10 seconds of the last line keep adding up and appear in the next one; the first
  // is logged at once.
  if (last_drop_log_ && now - *last_drop_log_ < kDropLogInterval) return;
  CDN_LOG(kError, tag_, "流量统计队列已满，丢弃数据包：%" PRIu64, drops_unreported_);
  drops_unreported_ = 0;
  last_drop_log_ = now;
}

void TrafficCapture::subtotalTrafficThread() {
  blockSignals();
  CDN_LOG(kNote, tag_, "进入分项统计线程。");
  std::vector<SubtotalEntry> batch;
  std::vector<uint32_t> indices;
  batch.reserve(kBatch);
  while (!stop_.load()) {
    batch.clear();
    queue_.popBatch(batch, kBatch, kIdleWait);
    reportDrops();
    if (batch.empty()) {
      // Idle time is when a second that no newer packet closes gets written.
      tally_.flushIfOlder(nowSecond(), *writer_, host_list_);
      continue;
    }
    // Must precede the lookup, so the positions found fit the list and counters used for this
    // batch.
    syncDomains();
    sessions_.hostIndices(batch, indices);
    for (size_t i = 0; i < batch.size(); ++i) {
      tally_.add(batch[i].second, indices[i], batch[i].length, *writer_, host_list_);
    }
    packet_count_ += batch.size();
    if (packet_count_ >= kPurgeEvery) {
      // Idleness is measured against the second being counted, taken from packet times, not
      // against the clock.
      sessions_.purgeIdle(tally_.currentSecond());
      packet_count_ = 0;
    }
  }
  // Records still queued are not counted; the last second is written.
  tally_.flush(*writer_, host_list_);
  // uninit() joins this thread before it closes the pipe, so the flush above still has its writer.
  CDN_LOG(kNote, tag_, "退出分项统计线程。");
}

}  // namespace cdn_traffic
