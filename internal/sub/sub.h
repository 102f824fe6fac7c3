#pragma once
// The in-process event bus.
//
// `CenterSub` carries events between the agent's components. A `Topic` is a
// named event stream; each topic name exists once for the life of the
// process. Publishers keep the Topic they got from TouchTopic in their
// constructor and call Publish; subscribers register one function per topic
// name with SubscriptTopic, also in their constructors.
//
// Messages are typed: a topic carries a fixed list of C++ arguments, given as
// the template arguments of Topic (plain value types, no references):
//
//   sub::Topic<std::vector<std::string>> flush = bus.TouchTopic<std::vector<std::string>>("config-flush");
//   sub::Topic<> loaded = bus.TouchTopic<>("config-loaded");            // no arguments
//   bus.SubscriptTopic("config-flush", [](const std::vector<std::string>& files) { ... });
//   flush.Publish(files);
//
// A subscriber's parameter types, without const and references, must be the
// topic's argument types. A name used with two different argument lists is a
// programming error that stops the process at start-up (the message names the
// topic and both lists). Each published message is one shared, immutable
// copy of the arguments handed to every subscriber by const reference.
//
// Delivery: every subscriber has a task of its own on which it receives the
// messages of its topic strictly one after another, in the order in which
// Publish handed them over. Publish hands the message to each subscriber
// present at that moment, in subscription order, waiting while a subscriber
// is still busy with its previous message, and returns once every subscriber
// has taken it (it does not wait for the calls). There is no queue beyond
// that hand-over, so a slow subscriber slows its publishers down; a topic
// without subscribers drops its messages.
//
// Two things never stop the agent:
//   - A subscriber that publishes (directly, or through the logger's error
//     hook) on a topic it is itself subscribed to: the message is queued
//     behind its current one instead of waiting for itself.
//   - A subscriber that throws: the failure is logged at error level
//     ("event subscriber panic", fields "topic" and "error") and the
//     subscriber goes on with its next message. The error line that this
//     failure publishes is not handed back to the failing subscriber itself,
//     so a subscriber of "log-subject" cannot loop on its own failures.
//
// As a velmarch::Service, Serve waits for the context to end, then for every
// delivery handed over so far to return, and returns the context's error. The
// bus keeps delivering after that, but nothing waits for it.
//
// Thread safety: every member may be called from any thread.

#include <any>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <tuple>
#include <type_traits>
#include <typeindex>
#include <typeinfo>
#include <utility>
#include <vector>

#include "pkg/velmarch/service.h"
#include "pkg/xerrors/error.h"
#include "pkg/xsync/context.h"
#include "pkg/xsync/waitable.h"

namespace sub {

namespace internal {

class Bus;

// One subscriber: a mailbox and the task that empties it.
class Subscriber {
 public:
  Subscriber(Bus* bus, std::string topic, std::function<void(const std::shared_ptr<const void>&)> call);
  ~Subscriber();

  // Hands `msg` over: waits while the subscriber is busy, except when called
  // from its own task (the message then queues behind the current one).
  void HandOver(std::shared_ptr<const void> msg);

 private:
  void Run();

  Bus* bus_;
  const std::string topic_;
  const std::function<void(const std::shared_ptr<const void>&)> call_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<const void>> mailbox_;
  bool busy_ = false;
  bool stop_ = false;
  std::thread::id task_id_;
  bool reporting_failure_ = false;
  std::thread task_;
};

struct TopicCore {
  std::string key;
  std::type_index args;
  std::string args_name;
};

class Bus {
 public:
  Bus() = default;
  ~Bus();
  // Delivers what the subscribers hold, then ends their tasks; later
  // publications go nowhere.
  void Shutdown();

  void Subscribe(const std::string& name, std::function<void(const std::shared_ptr<const void>&)> call);
  void Publish(const std::string& name, std::shared_ptr<const void> msg);

  // Deliveries handed over and not yet returned.
  void Started();
  void Finished();
  // Waits until no delivery is outstanding or `ctx` ends; false when `ctx`
  // ended first.
  bool WaitIdle(const xsync::Context& ctx);
  size_t Outstanding() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::vector<std::shared_ptr<Subscriber>>> subs_;
  // Ready while no delivery is outstanding.
  struct Idle final : xsync::Waitable {
    explicit Idle(const Bus* b) : bus(b) {}
    const Bus* bus;
    mutable xsync::WakerList wakers;
    bool Ready() const override { return bus->Outstanding() == 0; }
    void AddWaker(xsync::Waker* w) const override { wakers.Add(w); }
    void RemoveWaker(xsync::Waker* w) const override { wakers.Remove(w); }
  };

