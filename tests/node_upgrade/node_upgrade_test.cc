// An upgrade never leaves the node without a serving agent: the built node
// program runs an update package whose script asks for the upgrade
// ("kill -HUP $PPID", then runs on), while a prober opens a new connection
// every 200 ms and must get each answer within 2 s, a store-backed order
// among them; the copy that is started may be good, broken, slow, read a
// configuration file the operator has just spoiled, or fail to open a store
// once the old process has given its own up (which then builds its agent
// again, and again after each of a row of such upgrades, without growing);
// the old process's own build may fail too until the store is put back; a
// stop signal may come in the middle, or a client may trickle its request
// across the hand-over, which must hold nothing up, or clients on kept-alive
// connections may send requests back to back, none of which may be cut.
// Throughout, config.db and the LevelDB folder are held by one process at
// most.

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/loopback_port.h"
#include "tests/support/node_process.h"
#include "tests/support/node_run.h"
#include "tests/support/node_update.h"
#include "tests/support/raw_client.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

#ifndef NODE_BINARY
#error NODE_BINARY must name the node program
#endif

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::ReadText;
using testsupport::WriteText;
using Clock = std::chrono::steady_clock;

// Waits on other processes are generous (the suite runs with twice as many
// tests as cores); the prober's limit is the contract.
constexpr int kWaitMs = 90000;
constexpr const char kToken[] = "tok-upgrade";
// An order that reads config.db: suspending a site the store does not have.
constexpr const char kStoreOrder[] = R"({"id":"probe-site"})";
// The runner's limit for a stopping service: a stopped old process ends
// within it.
constexpr auto kStopLimit = std::chrono::seconds(10);

// The program under test: the one built with the test, or another build of
// it named by CORVANE_NODE_PROGRAM (to compare two builds over the same
// rows).
std::string NodeProgram() {
  const char* other = std::getenv("CORVANE_NODE_PROGRAM");
  return other && *other ? other : NODE_BINARY;
}

bool Alive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

// `pid` has `target` open.
bool Holds(pid_t pid, const fs::path& target) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    if (fs::read_symlink(e.path(), ec) == target) return true;
  }
  return false;
}

// The local time of day as the agent's log writes it ("15:04:05.000"), to
// place a failed probe in the log.
std::string WallTime() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  char out[24];
  std::snprintf(out, sizeof out, "%s.%03d", buf, static_cast<int>(ms));
  return out;
}

// How many of `pid`'s descriptors lead to `target`.
int HeldTimes(pid_t pid, const fs::path& target) {
  int n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    if (fs::read_symlink(e.path(), ec) == target) ++n;
  }
  return n;
}

// The threads and the open descriptors of a process.
struct Usage {
  int threads = 0;
  int fds = 0;
};
Usage UsageOf(pid_t pid) {
  auto entries = [](const fs::path& dir) {
    int n = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++n;
    return n;
  };
  const fs::path proc = "/proc/" + std::to_string(pid);
  return Usage{entries(proc / "task"), entries(proc / "fd")};
}

size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The stores StoreWatch samples, in the agent's folder `dir`.
std::vector<fs::path> Stores(const fs::path& dir) { return {dir / "store" / "config.db", dir / "leveldb" / "LOCK"}; }

// How many times `log` says a build of the agent started its services, and
// where the last of those lines is.
constexpr const char kBuildStarted[] = "\"Msg\":\"version\"";
int Builds(const std::string& log, size_t* last) {
  int n = 0;
  for (size_t at = log.find(kBuildStarted); at != std::string::npos; at = log.find(kBuildStarted, at + 1)) {
    ++n;
    *last = at;
  }
  return n;
}

