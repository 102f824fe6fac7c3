/*
 * Builds a tree of shared State nodes, linked to their parents by strong pointers and to their
 * children by weak ones. Cancelling a node records its first error, sets its event, then passes
 * that error down to the children. Value nodes have no cancellation of their own, so a query or a
 * registration first climbs to the nearest node that is not a value node.
 */
#include "pkg/xsync/context.h"

#include <mutex>
#include <vector>

namespace xsync {

namespace {
const xerrors::Error kCanceled = xerrors::Error::Plain("context canceled");
const xerrors::Error kDeadlineExceeded = xerrors::Error::Plain("context deadline exceeded");
}  // namespace

xerrors::Error Canceled() { return kCanceled; }
xerrors::Error DeadlineExceeded() { return kDeadlineExceeded; }
// Compares the text and not an identity, so an unstructured cause with the same message also
// matches.
bool IsCanceled(const xerrors::Error& err) { return err && err.message() == kCanceled.message() && !err.structured(); }
bool IsDeadlineExceeded(const xerrors::Error& err) {
  return err && err.message() == kDeadlineExceeded.message() && !err.structured();
}

struct Context::State : std::enable_shared_from_this<State> {
  Clock* clock = nullptr;
  std::shared_ptr<State> parent;
  // A value node carries a value and shares its parent's cancellation.
  bool value_node = false;
  std::type_index value_type = std::type_index(typeid(void));
  std::shared_ptr<void> value;

  Event done;
  std::mutex mu;
  xerrors::Error err;
  std::vector<std::weak_ptr<State>> children;
  Timer timer;

  // The node that owns cancellation for this one.
  State* cancel_owner() {
    State* s = this;
    while (s->value_node) s = s->parent.get();
    return s;
  }

  // The first caller wins: once err is set, later calls return at once. The error is stored before
  // done is set, so whoever sees Done can read it. Children are cancelled with mu released, as
  // each call takes the child's own lock.
  void Cancel(xerrors::Error why) {
    std::vector<std::weak_ptr<State>> kids;
    Timer t;
    {
      std::lock_guard l(mu);
      if (err) return;
      err = std::move(why);
      kids.swap(children);
      t = std::move(timer);
    }
    t.Stop();
    done.Set();
    for (auto& k : kids)
      if (auto c = k.lock()) c->Cancel(err);
  }

  // Registers `child` to be cancelled with this node, or cancels it now.
  void Adopt(const std::shared_ptr<State>& child) {
    State* owner = cancel_owner();
    xerrors::Error already;
    {
      // Checking err and adding the child under one lock closes the gap with Cancel, which swaps
      // the list out under the same lock: the child is either in that list or sees the error here.
      std::lock_guard l(owner->mu);
      if (owner->err) {
        already = owner->err;
      } else {
        // Drop registrations of children that are gone, so a long-lived parent
        // with many short-lived children does not grow without bound.
        std::erase_if(owner->children, [](const std::weak_ptr<State>& w) { return w.expired(); });
        owner->children.push_back(child);
      }
    }
    if (already) child->Cancel(already);
  }
};

Context Context::Background() { return Background(SystemClock()); }

Context Context::Background(Clock& clock) {
  auto s = std::make_shared<State>();
  s->clock = &clock;
  return Context(std::move(s));
}

const Waitable& Context::Done() const { return s_->cancel_owner()->done; }
bool Context::IsDone() const { return s_->cancel_owner()->done.IsSet(); }

xerrors::Error Context::Err() const {
  State* o = s_->cancel_owner();
  std::lock_guard l(o->mu);
  return o->err;
}

Clock& Context::clock() const { return *s_->clock; }

bool Context::Sleep(Duration d) const { return clock().SleepFor(d, &Done()) && !IsDone(); }

std::shared_ptr<void> Context::FindValue(std::type_index type) const {
  for (State* s = s_.get(); s; s = s->parent.get())
    if (s->value_node && s->value_type == type) return s->value;
  return nullptr;
}

Context Context::WithValueImpl(const Context& parent, std::type_index type, std::shared_ptr<void> value) {
  auto s = std::make_shared<State>();
  s->clock = parent.s_->clock;
  s->parent = parent.s_;
  s->value_node = true;
  s->value_type = type;
  s->value = std::move(value);
  return Context(std::move(s));
}

std::pair<Context, std::function<void(xerrors::Error)>> WithCancelCause(const Context& parent) {
  auto s = std::make_shared<Context::State>();
  s->clock = parent.s_->clock;
  s->parent = parent.s_;
  parent.s_->Adopt(s);
  // The cancel function holds a weak pointer, so it keeps no context alive and does nothing once
  // the state is gone. An empty cause becomes Canceled(), because an empty err means the context
  // is still live.
  std::weak_ptr<Context::State> weak = s;
  auto cancel = [weak](xerrors::Error why) {
    if (auto st = weak.lock()) st->Cancel(why ? std::move(why) : Canceled());
  };
  return {Context(std::move(s)), std::move(cancel)};
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto [ctx, cancel] = WithCancelCause(parent);
  return {ctx, [cancel = std::move(cancel)] { cancel(Canceled()); }};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration d) {
  auto [ctx, cancel] = WithCancel(parent);
  std::weak_ptr<Context::State> weak = ctx.s_;
  auto timer = ctx.clock().AfterFunc(d, [weak] {
    if (auto st = weak.lock()) st->Cancel(DeadlineExceeded());
  });
  {
    // A parent's Cancel can already reach this state, so timer is written under mu. If the context
    // ended first, the timer's later Cancel finds err set and returns.
    std::lock_guard l(ctx.s_->mu);
    ctx.s_->timer = std::move(timer);
  }
  return {ctx, cancel};
}

}  // namespace xsync
