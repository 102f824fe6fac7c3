#pragma once
// Plug-in base of our layer over the proxy's C API (ts/ts.h). Every plug-in
// of this project (edge, WAF, DDoS, basic) is built on common/src/tsext
// alone; the proxy's C++ wrapper library is neither linked nor loaded.
//
//   GlobalPlugin       one continuation for the whole process, added to the
//                      proxy's global hooks: it sees every transaction, the
//                      proxy's internal ones included. Handlers hold no
//                      per-transaction state and allocate nothing.
//   TransactionPlugin  state of one transaction, made only for transactions
//                      that need it and deleted when the transaction closes
//                      (the transaction owns it). One continuation per
//                      process serves all of them: a transaction's plug-ins
//                      hang off one of its user slots, so a transaction
//                      costs no continuation of its own (making and freeing
//                      one per transaction costs the proxy an extra event).
//   TransactionHooks<State>
//                      one object for the whole process whose handlers run
//                      on hooks it adds to single transactions (after that
//                      hook point's global handlers), with optional state of
//                      type State per transaction: made by keepState() only
//                      for the transactions that need it, kept in a user slot
//                      of the transaction and deleted when it closes. A
//                      transaction that needs no state costs no allocation
//                      and no close hook. Its handlers can also be the last
//                      steps of the shared hook continuations, added after
//                      every plug-in has started (registerHookAfterPlugins),
//                      running only for the transactions attach()ed to the
//                      object: a transaction then costs no hook of its own
//                      and no callback of its own either.
//   Transaction        the handle a hook handler receives (transaction.h).
//
// A handler that is not overridden resumes the transaction. Every handler
// hands the transaction back exactly once (resume() or error()). Handlers
// never throw into the proxy: an exception that escapes one is logged and
// the transaction resumed.
//
// Also in this layer: InterceptPlugin (intercept_plugin.h, server and
// transaction intercepts with our own reading and writing),
// TransformationPlugin (transformation_plugin.h) with the gzip deflate and
// inflate transformations, HttpHeader and Url (http_header.h), the
// transaction helpers of txn_ext.h and the log macros of ts_log.h.
//
// Thread safety: hooks of one transaction run one at a time; hooks of
// different transactions run on the proxy's threads in parallel, so a
// GlobalPlugin's handlers must be safe to run concurrently.

#include <array>
#include <cstdint>

#include <ts/ts.h>

#include "common/src/tsext/transaction.h"

namespace tsext {

// The hook points a plug-in can take part in.
enum class Hook {
  kReadRequestHeadersPreRemap,   // request headers read, before remapping
  kReadRequestHeadersPostRemap,  // request headers read, after remapping
  kSendRequestHeaders,           // origin request headers about to be sent
  kReadResponseHeaders,          // origin response headers read
  kSendResponseHeaders,          // response headers about to go to the client
  kOsDns,                        // origin name resolved
  kReadRequestHeaders,           // request headers read (before any remap hook)
  kReadCacheHeaders,             // cached object's headers read
  kCacheLookupComplete,          // cache lookup decided (hit or miss)
};
inline constexpr int kHookCount = 9;

TSHttpHookID hookId(Hook hook);

// Handlers of the hook points, shared by both bases.
class HookHandlers {
 public:
  virtual ~HookHandlers() = default;

  virtual void handleReadRequestHeadersPreRemap(Transaction& transaction) { transaction.resume(); }
  virtual void handleReadRequestHeadersPostRemap(Transaction& transaction) { transaction.resume(); }
  virtual void handleSendRequestHeaders(Transaction& transaction) { transaction.resume(); }
  virtual void handleReadResponseHeaders(Transaction& transaction) { transaction.resume(); }
  virtual void handleSendResponseHeaders(Transaction& transaction) { transaction.resume(); }
  virtual void handleOsDns(Transaction& transaction) { transaction.resume(); }
  virtual void handleReadRequestHeaders(Transaction& transaction) { transaction.resume(); }
  virtual void handleReadCacheHeaders(Transaction& transaction) { transaction.resume(); }
  virtual void handleReadCacheLookupComplete(Transaction& transaction) { transaction.resume(); }

 protected:
  // Runs the handler of `event` on `txn`; false for an event that is not a
  // hook point's.
  bool dispatchHook(TSEvent event, TSHttpTxn txn);
  // Runs the handler of `event` on `txn` as one step of a shared hook
  // continuation: the handler's hand-back is not passed to the proxy. True
  // when the transaction goes on (resumed, not handed back, or an event
  // that is not a hook point's), false when the handler ended it with
  // error().
  bool runStep(TSEvent event, TSHttpTxn txn);

 public:
  // This object's step on a shared hook continuation (shared_hook_table.h):
  // runStep() unless the object skips the transaction.
  virtual bool runSharedStep(TSEvent event, TSHttpTxn txn) { return runStep(event, txn); }
};

class GlobalPlugin : public HookHandlers {
 public:
  GlobalPlugin();
  // Never called by the proxy: global plug-ins live as long as the process.
  ~GlobalPlugin() override;
  GlobalPlugin(const GlobalPlugin&) = delete;
  GlobalPlugin& operator=(const GlobalPlugin&) = delete;

  // Adds the continuation to the global hook; the proxy runs global hooks in
  // the order they were added (across plug-ins, in load order).
  void registerHook(Hook hook);

