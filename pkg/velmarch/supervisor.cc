/*
 * Runs services on threads of their own and restarts those that fail, pausing restarts when
 * failures come too fast. Serve is the single loop that owns the service tables while a run is
 * active. Public calls and finished service threads reach it as messages on control_, each stamped
 * with the number of its run. Before the first Serve, Add writes to the tables directly under m_.
 * When a run ends, StopSupervisor cancels the services, waits a limited time and records those
 * still running; the services stay held, so a later Serve starts them again.
 */
#include "pkg/velmarch/supervisor.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <ctime>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "pkg/stdlog/stdlog.h"

namespace velmarch {

namespace {

// A half-life in seconds: the failure count halves for every 30 seconds between two failures.
constexpr double kDefaultFailureDecay = 30;
// The count must exceed this, so quick failures count 1, 2, 3, 4, 5 and the sixth, just under 6,
// starts the pause.
constexpr double kDefaultFailureThreshold = 5;
constexpr xsync::Duration kDefaultFailureBackoff = std::chrono::seconds(15);
constexpr xsync::Duration kDefaultTimeout = std::chrono::seconds(10);
constexpr size_t kMaxStack = 65535;
// Room for reports from service tasks; a full queue only makes them wait.
constexpr size_t kControlCapacity = 1024;

std::mutex g_id_mu;
// Starts at 1 because Serve rejects a supervisor whose id is 0.
uint32_t g_next_id = 1;

uint32_t NextSupervisorID() {
  std::lock_guard l(g_id_mu);
  return g_next_id++;
}

// Rethrows the exception to learn its type, so ep must not be null. Types without a handler of
// their own give a fixed text.
std::string DefaultSprint(const std::exception_ptr& ep) {
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s ? s : "";
  } catch (const xerrors::Error& e) {
    return e.ToString();
  } catch (...) {
    return "unknown exception";
  }
}

// The stack of the calling task (the catching service task), cut to kMaxStack.
std::string CaptureStack() {
  void* frames[128];
  int n = ::backtrace(frames, 128);
  char** symbols = ::backtrace_symbols(frames, n);
  std::string out;
  if (symbols) {
    for (int i = 0; i < n && out.size() < kMaxStack; ++i) {
      out += symbols[i];
      out += '\n';
    }
    // The array and its strings are one malloc block, so this single free releases them all.
    std::free(symbols);
  }
  if (out.size() > kMaxStack) out.resize(kMaxStack);
  return out;
}

// Falls back to the raw name when demangling fails. The demangled buffer comes from malloc and is
// freed here after copying.
std::string Demangle(const char* name) {
  int status = 0;
  char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string out = (status == 0 && d) ? d : name;
  std::free(d);
  return out;
}

// Wraps a plain function as a service and remembers its last result. mu_ guards err_ because Err
// may be called from another thread while Serve runs.
class FuncService final : public ServiceWithError {
 public:
  FuncService(std::function<xerrors::Error(const xsync::Context&)> serve, std::string creator)
      : serve_(std::move(serve)), creator_(std::move(creator)) {}

  xerrors::Error Serve(const xsync::Context& ctx) override {
    {
      std::lock_guard l(mu_);
      err_ = xerrors::Error();
    }
    // Runs without the lock, so Err does not block for the whole life of the service. Until it
    // returns, Err gives no error, as the result of the previous run was cleared above.
    xerrors::Error result = serve_(ctx);
    std::lock_guard l(mu_);
    err_ = result;
    return result;
  }
  xerrors::Error Err() const override {
    std::lock_guard l(mu_);
    return err_;
  }
  std::string String() const override {
    return fmt::format("Service@{} created by {}", fmt::ptr(this), creator_);
  }

 private:
  std::function<xerrors::Error(const xsync::Context&)> serve_;
  std::string creator_;
  mutable std::mutex mu_;
  xerrors::Error err_;
};

}  // namespace

