#pragma once
// The connection side of the HTTP server: accepting, waiting for request
// heads, and handing complete requests to a bounded pool of workers, so that
// slow or idle clients never hold a worker.
//
// One thread (Run) owns the listening socket and every connection that has
// no complete request head yet: it accepts, reads what arrives without
// blocking and enforces the deadlines (the whole head within `head_timeout`
// of the connection's start, the first byte of a keep-alive connection's next
// request within `idle_timeout`). A connection whose head is complete goes to
// a bounded queue; `workers` threads take connections from it and serve one
// request each, then hand a kept-alive connection back to the waiting set.
// Whether a connection stays open after a reply is decided once the request
// has been answered, just before the reply's head is written
// (Connection::Closing), and the reply says it: a connection is closed after
// a reply exactly when that reply said "Connection: close", and every reply
// written once Stop or StopAccepting has begun says it. A
// request that finds the queue full, or waits in it longer than
// `queue_timeout`, is answered with `busy_reply` and closed. When the open
// connections reach `max_connections` (lowered to leave 256 descriptors of
// the process's limit to the rest of the agent) or the process runs out of
// descriptors, the connection that has waited longest for its head is closed
// to make room: held connections cannot keep new clients out.
//
// Within a request, every read of the body and every write of the reply has
// its own time-out (`read_timeout`, `write_timeout`). Once Stop is called,
// reads and writes that would wait are cut after `stop_grace`, so a client
// that trickles a body cannot hold the stop; handlers already running
// finish. A request whose body read was cut so is refused as the server's
// doing (Connection::cut), not as the client's.
//
// StopAccepting gives the listening socket up while serving on (a graceful
// hand-over steers new connections to another member of the socket's
// port-sharing group first, and closes what the requests use once they are
// answered): the connections its queue holds are taken and it is closed
// (out of descriptors, with no waiting connection to close for room, taking
// them is tried again each sweep for a second, then the socket is closed
// with them). From then on the server waits for no client: a request head or
// body still arriving `give_up_grace` after the socket is closed is cut (a
// head refused with `busy_reply`, a body as above). A kept-alive connection
// whose last reply promised to stay open may have its client's next request
// on the way: one waiting for it when the socket is closed has the same
// grace, one that comes back from a worker later has `give_up_grace` from
// its return; a next request that arrives within it is served (its reply
// says close) or, once AwaitHeld has returned or the server stops, refused
// with `busy_reply`; without one the connection is closed at the end of the
// grace. A Stop after the give-up leaves these connections their grace
// (bounded so), then ends. What the server holds until it is answered is
// counted by Busy; AwaitHeld waits for it, within a deadline, and then
// refuses what has not reached a worker, so no request starts after the
// caller has closed what the requests use.
//
// Thread safety: Run on one thread; Stop, StopAccepting, Busy and AwaitHeld
// from any thread, any number of times. The serve callback runs concurrently
// on the worker threads.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <httplib.h>

namespace httpsrv {

using SteadyTime = std::chrono::steady_clock::time_point;
using Millis = std::chrono::milliseconds;

struct FrontDoorOptions {
  int listener = -1;  // owned from construction on
  size_t workers = 64;
  // Each worker's stack, set explicitly: the default follows the stack limit
  // of whoever started the process.
  size_t worker_stack_bytes = size_t{2} << 20;
  size_t max_queued = 1024;
  size_t max_connections = 4096;
  size_t max_head_bytes = 16 * 1024;
  Millis head_timeout{10000};
  Millis idle_timeout{5000};
  Millis read_timeout{10000};
  Millis write_timeout{10000};
  Millis queue_timeout{10000};
  Millis stop_grace{500};
  // After StopAccepting, how long a request head or body still arriving is
  // waited for.
  Millis give_up_grace{250};
  // The whole reply (status line, headers, body) to a request that cannot be
  // served for want of a worker.
  std::string busy_reply;
  // Tests: called each time a connection is handed on (queued, taken by a
  // worker, returned by it, waiting again), outside the server's lock.
  std::function<void()> on_hand_on;
};

class FrontDoor;

// One client connection as cpp-httplib's request parser reads it: a socket
// with the bytes already received in front, and deadlines on every wait.
class Connection final : public httplib::Stream {
 public:
  // Counts itself among `door`'s open connections while it exists.
  Connection(int fd, FrontDoor& door);
  ~Connection() override;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool is_readable() const override;
  bool is_writable() const override;
  ssize_t read(char* ptr, size_t size) override;
  ssize_t write(const char* ptr, size_t size) override;
  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  socket_t socket() const override { return fd_; }

  // Waiting-side state, used by the thread that holds the connection.
  int fd() const { return fd_; }
  // Reads what is there without blocking. False on end of stream or error
  // (what was read before stays).
  bool Fill();
  // Whether the bytes received hold a whole request head.
  bool HeadComplete() const;
  bool HeadStarted() const { return pos_ < buffer_.size(); }
  size_t Buffered() const { return buffer_.size() - pos_; }
  // The bytes received and not read yet.
  std::string_view Pending() const { return std::string_view(buffer_).substr(pos_); }
  // Best effort, without blocking: for refusals before closing.
  void WriteNow(const std::string& text);

  // Serving side, on the worker that serves the connection.
  // A read that would have waited was cut because the server stops or has
  // given its listening socket up, not because of the client.
  bool cut() const { return cut_; }
  // Whether the connection is to close after the reply about to be written,
  // which must then say so: the server stops or gives its socket up. Asked
  // once the request has been answered, just before the reply's head is
  // written, so that no reply written after either began promises to keep
  // the connection open.
  bool Closing() const;
  // The request being served has been answered (its reply's head is about to
  // be written): it uses nothing of the server's any more and is no longer
  // held (Busy), while its reply is written.
  void Answered();