  mutable std::mutex idle_mu_;
  size_t outstanding_ = 0;
  Idle idle_{this};
};

// Argument types of a callable, without const and references.
template <typename F>
struct CallableArgs : CallableArgs<decltype(&F::operator())> {};
template <typename R, typename... A>
struct CallableArgs<R (*)(A...)> {
  using Tuple = std::tuple<std::decay_t<A>...>;
};
template <typename R, typename... A>
struct CallableArgs<R(A...)> {
  using Tuple = std::tuple<std::decay_t<A>...>;
};
template <typename C, typename R, typename... A>
struct CallableArgs<R (C::*)(A...) const> {
  using Tuple = std::tuple<std::decay_t<A>...>;
};
template <typename C, typename R, typename... A>
struct CallableArgs<R (C::*)(A...)> {
  using Tuple = std::tuple<std::decay_t<A>...>;
};
template <typename R, typename... A>
struct CallableArgs<std::function<R(A...)>> {
  using Tuple = std::tuple<std::decay_t<A>...>;
};

[[noreturn]] void Fatal(const std::string& text);

}  // namespace internal

// A named event stream. Copies refer to the same topic.
template <typename... Args>
class Topic {
  static_assert((std::is_same_v<Args, std::decay_t<Args>> && ...), "topic arguments are plain value types");

 public:
  Topic() = default;

  const std::string& Key() const { return core_->key; }

  // Hands the arguments to every subscriber of the topic (see the header).
  void Publish(Args... args) const {
    if (!bus_) return;
    auto msg = std::make_shared<const std::tuple<Args...>>(std::move(args)...);
    bus_->Publish(core_->key, std::static_pointer_cast<const void>(msg));
  }

  bool operator==(const Topic& o) const { return core_ == o.core_; }

 private:
  friend class CenterSub;
  Topic(std::shared_ptr<const internal::TopicCore> core, std::shared_ptr<internal::Bus> bus)
      : core_(std::move(core)), bus_(std::move(bus)) {}
  std::shared_ptr<const internal::TopicCore> core_;
  std::shared_ptr<internal::Bus> bus_;
};

// The prepare functions: handles registered under a name, all run (each on
// its own task) with the same arguments when the name's PrepareFn is called;
// the call returns the first error any of them returned. The arguments are
// passed as a list of std::any.
using PrepareArgs = std::vector<std::any>;
using PrepareHandle = std::function<xerrors::Error(const PrepareArgs&)>;
using PrepareFn = std::function<xerrors::Error(const PrepareArgs&)>;

class CenterSub final : public velmarch::Service {
 public:
  CenterSub();
  ~CenterSub() override;
  CenterSub(const CenterSub&) = delete;
  CenterSub& operator=(const CenterSub&) = delete;

  // The topic `name`, created on first use. Stops the process when `name`
  // already carries other arguments.
  template <typename... Args>
  Topic<Args...> TouchTopic(const std::string& name) {
    return Topic<Args...>(Touch(name, typeid(std::tuple<Args...>)), bus_);
  }

  // Subscribes `fn` (a function, lambda or std::function returning void) to
  // the topic `name`; its parameters decide the topic's argument types. It
  // receives only what is published after this call.
  template <typename F>
  void SubscriptTopic(const std::string& name, F fn) {
    using Tuple = typename internal::CallableArgs<std::decay_t<F>>::Tuple;
    Touch(name, typeid(Tuple));
    bus_->Subscribe(name, [fn = std::move(fn)](const std::shared_ptr<const void>& msg) {
      std::apply(fn, *static_cast<const Tuple*>(msg.get()));
    });
  }

  xerrors::Error Serve(const xsync::Context& ctx) override;

  PrepareFn TouchPrepareFn(const std::string& name);
  void RegisterPrepareHandle(const std::string& name, PrepareHandle handle);

  // Deliveries handed over and not yet returned (tests).
  size_t Outstanding() const;

 private:
  std::shared_ptr<const internal::TopicCore> Touch(const std::string& name, const std::type_info& args);

  std::shared_ptr<internal::Bus> bus_;
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<const internal::TopicCore>> topics_;
  mutable std::shared_mutex prepare_mu_;
  std::map<std::string, std::vector<PrepareHandle>> prepare_table_;
  std::map<std::string, PrepareFn> prepare_handle_;
};

// A new bus.
std::unique_ptr<CenterSub> New();

}  // namespace sub