// The agent in a folder of its own, started from a copy of the program in
// that folder (so a row can replace it on disk), with the operations behind
// the switch open to the token holder.
class Agent {
 public:
  Agent() : port_(testsupport::FreeLoopbackPort()) {
    fs::create_directories(dir() / "tmp");
    fs::copy_file(NodeProgram(), program());
    fs::permissions(program(), fs::perms::owner_all);
    WriteConfig("");
  }
  ~Agent() {
    for (pid_t pid : pids_) {
      if (Alive(pid)) ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }

  const fs::path& dir() const { return dir_.path(); }
  fs::path program() const { return dir() / "node"; }
  fs::path config() const { return dir() / "config.toml"; }
  fs::path pidfile() const { return dir() / "node.pid"; }
  std::string Log() const { return ReadText(dir() / "log" / "node.log"); }
  std::string Err() const { return ReadText(dir() / "stderr"); }
  std::string Both() const { return "stderr:\n" + Err() + "\nlog:\n" + Log(); }

  // `report_extra` goes into the [reportOption] table.
  void WriteConfig(const std::string& report_extra) {
    WriteText(config(), nodeapi::ConfigText(dir(), port_, kToken, "", report_extra));
  }
  // The line that sets `key` in config.toml now names `path`.
  void SetPath(const std::string& key, const fs::path& path) {
    std::istringstream lines(ReadText(config()));
    std::string text, line;
    bool found = false;
    while (std::getline(lines, line)) {
      if (line.starts_with(key + " = ")) {
        line = key + " = \"" + path.string() + "\"";
        found = true;
      }
      text += line + "\n";
    }
    ASSERT_TRUE(found) << key << " is not in " << config();
    WriteText(config(), text);
  }

  void Start() {
    testsupport::SpawnOptions o;
    o.argv = {program().string(), "-c", config().string(), "-pidfile", pidfile().string()};
    o.env = testsupport::EnvironmentWithout({"TMPDIR", "corvane_qx_allow_call_reject_method"});
    o.env->push_back("TMPDIR=" + (dir() / "tmp").string());
    o.env->push_back("corvane_qx_allow_call_reject_method=true");
    o.dir = dir();
    o.stdout_path = dir() / "stdout";
    o.stderr_path = dir() / "stderr";
    pid_t pid = -1;
    ASSERT_EQ(testsupport::Spawn(o, &pid), 0);
    pids_.push_back(pid);
  }
  pid_t first() const { return pids_.empty() ? -1 : pids_.front(); }
  // The process the pid file names.
  pid_t Named() const {
    const std::string text = ReadText(pidfile());
    return text.empty() ? 0 : std::atoi(text.c_str());
  }
  // Until the pid file names the first process and it answers, store
  // orders included (they wait for the stored orders' replay at start).
  bool AwaitServing() const {
    return testsupport::WaitFor([&] { return Named() == first(); }, kWaitMs, 20) &&
           testsupport::WaitFor([&] { return Get("/", 5).status == 404; }, kWaitMs, 20) &&
           testsupport::WaitFor([&] { return Send("POST", "/suspend", kStoreOrder, 30).status == 200; }, kWaitMs, 20);
  }
  // Reaps `pid` (a child, or a copy adopted as subreaper) within `timeout`.
  std::optional<int> AwaitExit(pid_t pid, std::chrono::milliseconds timeout, bool* ended) {
    std::optional<int> code;
    *ended = testsupport::AwaitExit(pid, static_cast<int>(timeout.count()), &code);
    return code;
  }
  void Track(pid_t pid) { pids_.push_back(pid); }

  using Reply = nodeapi::Reply;
  // One request on a new connection; `timeout_s` bounds the connection, the
  // sending and the wait for the answer each.
  Reply Send(const std::string& method, const std::string& path, const std::string& body, int timeout_s) const {
    httplib::Client cli("127.0.0.1", port_);
    cli.set_connection_timeout(timeout_s);
    cli.set_read_timeout(timeout_s);
    cli.set_write_timeout(timeout_s);
    httplib::Request req;
    req.method = method;
    req.path = path;
    req.headers.emplace("Authorization", kToken);
    if (!body.empty()) req.headers.emplace("Content-Type", "application/json");
    req.body = body;
    httplib::Response res;
    httplib::Error error = httplib::Error::Success;
    if (!cli.send(req, res, error)) return Reply{-1, httplib::to_string(error)};
    return Reply{res.status, res.body};
  }
  Reply Get(const std::string& path, int timeout_s) const { return Send("GET", path, "", timeout_s); }
  Reply Upload(const std::string& content) const { return nodeapi::UploadPackage(port_, content, 60); }
  Reply Update(const std::string& id) const { return nodeapi::RunUpdate(port_, kToken, id, {}, 120); }
  uint16_t port() const { return port_; }

 private:
  testsupport::TempDir dir_{"node_upgrade"};
  uint16_t port_ = 0;
  std::vector<pid_t> pids_;
};

// A new connection every 200 ms, each answer awaited at most 2 s; the probes
// alternate between an unknown path (answered without a store) and an order
// that reads config.db (suspending a site the store does not have). A probe
// fails when it gets no answer in time, or an answer other than its
// expected one (the store's refusal among them).
class Prober {
 public:
  explicit Prober(const Agent& agent) : agent_(agent), thread_([this] { Loop(); }) {}
  ~Prober() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int count() const { return count_; }
  int store_count() const { return store_count_; }
  // The longest wait for an answer, in milliseconds.
  int slowest_ms() const { return slowest_ms_; }
  std::vector<std::string> failures() const { return FailuresSince(Clock::time_point::min()); }
  // Those of the probes begun at or after `t`.
  std::vector<std::string> FailuresSince(Clock::time_point t) const {
    std::lock_guard l(mu_);
    std::vector<std::string> out;
    for (const auto& f : failures_) {
      if (f.began >= t) out.push_back(f.what);
    }
    return out;
  }

 private:
  void Loop() {
    for (bool store = false; !stop_; store = !store) {
      const auto next = Clock::now() + std::chrono::milliseconds(200);
      const auto began = Clock::now();
      const std::string at = WallTime();
      Agent::Reply r = store ? agent_.Send("POST", "/suspend", kStoreOrder, 2)
                             : agent_.Get("/probe", 2);
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began);
      slowest_ms_ = std::max<int>(slowest_ms_, static_cast<int>(took.count()));
      const int expected = store ? 200 : 404;
      if (r.status != expected || took > std::chrono::milliseconds(2000)) {
        std::lock_guard l(mu_);
        failures_.push_back({began, (store ? "store order: " : "probe: ") + std::to_string(r.status) + " after " +
                                        std::to_string(took.count()) + " ms, begun at " + at + ": " + r.body});
      } else if (store) {
        ++store_count_;
      }
      ++count_;
      std::this_thread::sleep_until(next);
    }
  }

