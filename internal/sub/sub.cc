#include "internal/sub/sub.h"

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "common/logkit/logkit.h"

namespace sub {

namespace internal {

namespace {

std::string Demangle(const std::type_info& t) {
  int status = 0;
  char* name = abi::__cxa_demangle(t.name(), nullptr, nullptr, &status);
  std::string out = (status == 0 && name) ? name : t.name();
  std::free(name);
  return out;
}

}  // namespace

void Fatal(const std::string& text) {
  std::fprintf(stderr, "panic: %s\n", text.c_str());
  std::fflush(stderr);
  std::abort();
}

// ---------------------------------------------------------------------------
// Subscriber

Subscriber::Subscriber(Bus* bus, std::string topic, std::function<void(const std::shared_ptr<const void>&)> call)
    : bus_(bus), topic_(std::move(topic)), call_(std::move(call)) {
  std::lock_guard l(mu_);
  task_ = std::thread([this] { Run(); });
  task_id_ = task_.get_id();
}

Subscriber::~Subscriber() {
  {
    std::lock_guard l(mu_);
    stop_ = true;
    cv_.notify_all();
  }
  if (task_.joinable()) task_.join();
}

void Subscriber::HandOver(std::shared_ptr<const void> msg) {
  std::unique_lock l(mu_);
  if (std::this_thread::get_id() == task_id_) {
    // Published from inside this subscriber's own call: waiting for itself
    // would never end, so the message queues behind the current one. The
    // error line of its own failure report is not handed back to it.
    if (stop_ || reporting_failure_) return;
    bus_->Started();
    mailbox_.push_back(std::move(msg));
    return;
  }
  cv_.wait(l, [&] { return stop_ || (!busy_ && mailbox_.empty()); });
  if (stop_) return;
  bus_->Started();
  mailbox_.push_back(std::move(msg));
  cv_.notify_all();
}

void Subscriber::Run() {
  std::unique_lock l(mu_);
  for (;;) {
    cv_.wait(l, [&] { return stop_ || !mailbox_.empty(); });
    if (mailbox_.empty()) return;  // stopped and drained
    std::shared_ptr<const void> msg = std::move(mailbox_.front());
    mailbox_.pop_front();
    busy_ = true;
    l.unlock();

    std::string failure;
    try {
      call_(msg);
    } catch (const std::exception& ex) {
      failure = ex.what();
      if (failure.empty()) failure = "exception";
    } catch (...) {
      failure = "unknown exception";
    }
    msg.reset();
    if (!failure.empty()) {
      l.lock();
      reporting_failure_ = true;
      l.unlock();
      logkit::L().Error("event subscriber panic", logkit::String("topic", topic_), logkit::String("error", failure));
      l.lock();
      reporting_failure_ = false;
      l.unlock();
    }

    l.lock();
    busy_ = false;
    cv_.notify_all();
    l.unlock();
    bus_->Finished();
    l.lock();
  }
}

// ---------------------------------------------------------------------------
// Bus

Bus::~Bus() { Shutdown(); }

void Bus::Shutdown() {
  std::map<std::string, std::vector<std::shared_ptr<Subscriber>>> subs;
  {
    std::lock_guard l(mu_);
    subs.swap(subs_);
  }
  subs.clear();  // each subscriber delivers what it holds, then its task ends
}

void Bus::Subscribe(const std::string& name, std::function<void(const std::shared_ptr<const void>&)> call) {
  auto s = std::make_shared<Subscriber>(this, name, std::move(call));
  std::lock_guard l(mu_);
  subs_[name].push_back(std::move(s));
}

void Bus::Publish(const std::string& name, std::shared_ptr<const void> msg) {
  std::vector<std::shared_ptr<Subscriber>> targets;
  {
    std::lock_guard l(mu_);
    auto it = subs_.find(name);
    if (it == subs_.end()) return;
    targets = it->second;
  }
  for (const auto& s : targets) s->HandOver(msg);
}

void Bus::Started() {
  std::lock_guard l(idle_mu_);
  ++outstanding_;
}

void Bus::Finished() {
  bool idle;
  {
    std::lock_guard l(idle_mu_);
    idle = --outstanding_ == 0;
  }
  if (idle) idle_.wakers.NotifyAll();
}

bool Bus::WaitIdle(const xsync::Context& ctx) { return xsync::Select(ctx.clock(), {&idle_, &ctx.Done()}) == 0; }

size_t Bus::Outstanding() const {
  std::lock_guard l(idle_mu_);
  return outstanding_;
}

}  // namespace internal

// ---------------------------------------------------------------------------
// CenterSub

CenterSub::CenterSub() : bus_(std::make_shared<internal::Bus>()) {}

CenterSub::~CenterSub() {
  // Subscribers may hold topics (and so the bus); stopping them here breaks
  // that cycle.
  bus_->Shutdown();
}

std::shared_ptr<const internal::TopicCore> CenterSub::Touch(const std::string& name, const std::type_info& args) {
  std::unique_lock l(mu_);
  auto it = topics_.find(name);
  if (it != topics_.end()) {
    if (it->second->args != std::type_index(args)) {
      internal::Fatal("topic \"" + name + "\" carries " + it->second->args_name + ", not " +
                      internal::Demangle(args));
    }
    return it->second;
  }
  auto core = std::make_shared<const internal::TopicCore>(
      internal::TopicCore{name, std::type_index(args), internal::Demangle(args)});
  topics_.emplace(name, core);
  return core;
}

xerrors::Error CenterSub::Serve(const xsync::Context& ctx) {
  xsync::Select(ctx.clock(), {&ctx.Done()});
  bus_->WaitIdle(xsync::Context::Background(ctx.clock()));
  return ctx.Err();
}

size_t CenterSub::Outstanding() const { return bus_->Outstanding(); }

PrepareFn CenterSub::TouchPrepareFn(const std::string& name) {
  std::unique_lock l(prepare_mu_);
  auto it = prepare_handle_.find(name);
  if (it != prepare_handle_.end()) return it->second;
  PrepareFn fn = [this, name](const PrepareArgs& args) -> xerrors::Error {
    std::vector<PrepareHandle> handles;
    std::vector<std::thread> tasks;
    std::mutex first_mu;
    xerrors::Error first;
    {
      std::shared_lock rl(prepare_mu_);
      auto hit = prepare_table_.find(name);
      if (hit != prepare_table_.end()) handles = hit->second;
      tasks.reserve(handles.size());
      for (const auto& h : handles) {
        tasks.emplace_back([&, h] {
          xerrors::Error err;
          try {
            err = h(args);
          } catch (const std::exception& ex) {
            err = xerrors::Error::Plain(std::string("prepare handle panic: ") + ex.what());
          } catch (...) {
            err = xerrors::Error::Plain("prepare handle panic");
          }
          if (err) {
            std::lock_guard g(first_mu);
            if (!first) first = err;
          }
        });
      }
    }
    for (auto& t : tasks) t.join();
    return first;
  };
  prepare_handle_.emplace(name, fn);
  return fn;
}

void CenterSub::RegisterPrepareHandle(const std::string& name, PrepareHandle handle) {
  if (!handle) internal::Fatal("handle must be function");
  std::unique_lock l(prepare_mu_);
  prepare_table_[name].push_back(std::move(handle));
}

std::unique_ptr<CenterSub> New() { return std::make_unique<CenterSub>(); }

}  // namespace sub