// The error is built on first use and lives until the program ends, so the reference stays valid.
// A service that returns it is dropped instead of restarted.
const xerrors::Error& ErrNoRestart() {
  static const xerrors::Error e = xerrors::Error::Plain("service should not be restarted");
  return e;
}
// A service returning this stops the whole supervisor, not just itself.
const xerrors::Error& ErrTerminateTree() {
  static const xerrors::Error e = xerrors::Error::Plain("tree should be terminated");
  return e;
}
const xerrors::Error& ErrNotRunning() {
  static const xerrors::Error e = xerrors::Error::Plain("supervisor not running");
  return e;
}
const xerrors::Error& ErrNotStarted() {
  static const xerrors::Error e = xerrors::Error::Plain("supervisor not started yet");
  return e;
}
const xerrors::Error& ErrForeignToken() {
  static const xerrors::Error e =
      xerrors::Error::Plain("wrong supervisor for this service token, no service removed");
  return e;
}
// RemoveAndWait also gives this when the run ends before the service is seen to stop.
const xerrors::Error& ErrStopWaitTimeout() {
  static const xerrors::Error e = xerrors::Error::Plain("waiting for service to stop has timed out");
  return e;
}

// Walks the chain of causes, so a wrapped error still matches. Errors are compared by their
// contents, not by address. An empty err matches nothing, since the loop ends at once.
bool IsErr(const xerrors::Error& err, const xerrors::Error& target) {
  for (const xerrors::Error* e = &err; *e; e = &e->cause()) {
    if (e->structured() == target.structured() && e->message() == target.message() &&
        e->reason() == target.reason() && e->code() == target.code())
      return true;
  }
  return false;
}

namespace {
bool IsContextError(const xerrors::Error& err) {
  return IsErr(err, xsync::Canceled()) || IsErr(err, xsync::DeadlineExceeded());
}
}  // namespace

std::shared_ptr<ServiceWithError> AsService(std::function<xerrors::Error(const xsync::Context&)> serve,
                                            std::string creator) {
  return std::make_shared<FuncService>(std::move(serve), std::move(creator));
}

// Prefers the service's own text. Otherwise the dynamic type and the address tell apart two
// services of one type.
std::string ServiceName(const Service& service) {
  if (auto* s = dynamic_cast<const Stringer*>(&service)) return s->String();
  return fmt::format("&{}@{}", Demangle(typeid(service).name()), fmt::ptr(&service));
}

// Only lengthens the pause, by up to half: 15 s becomes 15 to 22.5 s, and r = 0.5 gives 18.75 s.
// The lock covers both the first seeding and each draw, which changes the generator.
xsync::Duration DefaultJitter::Apply(xsync::Duration d) {
  std::lock_guard l(mu_);
  if (!rand_) {
    auto seed = std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
    rand_.emplace(static_cast<uint64_t>(seed));
  }
  double r = std::uniform_real_distribution<double>(0.0, 1.0)(*rand_);
  return d + xsync::Duration(static_cast<int64_t>(static_cast<double>(d.count()) * r / 2));
}

// A message to the loop of one run. `gen` names the run it was handed to;
// the loop of a later run ignores it.
struct Supervisor::Msg {
  // The kind decides which fields count: kAdd uses service, name and id_reply; kRemove uses id and
  // an optional notification; kList uses list_reply; kEnded uses id and err; kFailed uses id,
  // panic_msg and stack; kSync uses notification.
  enum Kind { kAdd, kRemove, kList, kEnded, kFailed, kSync } kind = kSync;
  uint64_t gen = 0;
  std::shared_ptr<Service> service;
  std::string name;
  uint32_t id = 0;
  xerrors::Error err;
  std::string panic_msg;
  std::string stack;
  std::shared_ptr<xsync::Chan<uint32_t>> id_reply;
  std::shared_ptr<xsync::Chan<std::vector<std::shared_ptr<Service>>>> list_reply;
  std::shared_ptr<xsync::Event> notification;
};

