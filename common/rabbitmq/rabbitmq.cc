#include "common/rabbitmq/rabbitmq.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <limits>

#include "common/rabbitmq/session.h"
#include "pkg/xduration/xduration.h"
#include "pkg/xsync/chan.h"
#include "pkg/xnet/url/url.h"

namespace rabbitmq {

using internal::Session;

namespace {

// The client whose connection task or handler task runs on this thread; Close
// called from there must not wait for that task.
thread_local const void* tl_client = nullptr;

// A connection that stayed up this long earns a fresh back-off schedule, so
// the first reconnect after a long healthy period comes at once while a
// flapping connection keeps slowing down.
constexpr xsync::Duration kStableAfter = ForeverBackoff::kMaxInterval;
// Longest sleep of the connection task between looks at its work.
constexpr int kMaxPollMillis = 1000;
// Events read per turn before requests (acknowledgements) are served again.
constexpr int kMaxReadsPerTurn = 64;

std::string NewConsumerTag() {
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_lower(id, text);
  return std::string(text, 36);
}

struct ScopedClient {
  explicit ScopedClient(const void* c) : prev(tl_client) { tl_client = c; }
  ~ScopedClient() { tl_client = prev; }
  const void* prev;
};

}  // namespace

Config DefaultConfig() {
  Config c;
  c.heartbeat = std::chrono::seconds(5);
  return c;
}

Options MakeOptions(const std::vector<Option>& options) {
  Options o;
  for (const auto& opt : options) {
    if (opt) opt(o);
  }
  return o;
}

Option WithAutoAck(bool on) {
  return [on](Options& o) { o.auto_ack = on; };
}
Option WithQueue(std::string queue) {
  return [q = std::move(queue)](Options& o) { o.queue = q; };
}
Option WithKey(std::string key) {
  return [k = std::move(key)](Options& o) { o.key = k; };
}
Option WithDurableQueue(bool on) {
  return [on](Options& o) { o.durable_queue = on; };
}
Option WithRequeue(bool on) {
  return [on](Options& o) { o.requeue = on; };
}
Option WithExchange(ExchangeOptions exchange) {
  return [e = std::move(exchange)](Options& o) { o.exchange = e; };
}
Option WithoutExchange() {
  return [](Options& o) { o.without_exchange = true; };
}
Option WithPrefetch(uint16_t count) {
  return [count](Options& o) { o.prefetch = count; };
}
Option WithAckOnError(bool on) {
  return [on](Options& o) { o.ack_on_error = on; };
}

// ---------------------------------------------------------------------------
// Shared records

struct Rabbitmq::Subscription {
  Handler handler;
  Options opts;
};

struct Rabbitmq::Completion {
  xsync::Event done;
  xerrors::Error err;  // written before `done` is set
  std::atomic<bool> abandoned{false};

  void Finish(xerrors::Error e) {
    err = std::move(e);
    done.Set();
  }
};

struct Rabbitmq::Request {
  enum class Kind { kAck, kReject, kPublish, kExchange };
  Kind kind = Kind::kAck;
  uint64_t generation = 0;  // of the connection the delivery came on
  uint64_t delivery_tag = 0;
  bool requeue = false;
  std::string exchange;
  std::string key;
  std::string body;
  ExchangeOptions declare;
  std::shared_ptr<Completion> completion;  // publications and declarations
};

namespace {

struct Delivery {
  uint64_t generation = 0;
  uint64_t delivery_tag = 0;
  bool acked = false;  // acknowledged before handling (it was redelivered)
  std::string body;
};

}  // namespace

// One subscription inside one connection task: its handler task and the
// consumer it has on the current connection. The handler task touches only
// `sub` and `chan`; the rest belongs to the connection task.
struct Rabbitmq::Slot {
  std::shared_ptr<Subscription> sub;
  xsync::Chan<Delivery> chan{std::numeric_limits<size_t>::max()};
  std::thread thread;
  std::string consumer_tag;  // empty while not consuming
};

struct Rabbitmq::Run {
  std::vector<std::unique_ptr<Slot>> slots;
  uint64_t subs_seen = 0;
  // Set when the task begins to stop: with explicit acknowledgement no new
  // message is started.
  std::atomic<bool> stopping{false};
  // Messages whose handler runs or whose acknowledgement is not queued yet.
  std::atomic<int> in_hand{0};
  // Generation of the connection that is up; 0 while down.
  std::atomic<uint64_t> generation{0};