  // Adds this plug-in's handler as a step of the hook point's shared
  // continuation, the one global continuation per hook point of all the
  // modules that link libtavrel_shared.so (shared_hook_table.h): the proxy
  // calls one continuation where it would call one per module. The first
  // module to add a step there adds that continuation to the global hook,
  // so a module loaded alone works as with registerHook(). The steps run in
  // the order they were added, which is the modules' load order when each
  // adds its steps while the proxy starts it (TSPluginInit); a step that
  // ends the transaction with error() stops the steps after it, and the
  // transaction is reenabled once, after the last step that ran. A foreign
  // plug-in's global hook of the same point runs before or after all of
  // them, as it was added before or after the first step. Start-up only:
  // once the proxy has set up its ports the table is sealed, and a step
  // asked for then is refused with an error log (false).
  // Modules that link libtavrel_shared.so only (shared_hooks.cc).
  bool registerSharedHook(Hook hook);

 private:
  static int dispatch(TSCont cont, TSEvent event, void* edata);

  TSCont cont_;
};

class TransactionPlugin : public HookHandlers {
 public:
  // Deleted by the transaction's close hook, after the transaction's other
  // plug-ins made before it; make one with `new` only.
  explicit TransactionPlugin(TSHttpTxn txn);
  ~TransactionPlugin() override;
  TransactionPlugin(const TransactionPlugin&) = delete;
  TransactionPlugin& operator=(const TransactionPlugin&) = delete;

  TSHttpTxn transaction() const { return txn_; }

  // Reserves the transaction user slot that holds a transaction's plug-ins
  // (once per module; later calls do nothing). The constructors of
  // GlobalPlugin and TransactionHooks call it, so a module reserves the
  // slot while the proxy starts it: no slot left stops the proxy then, as a
  // configuration that cannot be loaded does, and never a proxy that
  // already serves.
  static void reserveSlot();

 protected:
  // Adds this plug-in to the transaction's hook, once until it has run
  // (registering a hook that is still pending does nothing). A hook of the
  // point that is running now still runs in it, after the global ones.
  // Plug-ins of one transaction on the same hook all run, in the order they
  // registered.
  void registerHook(Hook hook);

 private:
  static int dispatch(TSCont cont, TSEvent event, void* edata);

  TSHttpTxn txn_;
  // The next plug-in of the same transaction.
  TransactionPlugin* next_ = nullptr;
  // The transaction's registration counter and, per hook point, how many
  // registrations it has made there (kept by its first plug-in).
  uint32_t registrations_ = 0;
  std::array<uint8_t, kHookCount> added_{};
  // Per hook point: the number of this plug-in's pending registration in
  // the transaction's order, 0 when none is pending.
  std::array<uint32_t, kHookCount> pending_{};
};

// The untyped part of TransactionHooks<State>.
class TransactionHooksBase : public HookHandlers {
 public:
  TransactionHooksBase(const TransactionHooksBase&) = delete;
  TransactionHooksBase& operator=(const TransactionHooksBase&) = delete;

  // Adds this object's handler to the transaction's hook. Adding a hook
  // that is already added to the transaction does nothing. A hook of the
  // point that is running now still runs in it, after the global ones.
  void addHook(TSHttpTxn txn, Hook hook) const;

  // Adds this object's handler as a step of the hook point's shared
  // continuation (GlobalPlugin::registerSharedHook) once every plug-in of
  // the proxy's plug-in list has started (when the proxy has set up its
  // ports, before it accepts a connection), so that it runs after all the
  // steps the modules added there while they started, in the same callback.
  // It runs for the transactions attach()ed to this object and is skipped
  // for the others; a step before it that ends the transaction stops it.
  // Call it at start-up, before the proxy has set up its ports: afterwards
  // it is refused with an error log (false). Modules that link
  // libtavrel_shared.so only (shared_hooks.cc).
  bool registerHookAfterPlugins(Hook hook);
  // Makes the handlers of registerHookAfterPlugins() run for the
  // transaction; no allocation and no hook of its own. Attaching an
  // attached transaction does nothing.
  void attach(TSHttpTxn txn) const;

 protected:
  // `slot_name`: the name of the transaction user slot the state lives in.
  explicit TransactionHooksBase(const char* slot_name);
  // Never called by the proxy: the object lives as long as the process.
  ~TransactionHooksBase() override;

  // The transaction's state, null when none was kept.
  void* stateSlot(TSHttpTxn txn) const;
  // Stores a new state in the transaction's slot and adds the close hook
  // that releases it.
  void adoptState(TSHttpTxn txn, void* state) const;
  virtual void releaseState(void* state) const = 0;

 private:
  // What the slot of an attached transaction holds until a state is kept.
  static void* attachedMark();
  static int dispatch(TSCont cont, TSEvent event, void* edata);
  // Runs the handler only for transactions attach()ed to this object.
  bool runSharedStep(TSEvent event, TSHttpTxn txn) override;

  TSCont cont_;
  int slot_ = -1;
};

template <typename State>
class TransactionHooks : public TransactionHooksBase {
 public:
  explicit TransactionHooks(const char* slot_name) : TransactionHooksBase(slot_name) {}

  // The transaction's state, made (value-initialised) on first call.
  State& keepState(TSHttpTxn txn) const {
    if (State* state = stateOf(txn)) return *state;
    auto* state = new State();
    adoptState(txn, state);
    return *state;
  }
  // The transaction's state, or null when none was kept.
  State* stateOf(TSHttpTxn txn) const { return static_cast<State*>(stateSlot(txn)); }

 private:
  void releaseState(void* state) const override { delete static_cast<State*>(state); }
};

}  // namespace tsext