// The object has to be owned by a shared_ptr, because the threads it starts keep it alive through
// shared_from_this.
std::shared_ptr<Supervisor> Supervisor::New(std::string name, Spec spec) {
  return std::shared_ptr<Supervisor>(new Supervisor(std::move(name), std::move(spec), NextSupervisorID()));
}

Supervisor::Supervisor(std::string name, Spec spec, uint32_t id)
    : name_(std::move(name)), spec_(std::move(spec)), id_(id) {
  // Empty or zero settings are replaced by defaults here, so later code uses them unchecked. A
  // zero timeout therefore means the default, not "do not wait".
  if (!spec_.eventHook) spec_.eventHook = [](const Event& ev) { stdlog::Write(ev.String()); };
  if (!spec_.sprint) spec_.sprint = DefaultSprint;
  if (spec_.failureDecay == 0) spec_.failureDecay = kDefaultFailureDecay;
  if (spec_.failureThreshold == 0) spec_.failureThreshold = kDefaultFailureThreshold;
  if (spec_.failureBackoff == xsync::Duration::zero()) spec_.failureBackoff = kDefaultFailureBackoff;
  if (!spec_.backoffJitter) spec_.backoffJitter = std::make_shared<DefaultJitter>();
  if (spec_.timeout == xsync::Duration::zero()) spec_.timeout = kDefaultTimeout;
  control_ = std::make_shared<xsync::Chan<Msg>>(kControlCapacity);
  notify_service_done_ = std::make_shared<xsync::Chan<uint32_t>>(kControlCapacity);
  resume_ = std::make_shared<xsync::Chan<uint64_t>>(4);
  liveness_ = std::make_shared<xsync::Event>();
}

// A pending resume timer is left to fire into the shared channel: its clock
// may already be gone (a test's fake clock), and firing late is harmless.
Supervisor::~Supervisor() = default;

// Copies the hook under the lock and calls it outside, so a hook may itself call SetEventHook.
// Many events are sent from the Serve loop; a hook that calls Add or Services there would wait for
// the very loop it is holding up.
void Supervisor::Emit(const Event& ev) {
  EventHook hook;
  {
    std::lock_guard l(hook_mu_);
    hook = spec_.eventHook;
  }
  if (hook) hook(ev);
}

void Supervisor::SetEventHook(EventHook hook) {
  std::lock_guard l(hook_mu_);
  spec_.eventHook = std::move(hook);
}

Supervisor::State Supervisor::state() {
  std::lock_guard l(m_);
  return state_;
}

// Takes m_ itself, so Serve writes state_ directly where it already holds that lock.
void Supervisor::SetState(State s) {
  std::lock_guard l(m_);
  state_ = s;
}

// Empty until the first Serve. After a run has ended this still returns that run, and callers
// notice the end by its finished context.
std::optional<Supervisor::Run> Supervisor::CurrentRun() {
  std::lock_guard l(ctx_mu_);
  return run_;
}

// Stamps the message with the current run, so a later run can tell that it is stale. When the
// queue is full, Send waits for room or for the end of the run.
xerrors::Error Supervisor::SendControl(Msg msg) {
  auto run = CurrentRun();
  if (!run) return ErrNotStarted();
  if (run->ctx.IsDone()) return ErrNotRunning();
  msg.gen = run->gen;
  if (!control_->Send(std::move(msg), run->ctx)) return ErrNotRunning();
  return {};
}