  Slot* Find(const std::string& consumer_tag) {
    for (auto& s : slots) {
      if (!s->consumer_tag.empty() && s->consumer_tag == consumer_tag) return s.get();
    }
    return nullptr;
  }
};

// ---------------------------------------------------------------------------
// Construction

Rabbitmq::Rabbitmq(std::string url, std::optional<Config> config, Environment env)
    : url_(std::move(url)),
      display_url_(url::RedactURL(url_)),
      config_(std::move(config)),
      clock_(env.clock != nullptr ? *env.clock : xsync::SystemClock()),
      log_(env.log ? std::move(env.log) : StandardLog(clock_)),
      on_connect_error_(std::move(env.on_connect_error)),
      random_(std::move(env.random)),
      connect_timeout_(env.connect_timeout),
      rpc_timeout_(env.rpc_timeout) {
  wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

Rabbitmq::~Rabbitmq() {
  closed_.Set();
  Wake();
  {
    std::unique_lock l(mu_);
    idle_cv_.wait(l, [&] { return !running_; });
  }
  if (background_.joinable()) background_.join();
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void Rabbitmq::Log(const std::string& line) const { log_(url::RedactURLs(line)); }

void Rabbitmq::Wake() {
  if (wake_fd_ < 0) return;
  uint64_t one = 1;
  ssize_t n = ::write(wake_fd_, &one, sizeof one);
  (void)n;  // a full counter already means "wake up"
}

bool Rabbitmq::StopRequested(const xsync::Context& ctx) const { return ctx.IsDone() || closed_.IsSet(); }

bool Rabbitmq::OnOwnTask() const { return tl_client == this; }

bool Rabbitmq::Connected() const {
  std::lock_guard l(mu_);
  return connected_;
}

void Rabbitmq::SetConnected(bool up) {
  std::lock_guard l(mu_);
  connected_ = up;
}

xerrors::Result<std::unique_ptr<Session>> Rabbitmq::Dial() {
  auto parsed = ParseURL(url_);
  if (!parsed.ok()) return parsed.error();
  const Config cfg = config_ ? *config_ : DefaultConfig();
  internal::DialSettings settings;
  // Without a heartbeat of our own, propose the largest one so that the
  // broker's proposal is taken.
  settings.heartbeat = cfg.heartbeat ? *cfg.heartbeat : std::chrono::seconds(65535);
  settings.properties = cfg.properties;
  settings.connect_timeout = connect_timeout_;
  settings.rpc_timeout = rpc_timeout_;
  return Session::Open(*parsed, settings, display_url_);
}

// ---------------------------------------------------------------------------
// Starting and stopping

xerrors::Error Rabbitmq::Serve(const xsync::Context& ctx) {
  {
    std::lock_guard l(mu_);
    if (closed_.IsSet()) return {};
    if (running_) return xerrors::Error::Plain("rabbitmq connection task already running");
    running_ = true;
    ever_started_ = true;
  }
  return RunGuarded(ctx, nullptr);
}

xerrors::Error Rabbitmq::Connect() {
  std::thread previous;
  {
    std::lock_guard l(mu_);
    if (closed_.IsSet()) return xerrors::Error::Plain(kClosed);
    if (running_) return xerrors::Error::Plain("rabbitmq already connected");
    running_ = true;  // reserved while dialling
    previous = std::move(background_);
  }
  if (previous.joinable()) previous.join();  // a task that already ended
  auto session = Dial();
  std::lock_guard l(mu_);
  if (!session.ok()) {
    running_ = false;
    idle_cv_.notify_all();
    return session.error();
  }
  ever_started_ = true;
  connected_ = true;
  background_ = std::thread([this, s = std::move(*session)]() mutable {
    RunGuarded(xsync::Context::Background(clock_), std::move(s));
  });
  return {};
}

xerrors::Error Rabbitmq::Close() {
  bool first = false;
  {
    std::lock_guard l(mu_);
    if (!ever_started_) return xerrors::Error::Plain(kNotConnected);
    first = !close_done_;
    close_done_ = true;
  }
  closed_.Set();
  Wake();
  if (tl_client == this) return {};  // from our own task: it stops once this call returns
  {
    std::unique_lock l(mu_);
    idle_cv_.wait(l, [&] { return !running_; });
  }
  std::thread bg;
  {
    std::lock_guard l(mu_);
    bg = std::move(background_);
  }
  if (bg.joinable()) bg.join();
  if (!first) return {};
  std::lock_guard l(mu_);
  return close_result_;
}

xerrors::Error Rabbitmq::RunGuarded(const xsync::Context& ctx, std::unique_ptr<Session> first) {
  ScopedClient scope(this);
  Run run;
  // The connection task sleeps in poll(2), which a context cannot interrupt:
  // a watcher turns the end of the context into a wake-up.
  xsync::Event finished;
  std::thread watcher([&] {
    if (xsync::Select(clock_, {&ctx.Done(), &finished}) == 0) Wake();
  });
  xerrors::Error err;
  try {
    err = RunConnection(ctx, run, std::move(first));
  } catch (const std::exception& e) {
    Log(std::string("Panic: rabbitmq reconnect: ") + e.what());
    err = xerrors::Error::Plain(std::string("rabbitmq connection task failed: ") + e.what());
  } catch (...) {
    Log("Panic: rabbitmq reconnect: unknown exception");
    err = xerrors::Error::Plain("rabbitmq connection task failed");
  }

  // Whatever still waits for this task fails now, and so does everything
  // asked of it until it is gone: a handler that publishes while the task
  // stops must not wait for a connection that will not come.
  std::deque<std::shared_ptr<Request>> pending;
  {
    std::lock_guard l(mu_);
    connected_ = false;
    rejecting_ = true;
    pending.swap(requests_);
  }
  const xerrors::Error gone = xerrors::Error::Plain(closed_.IsSet() ? kClosed : kNotConnected);
  for (auto& r : pending) {
    if (r->completion) r->completion->Finish(gone);
  }
  StopWorkers(run);
  finished.Set();
  watcher.join();
  {
    std::lock_guard l(mu_);
    requests_.clear();  // acknowledgements of a connection that is gone
    rejecting_ = false;
    running_ = false;
    idle_cv_.notify_all();
  }
  return err;
}

// ---------------------------------------------------------------------------
// Handler tasks

void Rabbitmq::StartWorkers(Run& run) {
  std::vector<std::shared_ptr<Subscription>> fresh;
  {
    std::lock_guard l(mu_);
    if (run.subs_seen == subs_version_) return;
    run.subs_seen = subs_version_;
    for (size_t i = run.slots.size(); i < subs_.size(); ++i) fresh.push_back(subs_[i]);
  }
  for (auto& sub : fresh) {
    auto slot = std::make_unique<Slot>();
    slot->sub = std::move(sub);
    Slot* raw = slot.get();
    run.slots.push_back(std::move(slot));
    raw->thread = std::thread([this, &run, raw] { Worker(run, *raw); });
  }
}

void Rabbitmq::StopWorkers(Run& run) {
  run.stopping.store(true);
  for (auto& s : run.slots) s->chan.Close();
  for (auto& s : run.slots) {
    if (s->thread.joinable()) s->thread.join();
  }
}

namespace {

// Runs the handler; an exception is turned into an error and reported
// through `what`.
xerrors::Error CallHandler(const Handler& handler, const std::string& body, std::string& what) {
  try {
    return handler(body);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown exception";
  }
  if (what.empty()) what = "exception without message";
  return xerrors::Error::Plain("handler threw: " + what);
}

}  // namespace

void Rabbitmq::Worker(Run& run, Slot& slot) {
  ScopedClient scope(this);
  const Subscription& sub = *slot.sub;
  const Options& o = sub.opts;
  const bool manual = !o.auto_ack;
  const auto background = xsync::Context::Background(clock_);
  for (;;) {
    std::optional<Delivery> d = slot.chan.Recv(background);
    if (!d) return;
    run.in_hand.fetch_add(1);
    if (manual && !d->acked && (run.stopping.load() || d->generation != run.generation.load())) {
      // Not started: the broker still holds it and delivers it again. (One
      // acknowledged on arrival is ours alone and is handled in any case.)
      run.in_hand.fetch_sub(1);
      Wake();
      continue;
    }
    std::string what;
    xerrors::Error err = CallHandler(sub.handler, d->body, what);
    if (!what.empty()) {
      Log("Panic: rabbitmq subscribe: " + what);
    } else if (err) {
      Log("Waring: rabbitmq subscribe handle: " + err.ToString());
    }
    if (manual && !d->acked) {
      auto r = std::make_shared<Request>();
      r->generation = d->generation;
      r->delivery_tag = d->delivery_tag;
      if (err && !o.ack_on_error) {
        r->kind = Request::Kind::kReject;
        r->requeue = o.requeue;
      } else {
        r->kind = Request::Kind::kAck;
      }
      std::lock_guard l(mu_);
      requests_.push_back(std::move(r));
    }
    run.in_hand.fetch_sub(1);
    Wake();
  }
}

// ---------------------------------------------------------------------------
// The connection task

xerrors::Error Rabbitmq::RunConnection(const xsync::Context& ctx, Run& run, std::unique_ptr<Session> session) {
  StartWorkers(run);
  ForeverBackoff backoff(clock_, random_);
  bool ever_up = session != nullptr;
  {
    std::lock_guard l(mu_);
    close_result_ = {};
  }

  while (!StopRequested(ctx)) {
    if (!session) {
      auto dialed = Dial();
      if (!dialed.ok()) {
        if (ever_up) {
          Log("Error: rabbitmq reconnect: " + dialed.error().ToString());
        } else if (on_connect_error_) {
          on_connect_error_(dialed.error());
        } else {
          Log("Error: rabbitmq connect: " + dialed.error().ToString());
        }
        if (!backoff.Wait({&ctx.Done(), &closed_})) break;
        continue;
      }
      session = std::move(*dialed);
      if (ever_up) Log("Info: rabbitmq reconnect success");
      ever_up = true;
    }

    const xsync::TimePoint up_since = clock_.Now();
    {
      std::lock_guard l(mu_);
      run.generation.store(++generation_);
      connected_ = true;
    }
    xerrors::Error lost = Pump(ctx, run, *session);
    run.generation.store(0);
    SetConnected(false);
    session.reset();
    if (!lost) return {};  // stopped gracefully; Pump closed the connection

    bool was_consuming = false;
    for (auto& s : run.slots) {
      was_consuming = was_consuming || !s->consumer_tag.empty();
      s->consumer_tag.clear();
    }
    if (StopRequested(ctx)) break;
    if (was_consuming) {
      Log("Info: rabbitmq deliverie channel closed, sleep " + xduration::StdString(DeliveryCloseDelay) +
          " and wait reconnect");
    }
    if (DeliveryCloseDelay > xsync::Duration::zero() &&
        xsync::Select(clock_, {&ctx.Done(), &closed_}, clock_.Now() + DeliveryCloseDelay) != -1) {
      break;
    }
    if (clock_.Now() - up_since >= kStableAfter) backoff.Reset();
    if (!backoff.Wait({&ctx.Done(), &closed_})) break;
  }
  return {};
}

xerrors::Error Rabbitmq::Pump(const xsync::Context& ctx, Run& run, Session& s) {
  // Ends the session after a failure of ours (not announced by the broker).
  auto fail = [&](xerrors::Error err) -> xerrors::Error {
    if (s.usable()) {
      if (auto cerr = s.Close(); cerr) Log("Waring: rabbitmq connection close: " + cerr.ToString());
    }
    return err;
  };
  auto lost = [&](const Session::Lost& l) -> xerrors::Error {
    if (l.channel_only) {
      Log("Warning: channel notify close: " + l.reason.ToString());
      if (auto err = s.Close(); err) Log("Waring: rabbitmq connection close: " + err.ToString());
    } else {
      Log("Warning: connection notify close: " + l.reason.ToString());
    }
    return l.reason;
  };
  auto start_consuming = [&](Slot& slot) -> xerrors::Error {
    const Options& o = slot.sub->opts;
    auto queue = s.DeclareQueue(o.queue, o.durable_queue, !o.durable_queue);
    if (!queue.ok()) return queue.error();
    if (!o.auto_ack) {
      if (auto err = s.Qos(o.prefetch); err) return err;
    }
    std::string tag = NewConsumerTag();
    if (auto err = s.Consume(*queue, tag, o.auto_ack); err) return err;
    slot.consumer_tag = tag;
    if (!o.without_exchange) {
      if (auto err = s.DeclareExchange(o.exchange.name, o.exchange.type, o.exchange.durable); err) return err;
      if (auto err = s.Bind(*queue, o.exchange.name, o.key); err) return err;
    }
    Log("Info: rabbitmq start consume queue: " + *queue);
    return {};
  };
  auto consume_all = [&]() -> xerrors::Error {
    StartWorkers(run);
    if (run.stopping.load()) return {};
    for (auto& slot : run.slots) {
      if (!slot->consumer_tag.empty()) continue;
      if (auto err = start_consuming(*slot); err) {
        Log("Error: rabbitmq subscribe consume: " + err.ToString());
        return err;
      }
    }
    return {};
  };
  // Acknowledgements, publications and declarations handed to this task.
  auto serve_requests = [&]() {
    std::deque<std::shared_ptr<Request>> batch;
    {
      std::lock_guard l(mu_);
      batch.swap(requests_);
    }
    const uint64_t generation = run.generation.load();
    while (!batch.empty() && s.usable()) {
      std::shared_ptr<Request> r = std::move(batch.front());
      batch.pop_front();
      switch (r->kind) {
        case Request::Kind::kAck:
          // A delivery of an earlier connection cannot be acknowledged on
          // this one; the broker has put it back already.
          if (r->generation != generation) break;
          if (auto err = s.Ack(r->delivery_tag); err) Log("Warning: rabbitmq ack msg: " + err.ToString());
          break;
        case Request::Kind::kReject:
          if (r->generation != generation) break;
          if (auto err = s.Reject(r->delivery_tag, r->requeue); err) {
            Log("Warning: rabbitmq nack msg: " + err.ToString());
          }
          break;
        case Request::Kind::kPublish:
          if (r->completion->abandoned.load()) break;
          r->completion->Finish(s.Publish(r->exchange, r->key, r->body));
          break;
        case Request::Kind::kExchange:
          if (r->completion->abandoned.load()) break;
          r->completion->Finish(s.DeclareExchange(r->declare.name, r->declare.type, r->declare.durable));
          break;
      }
    }
    if (!batch.empty()) {
      // The connection broke: the rest waits for the next one.
      std::lock_guard l(mu_);
      requests_.insert(requests_.begin(), batch.begin(), batch.end());
    }
  };

  if (auto err = consume_all(); err) return fail(err);

  const int fd = s.fd();
  const int heartbeat = s.heartbeat();
  const int poll_millis = heartbeat > 0 ? std::min(kMaxPollMillis, heartbeat * 500) : kMaxPollMillis;
  xsync::TimePoint last_input = clock_.Now();
  bool stopping = false;

  for (;;) {
    if (!stopping && StopRequested(ctx)) {
      stopping = true;
      run.stopping.store(true);
      // No new messages from now on; those pushed but not started go back to
      // the queue when the channel closes.
      for (auto& slot : run.slots) {
        if (slot->consumer_tag.empty() || !s.usable()) continue;
        if (s.Cancel(slot->consumer_tag)) break;
      }
      for (auto& slot : run.slots) slot->chan.Close();
    }

    bool new_subs = false;
    {
      std::lock_guard l(mu_);
      new_subs = run.subs_seen != subs_version_;
    }
    if (new_subs) {
      if (auto err = consume_all(); err) return fail(err);
    }

    serve_requests();
    if (!s.usable()) return lost(Session::Lost{false, xerrors::Error::Plain("connection failed while sending")});

    if (stopping && run.in_hand.load() == 0) {
      // The last handlers have queued their acknowledgements: send them,
      // then close the channel (the broker takes back what is unacknowledged)
      // and the connection.
      serve_requests();
      xerrors::Error closed = s.Close();
      std::lock_guard l(mu_);
      close_result_ = closed;
      return {};
    }

    // Wait for input, a request, a new subscription or a finished handler.
    if (!s.Buffered()) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      int n = ::poll(fds, 2, poll_millis);
      if (n < 0 && errno != EINTR) {
        return lost(Session::Lost{false, xerrors::Error::FromErrno("poll", errno)});
      }
      if (n > 0 && (fds[1].revents & POLLIN)) {
        uint64_t count;
        ssize_t got = ::read(wake_fd_, &count, sizeof count);
        (void)got;
      }
      if (n > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
        last_input = clock_.Now();
      } else if (heartbeat > 0 && clock_.Now() - last_input > std::chrono::seconds(2 * heartbeat)) {
        // rabbitmq-c checks the broker's heartbeats only in blocking reads,
        // which this task never does.
        return lost(Session::Lost{false, xerrors::Error::Plain("missed heartbeats from the broker")});
      }
    }

    for (int i = 0; i < kMaxReadsPerTurn; ++i) {
      Session::Event ev = s.Read();
      if (std::holds_alternative<Session::Idle>(ev)) break;
      last_input = clock_.Now();
      if (auto* l = std::get_if<Session::Lost>(&ev)) return lost(*l);
      if (auto* c = std::get_if<Session::Cancelled>(&ev)) {
        // The broker ended a consumer (its queue was deleted, say): set
        // everything up again on a fresh connection.
        return lost(
            Session::Lost{true, xerrors::Error::Plain("consumer " + c->consumer_tag + " cancelled by the broker")});
      }
      auto& d = std::get<Session::Delivery>(ev);
      Slot* slot = run.Find(d.consumer_tag);
      if (slot == nullptr) continue;  // of a consumer cancelled while stopping
      const Options& o = slot->sub->opts;
      const bool manual = !o.auto_ack;
      if (manual && run.stopping.load()) continue;  // taken back when the channel closes
      Delivery out;
      out.generation = run.generation.load();
      out.delivery_tag = d.delivery_tag;
      out.body = std::move(d.body);
      if (manual && d.redelivered && o.ack_redelivered_first) {
        // Whatever ended the first try may end this one too: take it off the
        // queue before the handler runs, so it is tried at most twice.
        if (auto err = s.Ack(d.delivery_tag); err) {
          Log("Warning: rabbitmq ack msg: " + err.ToString());
          return lost(Session::Lost{false, err});
        }
        out.acked = true;
      }
      slot->chan.TrySend(std::move(out));
    }
  }
}

// ---------------------------------------------------------------------------
// Operations

xerrors::Error Rabbitmq::Subscribe(Handler handler, const std::vector<Option>& options) {
  auto sub = std::make_shared<Subscription>();
  sub->handler = std::move(handler);
  sub->opts = MakeOptions(options);
  {
    std::lock_guard l(mu_);
    if (closed_.IsSet()) return xerrors::Error::Plain(kClosed);
    subs_.push_back(std::move(sub));
    ++subs_version_;
  }
  Wake();
  return {};
}

xerrors::Error Rabbitmq::Exchange(const ExchangeOptions& exchange) {
  auto r = std::make_shared<Request>();
  r->kind = Request::Kind::kExchange;
  r->declare = exchange;
  r->completion = std::make_shared<Completion>();
  {
    std::lock_guard l(mu_);
    if (closed_.IsSet()) return xerrors::Error::Plain(kClosed);
    if (!connected_ || rejecting_) return xerrors::Error::Plain(kNotConnected);
    requests_.push_back(r);
  }
  Wake();
  if (xsync::Select(clock_, {&r->completion->done, &closed_}) == 0) return r->completion->err;
  r->completion->abandoned.store(true);
  return xerrors::Error::Plain(kClosed);
}

xerrors::Error Rabbitmq::PublishOnce(const xsync::Context& ctx, const std::string& body, const Options& o) {
  auto r = std::make_shared<Request>();
  r->kind = Request::Kind::kPublish;
  r->exchange = o.exchange.name;
  r->key = o.key;
  r->body = body;
  r->completion = std::make_shared<Completion>();
  {
    std::lock_guard l(mu_);
    if (closed_.IsSet()) return xerrors::Error::Plain(kClosed);
    if (rejecting_) return xerrors::Error::Plain(kNotConnected);
    requests_.push_back(r);
  }
  Wake();
  switch (xsync::Select(clock_, {&r->completion->done, &ctx.Done(), &closed_})) {
    case 0:
      return r->completion->err;
    case 1:
      r->completion->abandoned.store(true);
      return ctx.Err();
    default:
      r->completion->abandoned.store(true);
      return xerrors::Error::Plain(kClosed);
  }
}

xerrors::Error Rabbitmq::Publish(const xsync::Context& ctx, const std::string& body,
                                 const std::vector<Option>& options) {
  const Options o = MakeOptions(options);
  xerrors::Error last;
  for (uint64_t attempt = 0; attempt <= PublishMaxTries; ++attempt) {
    if (attempt > 0) {
      int idx = xsync::Select(clock_, {&ctx.Done(), &closed_}, clock_.Now() + PublishRetryDelay);
      if (idx == 0) return ctx.Err();
      if (idx == 1) return xerrors::Error::Plain(kClosed);
    }
    last = PublishOnce(ctx, body, o);
    if (!last) return {};
    if (ctx.IsDone() || closed_.IsSet()) return last;
  }
  return last;
}

}  // namespace rabbitmq