  const Agent& agent_;
  std::atomic<bool> stop_{false};
  std::atomic<int> count_{0};
  std::atomic<int> store_count_{0};
  std::atomic<int> slowest_ms_{0};
  struct Failure {
    Clock::time_point began;
    std::string what;
  };
  mutable std::mutex mu_;
  std::vector<Failure> failures_;
  std::thread thread_;
};

// Samples which processes of the agent's family (the first process and its
// descendants, found through /proc) hold config.db or the LevelDB lock; two
// at once is a fault.
class StoreWatch {
 public:
  StoreWatch(pid_t root, fs::path dir) : root_(root), dir_(std::move(dir)) {
    family_.insert(root);
    thread_ = std::thread([this] { Loop(); });
  }
  ~StoreWatch() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::vector<std::string> faults() const {
    std::lock_guard l(mu_);
    return faults_;
  }
  int samples() const { return samples_; }
  // Samples in which the first process did not hold config.db.
  int released() const { return released_; }

 private:
  static pid_t ParentOf(const fs::path& stat_path) {
    const std::string stat = ReadText(stat_path);
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2) return 0;
    return ppid;
  }
  void Adopt() {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
      const std::string name = e.path().filename().string();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      const pid_t pid = std::atoi(name.c_str());
      // Each process is looked at once: its parent is known by then.
      if (!looked_at_.insert(pid).second) continue;
      if (family_.count(ParentOf(e.path() / "stat")) > 0) family_.insert(pid);
    }
  }
  void Loop() {
    const std::vector<fs::path> stores = Stores(dir_);
    std::vector<Seen> seen_by_store(stores.size());
    while (!stop_) {
      Adopt();
      // Each process's descriptors are read once a sample.
      std::vector<std::vector<pid_t>> holders_by_store(stores.size());
      for (auto it = family_.begin(); it != family_.end();) {
        std::error_code ec;
        fs::directory_iterator fds("/proc/" + std::to_string(*it) + "/fd", ec);
        if (ec && *it != root_) {  // ended: its number may be taken again
          it = family_.erase(it);
          continue;
        }
        for (const auto& fd : fds) {
          const fs::path target = fs::read_symlink(fd.path(), ec);
          for (size_t i = 0; i < stores.size(); ++i) {
            auto& holders = holders_by_store[i];
            if (target == stores[i] && (holders.empty() || holders.back() != *it)) holders.push_back(*it);
          }
        }
        ++it;
      }
      const auto& db_holders = holders_by_store[0];
      if (std::find(db_holders.begin(), db_holders.end(), root_) == db_holders.end()) ++released_;
      for (size_t i = 0; i < stores.size(); ++i) {
        const std::vector<pid_t>& holders = holders_by_store[i];
        // A child being started holds the parent's descriptors until it runs
        // its program: only a second holder that stays counts.
        Seen& seen = seen_by_store[i];
        if (holders.size() < 2) {
          seen = Seen{};
          continue;
        }
        const std::pair<pid_t, pid_t> now{holders[0], holders[1]};
        seen.times = now == seen.pair ? seen.times + 1 : 1;
        seen.pair = now;
        if (seen.times == kLasting) {
          std::lock_guard l(mu_);
          faults_.push_back(stores[i].string() + " held by " + std::to_string(holders[0]) + " and " +
                            std::to_string(holders[1]));
        }
      }
      ++samples_;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // Samples in a row (20 ms apart) in which two processes hold one store.
  static constexpr int kLasting = 3;
  struct Seen {
    std::pair<pid_t, pid_t> pair;  // the two holders last seen
    int times = 0;                 // samples in a row that saw them
  };

  const pid_t root_;
  const fs::path dir_;
  std::set<pid_t> family_;
  std::set<pid_t> looked_at_;
  std::atomic<bool> stop_{false};
  std::atomic<int> samples_{0};
  std::atomic<int> released_{0};
  mutable std::mutex mu_;
  std::vector<std::string> faults_;
  std::thread thread_;
};

// A client that trickles its request across the upgrade.
enum class Slow {
  kNone,
  kHead,        // a request head without a token, one byte a second
  kUploadBody,  // an upload whose body comes one byte a second
  kStoreOrder,  // a store order with the token whose body comes one byte a second
};

// Sends the start of its request at once, then the rest one byte a second
// until the agent answers or closes, or the row ends; keeps what it got.
class SlowClient {
 public:
  SlowClient(uint16_t port, Slow kind) {
    std::string start, rest;
    switch (kind) {
      case Slow::kNone:
        return;
      case Slow::kHead:
        start = "GET /probe HTTP/1.1\r\nHost: node\r\n";
        rest = "X-Slow: " + std::string(60, 'a') + "\r\n\r\n";
        break;
      case Slow::kUploadBody: {
        const std::string part =
            "--slowform\r\nContent-Disposition: form-data; name=\"file\"; filename=\"slow.bin\"\r\n\r\n";
        rest = std::string(60, 'b') + "\r\n--slowform--\r\n";
        start = testsupport::Head("POST", "/dl/tmp/upload",
                                  {"Content-Type: multipart/form-data; boundary=slowform",
                                   "Content-Length: " + std::to_string(part.size() + rest.size())}) +
                part;
        break;
      }
      case Slow::kStoreOrder:
        // Leading blanks keep the order well-formed however long it trickles.
        rest = std::string(60, ' ') + kStoreOrder;
        start = testsupport::Head("POST", "/suspend",
                                  {std::string("Authorization: ") + kToken, "Content-Type: application/json",
                                   "Content-Length: " + std::to_string(rest.size())});
        break;
    }
    conn_ = std::make_unique<testsupport::Raw>(port);
    sender_ = std::thread([this, start, rest] {
      if (!conn_->Send(start)) return;
      for (char c : rest) {
        for (int i = 0; i < 10 && !done_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (done_ || !conn_->Send(std::string_view(&c, 1))) return;
      }
    });
    reader_ = std::thread([this] {
      while (!done_) {
        bool closed = false;
        std::string got = conn_->ReadToEnd(100, &closed);
        std::lock_guard l(mu_);
        reply_ += got;
        if (closed) closed_ = done_ = true;
      }
    });
  }
  ~SlowClient() { Finish(); }
  bool active() const { return conn_ != nullptr; }
  void Finish() {
    done_ = true;
    if (sender_.joinable()) sender_.join();
    if (reader_.joinable()) reader_.join();
  }
  // What the agent sent, and whether it closed the connection.
  std::string reply() const {
    std::lock_guard l(mu_);
    return reply_;
  }
  bool closed() const {
    std::lock_guard l(mu_);
    return closed_;
  }

 private:
  std::unique_ptr<testsupport::Raw> conn_;  // none for Slow::kNone
  std::atomic<bool> done_{false};
  mutable std::mutex mu_;
  std::string reply_;
  bool closed_ = false;
  std::thread sender_;
  std::thread reader_;
};

// Clients that keep their connection alive and send their requests back to
// back across the upgrade.
enum class KeptAlive {
  kNone,
  kStoreOrders,  // store orders with the token, never sent again
  kGets,         // GETs of an unknown path, a few milliseconds apart
};

// Four clients, each sending its next request as soon as it has its reply (a
// GET a few milliseconds after: so cheap a request would otherwise keep
// cores busy that the other rows need), on the same connection unless the reply said "Connection: close" (then on
// a new one, as a real client does). A request is never sent again: every
// one must be answered - with its expected status, or refused with 503 and
// "Connection: close" - and one that meets a closed socket (a failed send, a
// reset, an end without a whole reply) is cut.
class KeptAliveClients {
 public:
  static constexpr int kClients = 4;

  KeptAliveClients(uint16_t port, KeptAlive kind) : port_(port), kind_(kind) {
    if (kind == KeptAlive::kNone) return;
    for (int i = 0; i < kClients; ++i) threads_.emplace_back([this] { Loop(); });
  }
  ~KeptAliveClients() { Stop(); }
  bool active() const { return kind_ != KeptAlive::kNone; }
  void Stop() {
    stop_ = true;
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  int answered() const { return answered_; }
  // Once the serving agent is known: a few more requests each, then the
  // clients stop (they cost the machine as much as the agent they keep busy).
  void StopAfterMoreAnswers() {
    if (!active() || stop_) return;
    const int from = answered_;
    testsupport::WaitFor([&] { return answered_ >= from + 20 * kClients || !failures().empty(); }, kWaitMs, 20);
    Stop();
  }
  // Replies that said close: each client went on on a new connection.
  int closes() const { return closes_; }
  std::vector<std::string> failures() const {
    std::lock_guard l(mu_);
    return failures_;
  }

 private:
  void Loop() {
    const bool store = kind_ == KeptAlive::kStoreOrders;
    const std::string request =
        store ? testsupport::Head("POST", "/suspend",
                                  {std::string("Authorization: ") + kToken, "Content-Type: application/json",
                                   "Content-Length: " + std::to_string(std::strlen(kStoreOrder))}) +
                    kStoreOrder
              : testsupport::Head("GET", "/probe", {});
    const std::string expected = store ? "HTTP/1.1 200 OK" : "HTTP/1.1 404 Not Found";
    std::unique_ptr<testsupport::Raw> conn;
    bool reused = false;
    while (!stop_) {
      if (!conn) {
        conn = std::make_unique<testsupport::Raw>(port_);
        reused = false;
      }
      const std::string at = WallTime();
      bool closed = false;
      std::string reply;
      const bool sent = conn->Send(request);
      if (sent) reply = conn->ReadReply(kWaitMs, &closed);
      const std::string status = testsupport::StatusLine(reply);
      const bool says_close = testsupport::HeaderOf(reply, "Connection") == "close";
      const bool whole = !closed || says_close;
      if (!sent || reply.empty() || !whole ||
          !(status == expected || (status == "HTTP/1.1 503 Service Unavailable" && says_close))) {
        std::lock_guard l(mu_);
        failures_.push_back(std::string(sent ? "" : "send failed; ") + (reused ? "kept-alive" : "new") +
                            " connection, begun at " + at + ": \"" + reply.substr(0, 300) + "\"" +
                            (closed ? " then closed" : ""));
      } else {
        ++answered_;
      }
      if (says_close) ++closes_;
      if (!sent || closed || says_close || reply.empty()) {
        conn.reset();
      } else {
        reused = true;
      }
      if (!store) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  const uint16_t port_;
  const KeptAlive kind_;
  std::atomic<bool> stop_{false};
  std::atomic<int> answered_{0};
  std::atomic<int> closes_{0};
  mutable std::mutex mu_;
  std::vector<std::string> failures_;
  std::vector<std::thread> threads_;
};

// What the new copy meets.
enum class Copy {
  kGood,    // the same program
  kBroken,  // a program that fails at once
  kSlow,    // the same program, started a few seconds late
};

struct Row {
  const char* name;
  Copy copy = Copy::kGood;
  // Put into [reportOption] of config.toml after the start; "syntax"
  // spoils the file's syntax instead.
  std::string config_edit;
  // After the start, config.toml names for this store path key a folder
  // under a regular file: the copy asks for the stores, then cannot open
  // them, and the old process builds its agent again.
  std::string unopenable_store;
  // SIGTERM to the old process 3 s after the script's SIGHUP.
  bool stop_old = false;
  // Before the SIGHUP the LevelDB folder is put aside and a regular file
  // takes its name: the copy cannot open it once it has the stores, nor can
  // the old process's next builds, until the test puts the folder back; a
  // second SIGHUP meanwhile upgrades the rebuilt agent.
  bool blocked_rebuild = false;
  // Upgrades in a row whose copy fails after asking (with
  // unopenable_store), the later ones by SIGHUP from the test.
  int upgrades = 1;
  // A copy takes over (else the old process serves on).
  bool successor = true;
  // A client that trickles its request from just before the update order.
  Slow slow = Slow::kNone;
  // Kept-alive clients sending requests back to back from just before the
  // update order until the serving agent is known, and a little after.
  KeptAlive kept_alive = KeptAlive::kNone;
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

class UpgradeNeverLeavesTheNodeWithoutAServingAgent : public testing::TestWithParam<Row> {};

TEST_P(UpgradeNeverLeavesTheNodeWithoutAServingAgent, Row) {
  const Row& row = GetParam();
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);  // the copy becomes ours to reap
  Agent agent;
  agent.Start();
  ASSERT_TRUE(agent.AwaitServing()) << agent.Both();
  const pid_t old = agent.first();

  StoreWatch stores(old, agent.dir());
  Prober prober(agent);
  ASSERT_TRUE(testsupport::WaitFor([&] { return prober.store_count() > 3 || !prober.failures().empty(); }, kWaitMs))
      << agent.Both();
  ASSERT_TRUE(prober.failures().empty()) << "before the upgrade: " << prober.failures()[0];
  // The serving process's threads and descriptors before any upgrade.
  const Usage before = UsageOf(old);

  if (row.copy == Copy::kBroken) {
    WriteText(agent.dir() / "next", "#!/bin/sh\necho broken copy >&2\nexit 1\n");
  } else if (row.copy == Copy::kSlow) {
    fs::copy_file(NodeProgram(), agent.dir() / "node.real");
    WriteText(agent.dir() / "next", "#!/bin/sh\nsleep 4\nexec " + (agent.dir() / "node.real").string() + " \"$@\"\n");
  }
  if (row.copy != Copy::kGood) {
    fs::permissions(agent.dir() / "next", fs::perms::owner_all);
    fs::rename(agent.dir() / "next", agent.program());
  }
  if (row.config_edit == "syntax") {
    WriteText(agent.config(), ReadText(agent.config()) + "[http\n");
  } else if (!row.config_edit.empty()) {
    agent.WriteConfig(row.config_edit);
  }
  const fs::path unopenable = agent.dir() / "a-file" / "store";
  if (!row.unopenable_store.empty()) {
    WriteText(agent.dir() / "a-file", "not a folder\n");
    ASSERT_NO_FATAL_FAILURE(agent.SetPath(row.unopenable_store, unopenable));
  }
  const fs::path leveldb = agent.dir() / "leveldb";
  const fs::path leveldb_aside = agent.dir() / "leveldb.aside";
  if (row.blocked_rebuild) {
    fs::rename(leveldb, leveldb_aside);
    WriteText(leveldb, "not a folder\n");
  }
  // Probes begun from then on must all succeed.
  Clock::time_point recovered = Clock::time_point::min();

  // The update script asks for the upgrade and runs on for a while: the
  // stop row's runs longer than the stop limit.
  const int script_s = row.stop_old ? 40 : 10;
  const std::string package =
      nodeapi::UpdatePackage("kill -HUP $PPID\nsleep " + std::to_string(script_s) + "\necho script finished\n");
  Agent::Reply upload = agent.Upload(package);
  ASSERT_EQ(upload.status, 200) << upload.body;
  SlowClient slow(agent.port(), row.slow);
  KeptAliveClients kept_alive(agent.port(), row.kept_alive);
  std::atomic<bool> answered{false};
  Agent::Reply reply;
  std::thread update([&] {
    reply = agent.Update(upload.Json().value("id", ""));
    answered = true;
  });
  struct Join {
    std::thread& t;
    ~Join() {
      if (t.joinable()) t.join();
    }
  } join{update};

  ASSERT_TRUE(testsupport::WaitFor([&] { return agent.Log().find("开始进入升级handle") != std::string::npos; },
                                   kWaitMs, 20))
      << agent.Both();
  const auto sighup = Clock::now();

  if (row.blocked_rebuild) {
    // The copy failed opening LevelDB once it had the stores, and so does
    // each build the old process tries again, once a second, on the socket
    // where the connections wait: none binds the address anew.
    constexpr const char kBindAgain[] = "Address already in use";
    ASSERT_TRUE(testsupport::WaitFor(
        [&] { return Occurrences(agent.Err(), leveldb.string()) + Occurrences(agent.Err(), kBindAgain) >= 4; },
        kWaitMs, 20))
        << agent.Both();
    EXPECT_EQ(agent.Err().find(kBindAgain), std::string::npos) << agent.Both();
    size_t last = 0;
    EXPECT_EQ(Builds(agent.Log(), &last), 1) << agent.Both();
    // A SIGHUP while no build runs waits for the next one.
    ASSERT_EQ(::kill(old, SIGHUP), 0);
    // The folder is back: the next attempt builds the agent, which serves,
    // then takes the SIGHUP, and its copy takes over.
    fs::remove(leveldb);
    fs::rename(leveldb_aside, leveldb);
    ASSERT_TRUE(testsupport::WaitFor([&] { return Builds(agent.Log(), &last) == 2; }, kWaitMs, 20)) << agent.Both();
    recovered = Clock::now();
  }

  pid_t serving = old;
  if (row.stop_old) {
    std::this_thread::sleep_until(sighup + std::chrono::seconds(3));
    ASSERT_EQ(::kill(old, SIGTERM), 0);
    bool ended = false;
    auto code = agent.AwaitExit(old, kStopLimit, &ended);
    EXPECT_TRUE(ended) << "the old process did not end within the stop limit\n" << agent.Both();
    if (!ended) {
      ::kill(old, SIGKILL);
      agent.AwaitExit(old, std::chrono::milliseconds(kWaitMs), &ended);
    } else {
      EXPECT_EQ(code, 0) << agent.Both();
    }
    // The copy was started before the stop: it becomes the node's agent.
    ASSERT_TRUE(testsupport::WaitFor([&] { return agent.Named() != old && Alive(agent.Named()); }, kWaitMs, 20))
        << agent.Both();
    serving = agent.Named();
    agent.Track(serving);
  } else if (row.successor) {
    ASSERT_TRUE(testsupport::WaitFor([&] { return agent.Named() != old && agent.Named() > 0; }, kWaitMs, 20))
        << agent.Both();
    serving = agent.Named();
    agent.Track(serving);
    kept_alive.StopAfterMoreAnswers();
    // The old process answers the update it holds, then ends.
    update.join();
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_NE(reply.Json().value("output", "").find("script finished"), std::string::npos) << reply.body;
    bool ended = false;
    EXPECT_EQ(agent.AwaitExit(old, std::chrono::milliseconds(kWaitMs), &ended), 0) << agent.Both();
    EXPECT_TRUE(ended);
    EXPECT_NE(agent.Log().find("升级完成"), std::string::npos);
    // A hand-over is no error: no error line of the old process's shutdown
    // goes to the centre with the heartbeat.
    std::istringstream lines(agent.Log());
    for (std::string line; std::getline(lines, line);) {
      EXPECT_FALSE(line.find("\"Level\":\"ERROR\"") != std::string::npos &&
                   line.find("等待配置文件加载错误") != std::string::npos)
          << line;
    }
  } else {
    ASSERT_TRUE(testsupport::WaitFor([&] { return agent.Log().find("升级可能失败") != std::string::npos; }, kWaitMs,
                                     20))
        << agent.Both();
    if (row.unopenable_store.empty()) {
      // Failed before it asked for the stores: the first build serves on,
      // its stores never given up.
      size_t last = 0;
      EXPECT_EQ(Builds(agent.Log(), &last), 1) << agent.Both();
      EXPECT_EQ(stores.released(), 0) << agent.Both();
    } else {
      // The copy was given the stores (it waits for them before it opens
      // any), and failed opening its own: the old process built its agent
      // again, after the failure, and holds the stores again.
      EXPECT_NE(agent.Err().find(unopenable.string()), std::string::npos) << agent.Both();
      size_t last = 0;
      EXPECT_TRUE(testsupport::WaitFor([&] { return Builds(agent.Log(), &last) == 2; }, kWaitMs, 20)) << agent.Both();
      EXPECT_GT(last, agent.Log().find("升级可能失败")) << agent.Both();
      for (const auto& store : Stores(agent.dir())) EXPECT_TRUE(Holds(old, store)) << store << "\n" << agent.Both();
    }
    // The old process serves on, and still answers the update it held.
    update.join();
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_NE(reply.Json().value("output", "").find("script finished"), std::string::npos) << reply.body;
    EXPECT_TRUE(Alive(old)) << agent.Both();
    EXPECT_EQ(agent.Named(), old);
    EXPECT_EQ(agent.Log().find("升级完成"), std::string::npos);

    if (row.upgrades > 1) {
      // A given-up build is freed once it has answered its last request
      // (the first one's: the update): its HTTP server's access log is then
      // held by the serving build's alone, and once the last build has
      // started its services the process's threads and descriptors are
      // where they were before the upgrades.
      for (int i = 2; i <= row.upgrades; ++i) {
        ASSERT_EQ(::kill(old, SIGHUP), 0);
        size_t last = 0;
        ASSERT_TRUE(testsupport::WaitFor([&] { return Builds(agent.Log(), &last) == i + 1; }, kWaitMs, 20))
            << "upgrade " << i << "\n"
            << agent.Both();
        EXPECT_EQ(Occurrences(agent.Log(), "升级可能失败"), static_cast<size_t>(i));
      }
      kept_alive.StopAfterMoreAnswers();
      // Allowance for threads and connections that come and go.
      constexpr int kSlack = 6;
      const fs::path access_log = agent.dir() / "log" / "access.log";
      Usage now;
      EXPECT_TRUE(testsupport::WaitFor(
          [&] {
            now = UsageOf(old);
            return HeldTimes(old, access_log) == 1 && now.threads <= before.threads + kSlack &&
                   now.fds <= before.fds + kSlack;
          },
          kWaitMs, 50))
          << "before the upgrades: " << before.threads << " threads, " << before.fds << " descriptors; after "
          << row.upgrades << ": " << now.threads << " threads, " << now.fds << " descriptors, access.log held "
          << HeldTimes(old, access_log) << " times";
    }
    kept_alive.StopAfterMoreAnswers();
  }

  // The serving agent goes on answering, store orders included.
  const int after = prober.store_count();
  EXPECT_TRUE(testsupport::WaitFor([&] { return prober.store_count() > after + 5; }, kWaitMs)) << agent.Both();
  prober.Stop();
  stores.Stop();
  std::cout << "probes: " << prober.count() << ", the slowest answered in " << prober.slowest_ms() << " ms"
            << std::endl;
  if (kept_alive.active()) {
    // Every request of the kept-alive clients was answered across each
    // hand-over; those served once the old process had given its socket up
    // told their clients to go on on a new connection.
    kept_alive.Stop();
    const auto cut = kept_alive.failures();
    std::cout << "kept-alive requests: " << kept_alive.answered() << " answered (" << kept_alive.closes()
              << " replies said close), " << cut.size() << " not answered" << std::endl;
    EXPECT_TRUE(cut.empty()) << cut.size() << " of " << cut.size() + kept_alive.answered()
                             << " kept-alive requests not answered, first: " << cut[0] << "\n"
                             << agent.Both();
    EXPECT_GT(kept_alive.answered(), KeptAliveClients::kClients);
    EXPECT_GT(kept_alive.closes(), 0);
  }
  if (slow.active()) {
    // The slow client held nothing up: the hand-over closed its connection
    // or refused its request with a reply it may retry, or served it; it
    // never met a store error or a client-error status.
    EXPECT_TRUE(testsupport::WaitFor([&] { return slow.closed(); }, kWaitMs)) << slow.reply();
    slow.Finish();
    const std::string got = slow.reply();
    const std::string status = testsupport::StatusLine(got);
    if (row.slow == Slow::kHead) {
      EXPECT_TRUE(got.empty() || status == "HTTP/1.1 503 Service Unavailable") << got;
    } else {
      EXPECT_TRUE(status == "HTTP/1.1 200 OK" || status == "HTTP/1.1 503 Service Unavailable") << got;
    }
    if (status == "HTTP/1.1 503 Service Unavailable") {
      EXPECT_NE(got.find("\"reason\":\"SERVICE_UNAVAILABLE\""), std::string::npos) << got;
    }
  }
  // While the old process could not build its agent, new connections waited
  // in the kernel: only probes begun once it serves again count there.
  const auto failures = prober.FailuresSince(recovered);
  EXPECT_TRUE(failures.empty()) << failures.size() << " probes failed, first: " << failures[0] << "\n"
                                << agent.Both();
  const auto faults = stores.faults();
  EXPECT_TRUE(faults.empty()) << faults[0];
  EXPECT_GT(stores.samples(), 10);
  EXPECT_TRUE(Alive(serving));

  ASSERT_EQ(::kill(serving, SIGTERM), 0);
  bool ended = false;
  EXPECT_EQ(agent.AwaitExit(serving, std::chrono::milliseconds(kWaitMs), &ended), 0) << agent.Both();
  EXPECT_TRUE(ended);
  // No process tripped the sanitizers of the test build.
  const std::string err = agent.Err();
  EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
  EXPECT_EQ(err.find("runtime error:"), std::string::npos) << err;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, UpgradeNeverLeavesTheNodeWithoutAServingAgent,
    testing::Values(Row{.name = "ScriptSighupAndTheCopySucceeds"},
                    Row{.name = "TheCopysProgramIsBroken", .copy = Copy::kBroken, .successor = false},
                    Row{.name = "ConfigHasASyntaxError", .config_edit = "syntax", .successor = false},
                    Row{.name = "ConfigHasARefusedValue", .config_edit = "uploadHttpUrl = \"not a url\"\n",
                        .successor = false},
                    Row{.name = "TheCopyCannotOpenLevelDB", .unopenable_store = "levelDBPath", .successor = false},
                    Row{.name = "TheCopyCannotOpenConfigDB", .unopenable_store = "savePath", .successor = false},
                    Row{.name = "TheCopyCannotOpenTheDatabase", .unopenable_store = "dbPath", .successor = false},
                    Row{.name = "TheOldProcessCannotBuildItsAgentUntilTheStoreIsBack", .blocked_rebuild = true},
                    Row{.name = "TenUpgradesWhoseCopyFailsLeaveNothingBehind", .unopenable_store = "levelDBPath",
                        .upgrades = 10, .successor = false},
                    Row{.name = "ACopySlowToStart", .copy = Copy::kSlow},
                    Row{.name = "StopTheOldProcessDuringTheHandOver", .stop_old = true},
                    // Slow clients across the hand-over.
                    Row{.name = "AClientTricklesARequestHead", .slow = Slow::kHead},
                    Row{.name = "AClientTricklesAnUploadBody", .slow = Slow::kUploadBody},
                    Row{.name = "AClientTricklesAStoreOrdersBody", .slow = Slow::kStoreOrder},
                    // Kept-alive clients across the hand-over.
                    Row{.name = "FourKeptAliveClientsSendStoreOrdersBackToBack",
                        .kept_alive = KeptAlive::kStoreOrders},
                    Row{.name = "KeptAliveGetsAcrossFailedUpgrades", .unopenable_store = "levelDBPath",
                        .upgrades = 3, .successor = false, .kept_alive = KeptAlive::kGets}),
    [](const testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

// When the old process cannot build its agent again after a failed copy, it
// does not live on answering nothing: a stop signal ends it at once, and
// without one it ends with a failure status once it has tried for the
// rebuild limit, so that its supervisor starts it afresh.
struct EndRow {
  const char* name;
  bool stop = false;  // SIGTERM while it tries
  int status = 0;     // the exit status
};

void PrintTo(const EndRow& row, std::ostream* os) { *os << row.name; }

class AnAgentThatCannotBeBuiltAgainEnds : public testing::TestWithParam<EndRow> {};

TEST_P(AnAgentThatCannotBeBuiltAgainEnds, Row) {
  const EndRow& row = GetParam();
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  Agent agent;
  agent.Start();
  ASSERT_TRUE(agent.AwaitServing()) << agent.Both();
  const pid_t old = agent.first();
  const fs::path leveldb = agent.dir() / "leveldb";
  fs::rename(leveldb, agent.dir() / "leveldb.aside");
  WriteText(leveldb, "not a folder\n");
  ASSERT_EQ(::kill(old, SIGHUP), 0);
  // The copy and the old process's first attempts fail (on the store; none
  // may fail binding the address anew).
  constexpr const char kBindAgain[] = "Address already in use";
  ASSERT_TRUE(testsupport::WaitFor(
      [&] { return Occurrences(agent.Err(), leveldb.string()) + Occurrences(agent.Err(), kBindAgain) >= 3; },
      kWaitMs, 20))
      << agent.Both();
  if (row.stop) {
    ASSERT_EQ(::kill(old, SIGTERM), 0);
  }
  // Within the stop limit, or the rebuild limit (60 s from the first attempt)
  // with room for a loaded machine.
  bool ended = false;
  const auto limit = row.stop ? std::chrono::milliseconds(kStopLimit)
                              : std::chrono::seconds(60) + std::chrono::milliseconds(kWaitMs);
  const auto code = agent.AwaitExit(old, limit, &ended);
  ASSERT_TRUE(ended) << agent.Both();
  EXPECT_EQ(code, row.status) << agent.Both();
  EXPECT_EQ(agent.Err().find(kBindAgain), std::string::npos) << agent.Both();
  const std::string err = agent.Err();
  EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
  EXPECT_EQ(err.find("runtime error:"), std::string::npos) << err;
}

INSTANTIATE_TEST_SUITE_P(Rows, AnAgentThatCannotBeBuiltAgainEnds,
                         testing::Values(EndRow{.name = "AtAStopSignal", .stop = true},
                                         EndRow{.name = "WithAFailureStatusAfterTheRebuildLimit", .status = 2}),
                         [](const testing::TestParamInfo<EndRow>& info) { return std::string(info.param.name); });

}  // namespace