ServiceToken Supervisor::Add(std::shared_ptr<Service> service) {
  if (auto* hs = dynamic_cast<HasSupervisor*>(service.get())) {
    // A child supervisor takes over this one's event hook. The test against this matters:
    // SetEventHook on the same object would lock hook_mu_ a second time.
    if (auto child = hs->GetSupervisor(); child && child.get() != this) {
      std::lock_guard l(hook_mu_);
      child->SetEventHook(spec_.eventHook);
    }
  }
  // Dereferences the service, so it must not be null, and runs before the pointer is moved away.
  std::string name = ServiceName(*service);
  {
    // The state check and the insertion share one hold of m_, so Serve cannot start in between and
    // miss the queued service.
    std::lock_guard l(m_);
    if (state_ == State::kNotRunning) {
      uint32_t id = service_counter_++;
      services_[id] = Held{std::move(service), std::move(name)};
      restart_queue_.push_back(id);
      // The supervisor id fills the upper 32 bits and the service id the lower: supervisor 2 with
      // service 3 gives 8589934595.
      return ServiceToken{(static_cast<uint64_t>(id_) << 32) | id};
    }
  }
  auto run = CurrentRun();
  if (!run) return {};
  Msg msg;
  msg.kind = Msg::kAdd;
  msg.service = std::move(service);
  msg.name = std::move(name);
  msg.id_reply = std::make_shared<xsync::Chan<uint32_t>>(1);
  auto reply = msg.id_reply;
  if (SendControl(std::move(msg))) return {};
  // The loop may end before it answers; waiting on the run's context then returns an empty token
  // instead of hanging.
  auto id = reply->Recv(run->ctx);
  if (!id) return {};
  return ServiceToken{(static_cast<uint64_t>(id_) << 32) | *id};
}

xerrors::Error Supervisor::Remove(ServiceToken token) {
  if (token.supervisor() != id_) return ErrForeignToken();
  Msg msg;
  msg.kind = Msg::kRemove;
  msg.id = token.service();
  auto err = SendControl(std::move(msg));
  // A run that has already ended is not an error here, unlike in RemoveAndWait. A supervisor that
  // was not started yet still gives ErrNotStarted.
  if (err && IsErr(err, ErrNotRunning())) return {};
  return err;
}

xerrors::Error Supervisor::RemoveAndWait(ServiceToken token, xsync::Duration limit) {
  if (token.supervisor() != id_) return ErrForeignToken();
  auto run = CurrentRun();
  Msg msg;
  msg.kind = Msg::kRemove;
  msg.id = token.service();
  msg.notification = std::make_shared<xsync::Event>();
  auto notification = msg.notification;
  if (auto err = SendControl(std::move(msg)); err) return err;
  xsync::Clock& clock = run->ctx.clock();
  std::optional<xsync::TimePoint> deadline;
  // A limit of zero or less sets no deadline. The wait then lasts until the service has stopped or
  // the run ends.
  if (limit > xsync::Duration::zero()) deadline = clock.Now() + limit;
  int r = xsync::Select(clock, {notification.get(), &run->ctx.Done()}, deadline);
  if (r == 0) return {};
  return ErrStopWaitTimeout();
}

// The loop builds the list, so it is a consistent snapshot. Without an active run the result is
// empty, even if services were already added.
std::vector<std::shared_ptr<Service>> Supervisor::Services() {
  auto run = CurrentRun();
  Msg msg;
  msg.kind = Msg::kList;
  msg.list_reply = std::make_shared<xsync::Chan<std::vector<std::shared_ptr<Service>>>>(1);
  auto reply = msg.list_reply;
  if (SendControl(std::move(msg))) return {};
  auto list = reply->Recv(run->ctx);
  return list ? std::move(*list) : std::vector<std::shared_ptr<Service>>{};
}

// Blocks until a run has finished stopping. The event is copied first because Serve replaces it
// for each new run, and the wait happens outside m_ because StopSupervisor needs that lock to
// publish the report.
std::pair<UnstoppedServiceReport, xerrors::Error> Supervisor::GetUnstoppedServiceReport() {
  std::shared_ptr<xsync::Event> liveness;
  {
    std::lock_guard l(m_);
    liveness = liveness_;
  }
  liveness->Wait();
  std::lock_guard l(m_);
  return {report_, xerrors::Error()};
}

