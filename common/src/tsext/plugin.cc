#include "common/src/tsext/plugin.h"

#include <exception>
#include <mutex>

#include "common/src/tsext/ts_log.h"

namespace tsext {
namespace {

constexpr char kTag[] = "cdn_common";

// A transaction's user slots (the numbers TSUserArgIndexReserve gives for
// TS_USER_ARGS_TXN). The proxy's transaction-only accessors reach a slot
// directly, where the generic TSUserArgGet/TSUserArgSet first look for the
// slots' holder with a dynamic_cast: with a few slot reads per transaction
// that is a measurable part of a cache hit.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
void* slotGet(TSHttpTxn txn, int slot) { return TSHttpTxnArgGet(txn, slot); }
void slotSet(TSHttpTxn txn, int slot, void* value) { TSHttpTxnArgSet(txn, slot, value); }
#pragma GCC diagnostic pop

}  // namespace

namespace {

// Each hook point: our name, the proxy's hook and event, and its handler.
struct HookPoint {
  Hook hook;
  TSHttpHookID id;
  TSEvent event;
  void (HookHandlers::*handler)(Transaction&);
};

constexpr HookPoint kHookPoints[kHookCount] = {
    {Hook::kReadRequestHeadersPreRemap, TS_HTTP_PRE_REMAP_HOOK, TS_EVENT_HTTP_PRE_REMAP,
     &HookHandlers::handleReadRequestHeadersPreRemap},
    {Hook::kReadRequestHeadersPostRemap, TS_HTTP_POST_REMAP_HOOK, TS_EVENT_HTTP_POST_REMAP,
     &HookHandlers::handleReadRequestHeadersPostRemap},
    {Hook::kSendRequestHeaders, TS_HTTP_SEND_REQUEST_HDR_HOOK, TS_EVENT_HTTP_SEND_REQUEST_HDR,
     &HookHandlers::handleSendRequestHeaders},
    {Hook::kReadResponseHeaders, TS_HTTP_READ_RESPONSE_HDR_HOOK, TS_EVENT_HTTP_READ_RESPONSE_HDR,
     &HookHandlers::handleReadResponseHeaders},
    {Hook::kSendResponseHeaders, TS_HTTP_SEND_RESPONSE_HDR_HOOK, TS_EVENT_HTTP_SEND_RESPONSE_HDR,
     &HookHandlers::handleSendResponseHeaders},
    {Hook::kOsDns, TS_HTTP_OS_DNS_HOOK, TS_EVENT_HTTP_OS_DNS, &HookHandlers::handleOsDns},
    {Hook::kReadRequestHeaders, TS_HTTP_READ_REQUEST_HDR_HOOK, TS_EVENT_HTTP_READ_REQUEST_HDR,
     &HookHandlers::handleReadRequestHeaders},
    {Hook::kReadCacheHeaders, TS_HTTP_READ_CACHE_HDR_HOOK, TS_EVENT_HTTP_READ_CACHE_HDR,
     &HookHandlers::handleReadCacheHeaders},
    {Hook::kCacheLookupComplete, TS_HTTP_CACHE_LOOKUP_COMPLETE_HOOK, TS_EVENT_HTTP_CACHE_LOOKUP_COMPLETE,
     &HookHandlers::handleReadCacheLookupComplete},
};

// registerHook() finds a hook's entry by its enumeration value.
static_assert([] {
  for (int i = 0; i < kHookCount; ++i) {
    if (static_cast<int>(kHookPoints[i].hook) != i) return false;
  }
  return true;
}());

int hookIndex(TSEvent event) {
  for (int i = 0; i < kHookCount; ++i) {
    if (kHookPoints[i].event == event) return i;
  }
  return -1;
}

// The proxy adds a continuation to one hook point of a transaction only once,
// so the k-th registration of a transaction's plug-ins on one hook point goes
// through the k-th of these continuations; they all dispatch alike. More
// registrations than this on one hook point of one transaction are refused.
constexpr int kSameHookRegistrations = 8;

// The continuations of all transaction plug-ins, and the user slot of a
// transaction that holds its first plug-in.
struct TransactionPluginHome {
  std::array<TSCont, kSameHookRegistrations> conts{};
  int slot = -1;
};

}  // namespace

TSHttpHookID hookId(Hook hook) {
  for (const HookPoint& point : kHookPoints) {
    if (point.hook == hook) return point.id;
  }
  return TS_HTTP_LAST_HOOK;
}

namespace {

// Runs the handler of the hook point at `index`; whatever escapes it is logged.
void runHandler(HookHandlers& handlers, int index, TSEvent event, Transaction& transaction) {
  const auto handler = kHookPoints[index].handler;
  try {
    (handlers.*handler)(transaction);
  } catch (const std::exception& e) {
    TSEXT_ERROR(kTag, "hook handler failed on event %d: %s", static_cast<int>(event), e.what());
  } catch (...) {
    TSEXT_ERROR(kTag, "hook handler failed on event %d", static_cast<int>(event));
  }
}

}  // namespace

bool HookHandlers::dispatchHook(TSEvent event, TSHttpTxn txn) {
  const int index = hookIndex(event);
  if (index < 0) return false;
  Transaction transaction(txn);
  runHandler(*this, index, event, transaction);
  if (!transaction.handedBack()) transaction.resume();
  return true;
}

bool HookHandlers::runStep(TSEvent event, TSHttpTxn txn) {
  const int index = hookIndex(event);
  if (index < 0) return true;
  Transaction transaction(txn, Transaction::HandBack::kToCaller);
  runHandler(*this, index, event, transaction);
  return !transaction.ended();
}

GlobalPlugin::GlobalPlugin() : cont_(TSContCreate(&GlobalPlugin::dispatch, nullptr)) {
  TSContDataSet(cont_, this);
  TransactionPlugin::reserveSlot();
}

GlobalPlugin::~GlobalPlugin() { TSContDestroy(cont_); }

void GlobalPlugin::registerHook(Hook hook) { TSHttpHookAdd(hookId(hook), cont_); }

int GlobalPlugin::dispatch(TSCont cont, TSEvent event, void* edata) {
  auto* plugin = static_cast<GlobalPlugin*>(TSContDataGet(cont));
  auto txn = static_cast<TSHttpTxn>(edata);
  if (!plugin->dispatchHook(event, txn)) TSHttpTxnReenable(txn, TS_EVENT_HTTP_CONTINUE);
  return 0;
}

namespace {

// Made by TransactionPlugin::reserveSlot(), at the latest by the first
// transaction plug-in.
const TransactionPluginHome& home(TSEventFunc dispatch) {
  static TransactionPluginHome the_home;
  static std::once_flag once;
  std::call_once(once, [dispatch] {
    for (TSCont& cont : the_home.conts) cont = TSContCreate(dispatch, nullptr);
    if (TSUserArgIndexReserve(TS_USER_ARGS_TXN, "tsext", "transaction plug-ins", &the_home.slot) != TS_SUCCESS) {
      TSFatal("[%s] no transaction user slot left for the transaction plug-ins", kTag);
    }
  });
  return the_home;
}

}  // namespace

void TransactionPlugin::reserveSlot() { home(&TransactionPlugin::dispatch); }

TransactionPlugin::TransactionPlugin(TSHttpTxn txn) : txn_(txn) {
  const TransactionPluginHome& h = home(&TransactionPlugin::dispatch);
  auto* first = static_cast<TransactionPlugin*>(slotGet(txn_, h.slot));
  if (first == nullptr) {
    slotSet(txn_, h.slot, this);
    TSHttpTxnHookAdd(txn_, TS_HTTP_TXN_CLOSE_HOOK, h.conts[0]);
    return;
  }
  TransactionPlugin* last = first;
  while (last->next_ != nullptr) last = last->next_;
  last->next_ = this;
}

TransactionPlugin::~TransactionPlugin() = default;

void TransactionPlugin::registerHook(Hook hook) {
  const int index = static_cast<int>(hook);
  if (pending_[index] != 0) return;
  const TransactionPluginHome& h = home(&TransactionPlugin::dispatch);
  auto* first = static_cast<TransactionPlugin*>(slotGet(txn_, h.slot));
  const uint8_t added = first->added_[index];
  if (added >= kSameHookRegistrations) {
    TSEXT_ERROR(kTag, "more than %d registrations on hook %d of one transaction", kSameHookRegistrations, index);
    return;
  }
  first->added_[index] = added + 1;
  pending_[index] = ++first->registrations_;
  TSHttpTxnHookAdd(txn_, hookId(hook), h.conts[added]);
}

int TransactionPlugin::dispatch(TSCont, TSEvent event, void* edata) {
  auto txn = static_cast<TSHttpTxn>(edata);
  const int slot = home(&TransactionPlugin::dispatch).slot;
  auto* first = static_cast<TransactionPlugin*>(slotGet(txn, slot));
  if (event == TS_EVENT_HTTP_TXN_CLOSE) {
    slotSet(txn, slot, nullptr);
    while (first != nullptr) {
      TransactionPlugin* next = first->next_;
      delete first;
      first = next;
    }
    TSHttpTxnReenable(txn, TS_EVENT_HTTP_CONTINUE);
    return 0;
  }
  // The plug-in whose registration for this hook came first.
  const int index = hookIndex(event);
  TransactionPlugin* target = nullptr;
  if (index >= 0) {
    for (TransactionPlugin* p = first; p != nullptr; p = p->next_) {
      if (p->pending_[index] != 0 && (target == nullptr || p->pending_[index] < target->pending_[index])) target = p;
    }
  }
  if (target == nullptr) {
    TSHttpTxnReenable(txn, TS_EVENT_HTTP_CONTINUE);
    return 0;
  }
  target->pending_[index] = 0;
  target->dispatchHook(event, txn);
  return 0;
}

TransactionHooksBase::TransactionHooksBase(const char* slot_name)
    : cont_(TSContCreate(&TransactionHooksBase::dispatch, nullptr)) {
  TSContDataSet(cont_, this);
  TransactionPlugin::reserveSlot();
  if (TSUserArgIndexReserve(TS_USER_ARGS_TXN, slot_name, "per-transaction state", &slot_) != TS_SUCCESS) {
    TSFatal("[%s] no transaction user slot left for %s", kTag, slot_name);
  }
}

TransactionHooksBase::~TransactionHooksBase() { TSContDestroy(cont_); }

void TransactionHooksBase::addHook(TSHttpTxn txn, Hook hook) const { TSHttpTxnHookAdd(txn, hookId(hook), cont_); }

void* TransactionHooksBase::attachedMark() {
  static char mark;
  return &mark;
}

void TransactionHooksBase::attach(TSHttpTxn txn) const {
  if (slotGet(txn, slot_) == nullptr) slotSet(txn, slot_, attachedMark());
}

bool TransactionHooksBase::runSharedStep(TSEvent event, TSHttpTxn txn) {
  return slotGet(txn, slot_) == nullptr || runStep(event, txn);
}

void* TransactionHooksBase::stateSlot(TSHttpTxn txn) const {
  void* state = slotGet(txn, slot_);
  return state == attachedMark() ? nullptr : state;
}

void TransactionHooksBase::adoptState(TSHttpTxn txn, void* state) const {
  slotSet(txn, slot_, state);
  TSHttpTxnHookAdd(txn, TS_HTTP_TXN_CLOSE_HOOK, cont_);
}

int TransactionHooksBase::dispatch(TSCont cont, TSEvent event, void* edata) {
  auto* hooks = static_cast<TransactionHooksBase*>(TSContDataGet(cont));
  auto txn = static_cast<TSHttpTxn>(edata);
  if (event == TS_EVENT_HTTP_TXN_CLOSE) {
    void* state = hooks->stateSlot(txn);
    slotSet(txn, hooks->slot_, nullptr);
    if (state != nullptr) hooks->releaseState(state);
    TSHttpTxnReenable(txn, TS_EVENT_HTTP_CONTINUE);
    return 0;
  }
  if (!hooks->dispatchHook(event, txn)) TSHttpTxnReenable(txn, TS_EVENT_HTTP_CONTINUE);
  return 0;
}

}  // namespace tsext