  SteadyTime deadline;  // of the head being waited for
  bool idle = false;    // waiting for the first byte of a next request
  uint64_t parked = 0;  // sequence number of its latest stay in the waiting set

 private:
  friend class FrontDoor;

  bool Wait(short events, Millis timeout) const;

  int fd_;
  FrontDoor& door_;
  std::string buffer_;
  size_t pos_ = 0;
  mutable bool cut_ = false;
  bool answered_ = false;  // guarded by the door's mu_
};

// Serves the one request whose head `conn` holds; true to keep the connection
// for another request.
using ServeOne = std::function<bool(Connection& conn, bool closing)>;

class FrontDoor {
 public:
  FrontDoor(FrontDoorOptions options, ServeOne serve);
  ~FrontDoor();
  FrontDoor(const FrontDoor&) = delete;
  FrontDoor& operator=(const FrontDoor&) = delete;

  // Serves until Stop; then closes every waiting connection (after the
  // socket was given up, once its grace has ended), lets the workers finish
  // the queued and running requests and returns. False when the listening
  // socket failed.
  bool Run();
  // Stops accepting and ends Run. Also before Run: Run then returns at once.
  void Stop();
  // Takes what the listening socket's queue holds (connections that arrive
  // for a short grace after the call among them), closes the socket and
  // serves on the connections it has, waiting for no client (see above).
  // Returns once the socket is closed.
  void StopAccepting();
  // The connections that hold a request, or may bring one: waiting for a
  // head, queued, in a worker's hands until the request's handler has
  // returned, or on their way back from a worker.
  size_t Busy() const;
  // After StopAccepting: waits until Busy is at most `exempt()` (requests
  // the caller does not wait for, read anew as it changes), or until
  // `deadline`. From then on a request that has not reached a worker is
  // refused with `busy_reply`.
  void AwaitHeld(SteadyTime deadline, const std::function<size_t()>& exempt);
  int listener() const { return options_.listener; }

 private:
  class StackThread;  // a worker, on a stack of its own size
  struct Queued {
    std::unique_ptr<Connection> conn;
    SteadyTime since;
  };

  friend class Connection;

  void Worker();
  void Enqueue(std::unique_ptr<Connection> conn);
  void Park(std::unique_ptr<Connection> conn);
  std::unique_ptr<Connection> Unpark(int fd);
  void Drop(std::unique_ptr<Connection> conn);
  void Close(int fd);
  void Refuse(std::unique_ptr<Connection> conn);
  void HandedOn();
  size_t HeldLocked() const;
  SteadyTime ReadCut() const;
  // On the Run thread: the socket is given up, heads still arriving are cut.
  bool HeadsCut() const { return head_cut_ != SteadyTime::max(); }
  // On the Run thread, once stopping: heads are cut and connections still
  // have their grace to bring a next request (or are on their way back).
  bool Lingering() const;
  bool Accept(SteadyTime now);
  bool EvictOldest();  // false when no connection waits
  void Sweep(SteadyTime now);
  void TakeReturned(SteadyTime now);
  void Readable(int fd, SteadyTime now);
  void Wake();
  void GiveUpListener(SteadyTime now);

  FrontDoorOptions options_;
  ServeOne serve_;
  int epoll_ = -1;
  int wake_ = -1;  // eventfd: a connection came back, or Stop
  // Made readable by Stop, and once the listening socket is given up, and
  // never reset: workers' reads and writes watch them.
  int stop_fd_ = -1;
  int give_up_fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<size_t> open_{0};  // connections anywhere in the server
  // StopAccepting was called; the listening socket is gone once
  // `listener_closed_` (guarded by mu_) is true.
  std::atomic<bool> giving_up_{false};
  bool listener_closed_ = false;
  // When reads that would wait are cut (steady clock, nanoseconds), once the
  // listening socket is given up.
  std::atomic<int64_t> read_cut_ns_{INT64_MAX};
  // Owned by the Run thread: when the socket stops taking connections, and
  // when heads still arriving are cut, once it is given up.
  SteadyTime give_up_at_{};
  SteadyTime head_cut_ = SteadyTime::max();  // max: not given up

  // Owned by the Run thread.
  std::vector<std::unique_ptr<Connection>> parked_;  // indexed by descriptor
  bool accepting_ = true;
  SteadyTime accept_again_{};
  bool short_of_descriptors_ = false;  // accepting paused for want of them
  // (descriptor, stay) oldest first; entries of connections gone since are
  // skipped when met.
  std::deque<std::pair<int, uint64_t>> park_order_;
  uint64_t park_seq_ = 0;

  // Every count of Busy changes under mu_, a connection's passing from one
  // stage to the next in one step, so Busy never misses it.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable given_up_;  // listener_closed_ became true
  std::condition_variable held_;      // Busy went down
  size_t parked_count_ = 0;  // guarded by mu_: in parked_, or being taken there
  size_t serving_ = 0;       // guarded by mu_: in a worker's hands, not answered
  std::deque<Queued> queue_;                           // guarded by mu_
  std::vector<std::unique_ptr<Connection>> returned_;  // guarded by mu_
  bool draining_ = false;                              // guarded by mu_
  bool sealed_ = false;  // guarded by mu_: AwaitHeld has returned
  std::vector<std::unique_ptr<StackThread>> workers_;
};

}  // namespace httpsrv