std::shared_ptr<xsync::Chan<xerrors::Error>> Supervisor::ServeBackground(const xsync::Context& ctx) {
  auto result = std::make_shared<xsync::Chan<xerrors::Error>>(1);
  auto served = std::make_shared<xsync::Event>();
  uint64_t before;
  {
    std::lock_guard l(ctx_mu_);
    // Read before the thread starts, so the new run is sure to show as a larger number.
    before = gen_;
  }
  auto self = shared_from_this();
  std::thread([self, ctx, result, served] {
    result->TrySend(self->Serve(ctx));
    served->Set();
    // Holding the lock while notifying prevents a lost wake-up between the waiter's check and its
    // sleep.
    std::lock_guard l(self->ctx_mu_);
    self->run_started_.notify_all();
  }).detach();
  {
    std::unique_lock l(ctx_mu_);
    // The second condition covers a Serve that returned before this thread looked.
    run_started_.wait(l, [&] { return gen_ > before || served->IsSet(); });
  }
  // Wait until the loop has taken a message, so the caller knows it runs.
  Msg msg;
  msg.kind = Msg::kSync;
  msg.notification = std::make_shared<xsync::Event>();
  auto synced = msg.notification;
  if (!SendControl(std::move(msg))) {
    // Waiting for served as well avoids a hang when the loop ends without taking the sync message.
    xsync::Select(xsync::SystemClock(), {synced.get(), served.get()});
  }
  return result;
}

xerrors::Error Supervisor::Serve(const xsync::Context& ctx) {
  if (id_ == 0) throw std::logic_error("Can't call Serve on an incorrectly-constructed *velmarch.Supervisor");
  // A context of its own lets StopSupervisor end this run without touching the caller's context.
  auto [run_ctx, cancel] = xsync::WithCancel(ctx);
  std::optional<Run> this_run;
  {
    std::lock_guard l(m_);
    if (state_ == State::kNormal || state_ == State::kPaused)
      throw std::logic_error("Called .Serve() on a supervisor that is already Serve()ing");
    // The event of the last run is already set, so a new one is needed for callers asking about
    // this run.
    if (liveness_->IsSet()) liveness_ = std::make_shared<xsync::Event>();
    // Services held from the last run are queued again. Ids left over from a pause may then appear
    // twice, and RunService skips the second.
    if (state_ == State::kTerminated) {
      for (const auto& [id, held] : services_) restart_queue_.push_back(id);
    }
    {
      // Locks are taken in the order m_, then ctx_mu_. The raised gen_ makes messages left in
      // control_ by earlier runs stale.
      std::lock_guard c(ctx_mu_);
      this_run.emplace(Run{run_ctx, cancel, ++gen_});
      run_ = this_run;
      run_started_.notify_all();
    }
    state_ = State::kNormal;
  }
  // Marks the supervisor terminated on every way out, exceptions included. It is declared after
  // the check above, so a refused second Serve does not change the state of the active run.
  struct Terminate {
    Supervisor* s;
    ~Terminate() { s->SetState(State::kTerminated); }
  } terminate{this};
  const Run& run = *this_run;

  StartQueued(run);

  xsync::Clock& clock = run.ctx.clock();
  for (;;) {
    // The result is the position in this list: 0 context ended, 1 resume timer, 2 a service
    // stopped, 3 control message.
    int r = xsync::Select(clock, {&run.ctx.Done(), &resume_->Readable(), &notify_service_done_->Readable(),
                                  &control_->Readable()});
    if (r == 0) {
      StopSupervisor(run);
      return run.ctx.Err();
    }
    if (r == 1) {
      auto seq = resume_->TryRecv();
      if (!seq || *seq != resume_seq_) continue;  // a timer that was replaced
      SetState(State::kNormal);
      // The next failure counts as 1 again, whatever the count was before the pause.
      failures_ = 0;
      EventResume ev;
      ev.supervisor = this;
      ev.supervisorName = name_;
      Emit(ev);
      StartQueued(run);
      continue;
    }
    if (r == 2) {
      // The id may be gone already, in which case erase does nothing.
      if (auto id = notify_service_done_->TryRecv()) services_shutting_down_.erase(*id);
      continue;
    }
    auto msg = control_->TryRecv();
    if (!msg) continue;
    bool stop = false;
    xerrors::Error result;
    HandleMsg(run, *msg, &stop, &result);
    if (stop) return result;
  }
}

