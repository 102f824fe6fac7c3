#pragma once
// The supervisor tree that keeps every long-running component of the agent
// alive.
//
// A Supervisor runs each added Service on a task of its own. When a service
// ends it is forgotten (it returned ErrNoRestart or a context error), the
// whole supervisor stops (ErrTerminateTree), or it is restarted: at once while
// the decaying failure count stays at or below FailureThreshold, otherwise
// after a back-off with jitter. A service that throws is handled like one that
// failed (an EventServicePanic instead of an EventServiceTerminate). A
// Supervisor is itself a Service, so supervisors nest; a child takes over its
// parent's EventHook when it is added.
//
// Time comes from the clock of the context given to Serve, so tests drive
// back-offs and stop time-outs with an xsync::FakeClock.
//
// Ownership: supervisors are made by New and held by shared_ptr; a running
// service task keeps its supervisor alive until the task ends.
//
// Thread safety: every public member may be called from any thread, except
// that an EventHook must not call Add, Remove, RemoveAndWait or Services of
// the supervisor that called it (they wait for the supervisor's loop).

#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "pkg/velmarch/events.h"
#include "pkg/velmarch/service.h"
#include "pkg/xerrors/error.h"
#include "pkg/xsync/chan.h"
#include "pkg/xsync/clock.h"
#include "pkg/xsync/context.h"
#include "pkg/xsync/waitable.h"

namespace velmarch {

// A text form; a service that has one is named by it in events.
class Stringer {
 public:
  virtual ~Stringer() = default;
  virtual std::string String() const = 0;
};

// A service that remembers the last result of its Serve.
class ServiceWithError : public Service, public Stringer {
 public:
  virtual xerrors::Error Err() const = 0;
};

// Components that embed a supervisor expose it, so a parent can hand its
// event hook down the tree.
class HasSupervisor {
 public:
  virtual ~HasSupervisor() = default;
  virtual std::shared_ptr<Supervisor> GetSupervisor() = 0;
};

// Stretches a back-off.
class Jitter {
 public:
  virtual ~Jitter() = default;
  virtual xsync::Duration Apply(xsync::Duration d) = 0;
};

// d + d*r/2 with r uniform in [0, 1): a back-off lies between d and 1.5 d.
class DefaultJitter final : public Jitter {
 public:
  xsync::Duration Apply(xsync::Duration d) override;