// Takes the whole queue at once and leaves an empty one behind. Ids of services removed while they
// waited are skipped.
void Supervisor::StartQueued(const Run& run) {
  std::deque<uint32_t> queue;
  queue.swap(restart_queue_);
  for (uint32_t id : queue) {
    if (services_.count(id)) RunService(run, id);
  }
}

void Supervisor::HandleMsg(const Run& run, Msg& msg, bool* stop, xerrors::Error* result) {
  if (msg.gen != run.gen) {
    // Handed to an earlier run that ended before taking it; its sender has
    // given up. A sync only asks whether a loop runs, which is true.
    if (msg.kind == Msg::kSync && msg.notification) msg.notification->Set();
    return;
  }
  switch (msg.kind) {
    case Msg::kSync:
      if (msg.notification) msg.notification->Set();
      return;
    case Msg::kAdd: {
      uint32_t id = service_counter_++;
      services_[id] = Held{std::move(msg.service), std::move(msg.name)};
      // Started before the reply, so the caller of Add gets its token once the service has its
      // thread.
      RunService(run, id);
      msg.id_reply->TrySend(id);
      return;
    }
    case Msg::kRemove:
      RemoveService(run, msg.id, std::move(msg.notification));
      return;
    case Msg::kList: {
      std::vector<std::shared_ptr<Service>> list;
      for (const auto& [id, held] : services_) list.push_back(held.service);
      msg.list_reply->TrySend(std::move(list));
      return;
    }
    case Msg::kFailed:
      // The service may have been removed while its report was in the queue; it must not be
      // restarted then.
      if (!services_.count(msg.id)) return;
      HandleFailedService(run, msg.id, msg.err, std::move(msg.panic_msg), std::move(msg.stack), true);
      return;
    case Msg::kEnded: {
      auto it = services_.find(msg.id);
      if (it == services_.end()) return;
      // Either the service asked not to be restarted or it ended through cancellation, so it is
      // forgotten and not counted as a failure.
      if (IsErr(msg.err, ErrNoRestart()) || IsContextError(msg.err)) {
        // The task has finished (it reports only after that), so its cancel
        // does not block and runs here.
        if (auto c = cancellations_.find(msg.id); c != cancellations_.end()) {
          c->second.cancel();
          cancellations_.erase(c);
        }
        services_.erase(it);
        return;
      }
      if (IsErr(msg.err, ErrTerminateTree())) {
        // A parent supervisor that gets ErrTerminateTree from this one stops as well. With
        // dontPropagateTermination it gets ErrNoRestart and only drops this supervisor.
        StopSupervisor(run);
        *stop = true;
        *result = spec_.dontPropagateTermination ? ErrNoRestart() : msg.err;
        return;
      }
      HandleFailedService(run, msg.id, msg.err, {}, {}, false);
      return;
    }
  }
}

// Updates the failure count, starts or extends a pause when it is too high, then restarts or
// queues the service and reports the event. A pause holds back restarts only; services that are
// still running go on.
void Supervisor::HandleFailedService(const Run& run, uint32_t id, xerrors::Error err, std::string panic_msg,
                                     std::string stack, bool panicked) {
  xsync::Clock& clock = run.ctx.clock();
  const xsync::TimePoint now = clock.Now();
  if (!last_fail_) {
    last_fail_ = now;
    failures_ = 1;
  } else {
    double since = std::chrono::duration<double>(now - *last_fail_).count();
    // The old count decays by the time passed before 1 is added: a count of 3 after 30 s with a
    // decay of 30 gives 3 * 0.5 + 1 = 2.5.
    failures_ = failures_ * std::pow(0.5, since / spec_.failureDecay) + 1;
  }
  if (failures_ > spec_.failureThreshold) {
    SetState(State::kPaused);
    EventBackoff ev;
    ev.supervisor = this;
    ev.supervisorName = name_;
    Emit(ev);
    // A failure during a pause replaces the timer. Stopping it may come too late, so the raised
    // number lets Serve ignore a message the old timer already sent.
    resume_timer_.Stop();
    uint64_t seq = ++resume_seq_;
    xsync::Duration pause = spec_.backoffJitter->Apply(spec_.failureBackoff);
    // A jitter supplied through the settings may return a very short pause; this is the lower
    // bound.
    if (pause < kMinimumBackoff) pause = kMinimumBackoff;
    // The callback holds the channel and not the supervisor, so a late timer touches no destroyed
    // object.
    resume_timer_ = clock.AfterFunc(pause, [resume = resume_, seq] { resume->TrySend(seq); });
  }
  last_fail_ = now;

  auto it = services_.find(id);
  if (it == services_.end()) return;
  // The ended instance is gone; its cancel entry must not block the restart.
  cancellations_.erase(id);
  // Read once, so the restarting flag in the event agrees with what was done.
  const State cur = state();
  if (cur == State::kNormal) {
    RunService(run, id);
  } else {
    // The service waits here for the resume timer or for the next Serve.
    restart_queue_.push_back(id);
  }
  if (panicked) {
    EventServicePanic ev;
    ev.supervisor = this;
    ev.supervisorName = name_;
    ev.service = it->second.service;
    ev.serviceName = it->second.name;
    ev.currentFailures = failures_;
    ev.failureThreshold = spec_.failureThreshold;
    ev.restarting = cur == State::kNormal;
    ev.panicMsg = std::move(panic_msg);
    ev.stacktrace = std::move(stack);
    Emit(ev);
  } else {
    EventServiceTerminate ev;
    ev.supervisor = this;
    ev.supervisorName = name_;
    ev.service = it->second.service;
    ev.serviceName = it->second.name;
    ev.currentFailures = failures_;
    ev.failureThreshold = spec_.failureThreshold;
    ev.restarting = cur == State::kNormal;
    ev.err = std::move(err);
    Emit(ev);
  }
}

// An entry in cancellations_ means that an instance is active, which keeps one service from
// running twice. Code that wants a restart has to erase the entry first.
void Supervisor::RunService(const Run& run, uint32_t id) {
  if (cancellations_.count(id)) return;  // already running
  auto it = services_.find(id);
  if (it == services_.end()) return;
  auto [child, cancel] = xsync::WithCancel(run.ctx);
  auto done = std::make_shared<xsync::Event>();
  cancellations_[id] = Cancellation{cancel, done};
  auto self = shared_from_this();
  auto service = it->second.service;
  // The thread owns references to the supervisor and the service, so neither is destroyed while
  // Serve runs, even after a removal.
  std::thread([self, run, child = child, cancel = cancel, done, service, id] {
    Msg msg;
    msg.id = id;
    // Without a handler here, an exception leaves the thread function and ends the process.
    if (self->spec_.passThroughPanics) {
      msg.kind = Msg::kEnded;
      msg.err = service->Serve(child);
    } else {
      try {
        msg.kind = Msg::kEnded;
        msg.err = service->Serve(child);
      } catch (...) {
        msg.kind = Msg::kFailed;
        msg.panic_msg = self->spec_.sprint(std::current_exception());
        msg.stack = CaptureStack();
      }
    }
    // Ends the context of this instance, so that work the service derived from it stops too.
    if (!child.IsDone()) cancel();
    // Set before the report is sent, because Send can wait on a full queue while a stop or removal
    // waits for this event.
    done->Set();
    // Reported to the run it was started in; dropped when that run has ended.
    if (run.ctx.IsDone()) return;
    msg.gen = run.gen;
    self->control_->Send(std::move(msg), run.ctx);
  }).detach();
}