 private:
  std::mutex mu_;
  std::optional<std::mt19937_64> rand_;  // seeded on first use
};

using EventHook = std::function<void(const Event&)>;
// Turns a caught exception (a "panic" of a service) into text.
using SprintFunc = std::function<std::string(const std::exception_ptr&)>;

// The settings of one supervisor. A field left at exactly zero takes its
// default; a negative decay or threshold is kept as given.
struct Spec {
  EventHook eventHook;            // default: one line on the standard log
  SprintFunc sprint;              // default: what() of the exception
  double failureDecay = 0;        // seconds; half-life of the failure count; 30
  double failureThreshold = 0;    // back off above this count; 5
  xsync::Duration failureBackoff{0};  // base back-off; 15 s
  std::shared_ptr<Jitter> backoffJitter;  // default: a new DefaultJitter
  xsync::Duration timeout{0};     // how long a stop waits for a service; 10 s
  bool passThroughPanics = false;  // let a service's exception end the process
  bool dontPropagateTermination = false;
};

// A back-off never lasts less than this, whatever FailureBackoff says: a
// service that fails at once would otherwise be restarted in a tight loop by
// a supervisor configured with a sub-millisecond back-off.
inline constexpr xsync::Duration kMinimumBackoff = std::chrono::seconds(1);

// The supervisor's id in the upper 32 bits, the service's in the lower 32.
// The zero token means that nothing was added.
struct ServiceToken {
  uint64_t id = 0;
  uint32_t supervisor() const { return static_cast<uint32_t>(id >> 32); }
  uint32_t service() const { return static_cast<uint32_t>(id); }
  bool operator==(const ServiceToken&) const = default;
};

struct UnstoppedService {
  std::vector<const Supervisor*> supervisorPath;
  std::shared_ptr<Service> service;
  std::string name;
  ServiceToken serviceToken;
};
using UnstoppedServiceReport = std::vector<UnstoppedService>;

// The package's errors. A returned error counts as one of them when it is it
// or has it among its causes.
const xerrors::Error& ErrNoRestart();      // "service should not be restarted"
const xerrors::Error& ErrTerminateTree();  // "tree should be terminated"
const xerrors::Error& ErrNotRunning();     // "supervisor not running"
const xerrors::Error& ErrNotStarted();     // "supervisor not started yet"
const xerrors::Error& ErrForeignToken();   // "wrong supervisor for this service token, no service removed"
const xerrors::Error& ErrStopWaitTimeout();  // "waiting for service to stop has timed out"
bool IsErr(const xerrors::Error& err, const xerrors::Error& target);

// A function of the run context as a service, named
// "Service@0x... created by <creator>" in events.
std::shared_ptr<ServiceWithError> AsService(std::function<xerrors::Error(const xsync::Context&)> serve,
                                            std::string creator);

// The name a supervisor gives a service in its events.
std::string ServiceName(const Service& service);

class Supervisor final : public Service,
                         public HasSupervisor,
                         public Stringer,
                         public std::enable_shared_from_this<Supervisor> {
 public:
  static std::shared_ptr<Supervisor> New(std::string name, Spec spec);
  static std::shared_ptr<Supervisor> NewSimple(std::string name) { return New(std::move(name), Spec{}); }
  ~Supervisor() override;

  // Adds a service. Before the first Serve it is queued and started by Serve;
  // while serving (also while backing off) it starts at once. The zero token
  // when a stopped supervisor refuses it.
  ServiceToken Add(std::shared_ptr<Service> service);

  // Runs until `ctx` ends (returns its error) or a service asks to terminate
  // the tree. Throws std::logic_error when this supervisor is already serving.
  xerrors::Error Serve(const xsync::Context& ctx) override;
  // Serve on a task of its own; returns once the loop runs. The channel gets
  // Serve's result.
  std::shared_ptr<xsync::Chan<xerrors::Error>> ServeBackground(const xsync::Context& ctx);

  xerrors::Error Remove(ServiceToken token);
  // Removes and waits until the service has stopped, at most `limit` (zero or
  // less: no limit) on the run's clock.
  xerrors::Error RemoveAndWait(ServiceToken token, xsync::Duration limit);
  std::vector<std::shared_ptr<Service>> Services();
  // Waits until the current (or, before the first, the next) run has stopped;
  // the services that did not stop within Timeout.
  std::pair<UnstoppedServiceReport, xerrors::Error> GetUnstoppedServiceReport();

  std::string String() const override { return name_; }
  std::shared_ptr<Supervisor> GetSupervisor() override { return shared_from_this(); }
  const std::string& name() const { return name_; }
  uint32_t id() const { return id_; }
  const Spec& spec() const { return spec_; }

 private:
  struct Held {
    std::shared_ptr<Service> service;
    std::string name;
  };
  struct Msg;
  // The blocking cancel of a running service, in two halves: cancelling its
  // context never blocks and is done by the loop itself; waiting for its task
  // to finish (`done`) happens on a task of its own.
  struct Cancellation {
    xsync::CancelFunc cancel;
    std::shared_ptr<xsync::Event> done;
  };
  struct Run {
    xsync::Context ctx;
    xsync::CancelFunc cancel;
    uint64_t gen = 0;
  };
  enum class State : uint8_t { kNotRunning = 0, kNormal = 1, kPaused = 2, kTerminated = 3 };

  Supervisor(std::string name, Spec spec, uint32_t id);

  // The hand-over to the loop of the current run.
  xerrors::Error SendControl(Msg msg);
  std::optional<Run> CurrentRun();

  // Loop-side handlers (loop task only).
  void HandleMsg(const Run& run, Msg& msg, bool* stop, xerrors::Error* result);
  void StartQueued(const Run& run);
  void RunService(const Run& run, uint32_t id);
  void HandleFailedService(const Run& run, uint32_t id, xerrors::Error err, std::string panic_msg,
                           std::string stack, bool panicked);
  void RemoveService(const Run& run, uint32_t id, std::shared_ptr<xsync::Event> notification);
  void StopSupervisor(const Run& run);

  void Emit(const Event& ev);
  void SetEventHook(EventHook hook);
  State state();
  void SetState(State s);

  const std::string name_;
  Spec spec_;
  const uint32_t id_;

  std::mutex hook_mu_;  // guards spec_.eventHook, which a parent may replace

  // Owned by the loop while a run is active; by Add under m_ before the first.
  std::map<uint32_t, Held> services_;
  std::map<uint32_t, Cancellation> cancellations_;
  std::map<uint32_t, Held> services_shutting_down_;
  std::optional<xsync::TimePoint> last_fail_;
  double failures_ = 0;
  std::deque<uint32_t> restart_queue_;
  uint32_t service_counter_ = 0;
  xsync::Timer resume_timer_;
  uint64_t resume_seq_ = 0;

  std::shared_ptr<xsync::Chan<Msg>> control_;
  std::shared_ptr<xsync::Chan<uint32_t>> notify_service_done_;
  std::shared_ptr<xsync::Chan<uint64_t>> resume_;

  std::mutex ctx_mu_;
  std::condition_variable run_started_;
  std::optional<Run> run_;
  uint64_t gen_ = 0;

  std::mutex m_;  // guards state_, report_ and liveness_
  State state_ = State::kNotRunning;
  UnstoppedServiceReport report_;
  std::shared_ptr<xsync::Event> liveness_;
};

}  // namespace velmarch