void Supervisor::RemoveService(const Run& run, uint32_t id, std::shared_ptr<xsync::Event> notification) {
  auto it = services_.find(id);
  if (it == services_.end()) {
    // An unknown id has nothing to stop, so a caller of RemoveAndWait is released at once.
    if (notification) notification->Set();
    return;
  }
  // Stays empty if the service is not running, for example while queued in a pause; the wait below
  // then ends immediately.
  std::shared_ptr<xsync::Event> done;
  if (auto c = cancellations_.find(id); c != cancellations_.end()) {
    c->second.cancel();
    done = std::move(c->second.done);
    cancellations_.erase(c);
  }
  Held held = std::move(it->second);
  // Once erased here, later reports from this instance are ignored and a queued restart is
  // skipped.
  services_.erase(it);
  services_shutting_down_[id] = held;
  auto self = shared_from_this();
  xsync::Clock* clock = &run.ctx.clock();
  // Waiting happens on a separate thread so the loop stays responsive. Only the address of the
  // clock is kept, so the clock must outlive the wait.
  std::thread([self, clock, done = std::move(done), notification, held, id] {
    auto stopped = std::make_shared<xsync::Event>();
    // This inner thread waits as long as the service takes. The notification thus means a real
    // stop, even when the time-out event was sent earlier.
    std::thread([done, stopped, notification] {
      if (done) done->Wait();
      stopped->Set();
      if (notification) notification->Set();
    }).detach();
    if (xsync::Select(*clock, {stopped.get()}, clock->Now() + self->spec_.timeout) != 0) {
      EventStopTimeout ev;
      ev.supervisor = self.get();
      ev.supervisorName = self->name_;
      ev.service = held.service;
      ev.serviceName = held.name;
      self->Emit(ev);
    }
    // Sent after a stop and after a time-out alike, so the loop strikes the id off in both cases.
    self->notify_service_done_->TrySend(id);
  }).detach();
}

void Supervisor::StopSupervisor(const Run& run) {
  // Every running service is cancelled at once; they stay held, so serving
  // this supervisor again restarts them. Stops report on notifyServiceDone
  // like removals, so one that finishes after the time-out is still struck off
  // the shutting-down list by a later run.
  for (const auto& [id, held] : services_) {
    auto c = cancellations_.find(id);
    // Services without an entry are not running and need no wait.
    if (c == cancellations_.end()) continue;
    c->second.cancel();
    auto done = std::move(c->second.done);
    // Without this, RunService would take the service for running and a later Serve would not
    // start it.
    cancellations_.erase(c);
    services_shutting_down_[id] = held;
    std::thread([done = std::move(done), notify = notify_service_done_, id = id] {
      done->Wait();
      notify->TrySend(id);
    }).detach();
  }
  xsync::Clock& clock = run.ctx.clock();
  // One deadline covers all services together; with the default they share 10 seconds. Removals
  // still in progress are waited for too.
  const xsync::TimePoint deadline = clock.Now() + spec_.timeout;
  while (!services_shutting_down_.empty()) {
    int r = xsync::Select(clock, {&notify_service_done_->Readable()}, deadline);
    if (r == 0) {
      if (auto id = notify_service_done_->TryRecv()) services_shutting_down_.erase(*id);
    } else {
      for (const auto& [id, held] : services_shutting_down_) {
        EventStopTimeout ev;
        ev.supervisor = this;
        ev.supervisorName = name_;
        ev.service = held.service;
        ev.serviceName = held.name;
        Emit(ev);
      }
      break;
    }
  }
  // Comes after the wait. When a service ended the tree, this is what releases callers and service
  // threads still blocked on this run.
  run.cancel();
  UnstoppedServiceReport report;
  for (const auto& [id, held] : services_shutting_down_) {
    report.push_back(UnstoppedService{{this}, held.service, held.name,
                                      ServiceToken{(static_cast<uint64_t>(id_) << 32) | id}});
  }
  // The report is stored before the event is set, both under m_, so a released
  // GetUnstoppedServiceReport finds it complete. It is empty when everything stopped in time.
  std::lock_guard l(m_);
  report_ = std::move(report);
  liveness_->Set();
}

}  // namespace velmarch
