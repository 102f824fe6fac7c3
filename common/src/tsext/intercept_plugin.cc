/*
 * Runs one intercept's connection on a continuation whose state lives apart from the plug-in
 * object, so late events still find valid memory after the plug-in is deleted. Each event enters
 * through dispatch(), which hands it to handleEvent() while a plug-in is attached and to
 * orphanEvent() afterwards. Request bytes go from the connection's buffer through the framer to
 * consume() and handleInputComplete(); the answer leaves through produce() and
 * setOutputComplete(), which share one writer. detach() cuts the plug-in off under the
 * continuation's mutex, and the state is then freed inside dispatch(), once nothing is
 * outstanding.
 */
#include "common/src/tsext/intercept_plugin.h"

#include <climits>
#include <exception>
#include <string>

#include "common/src/tsext/request_framer.h"
#include "common/src/tsext/ts_log.h"
#include "common/src/tsext/vio_writer.h"

namespace tsext {
namespace {

constexpr char kTag[] = "cdn_common";

}  // namespace

struct InterceptPlugin::State {
  TSCont cont = nullptr;
  TSMutex mutex = nullptr;
  // Null once detach() has run; dispatch() chooses its route by this.
  InterceptPlugin* plugin = nullptr;

  TSVConn net_vc = nullptr;
  bool accepted = false;
  bool closed = false;

  TSIOBuffer input_buffer = nullptr;
  TSIOBufferReader input_reader = nullptr;
  TSVIO input_vio = nullptr;
  RequestFramer framer;
  bool input_complete = false;

  VioWriter output;

  // Null while scan_running is true means that TSCacheScan has not yet handed its action to
  // trackScan().
  TSAction scan_action = nullptr;
  bool scan_running = false;
  int pending_operations = 0;
  // Set at most once, by detach(); from then on only the scheduled event may free the state.
  bool reap_scheduled = false;

  // All three must hold before the state may go: an open connection, a running scan or a counted
  // operation can each still call the continuation.
  bool idle() const { return closed && !scan_running && pending_operations == 0; }

  void releaseBuffers() {
    if (input_buffer != nullptr) {
      TSIOBufferDestroy(input_buffer);  // frees its readers too
      input_buffer = nullptr;
      input_reader = nullptr;
    }
    // The VIO belongs to the connection; clearing it keeps doRead() from reenabling it after a
    // callback has closed the connection.
    input_vio = nullptr;
    output.release();
  }

  // May be called repeatedly. The connection is closed before its buffers are destroyed, because
  // its read and write still refer to them until then.
  void closeConnection() {
    if (!closed) {
      if (net_vc != nullptr) TSVConnClose(net_vc);
      net_vc = nullptr;
      closed = true;
    }
    releaseBuffers();
  }
};

namespace {

using State = InterceptPlugin::State;

// Events that reach the continuation after the plug-in has gone: wind down.
int orphanEvent(State* s, TSEvent event, void* edata) {
  switch (event) {
    case TS_EVENT_NET_ACCEPT:
      TSVConnClose(static_cast<TSVConn>(edata));
      s->closed = true;
      return 0;
    case TS_EVENT_CACHE_SCAN_OBJECT:
      s->scan_running = false;
      s->scan_action = nullptr;
      // This result tells the proxy to stop scanning, so the scan already counts as over here.
      return TS_CACHE_SCAN_RESULT_DONE;
    case TS_EVENT_CACHE_SCAN_DONE:
    case TS_EVENT_CACHE_SCAN_FAILED:
      s->scan_running = false;
      s->scan_action = nullptr;
      return TS_CACHE_SCAN_RESULT_DONE;
    case TS_EVENT_CACHE_REMOVE:
    case TS_EVENT_CACHE_REMOVE_FAILED:
      if (s->pending_operations > 0) --s->pending_operations;
      return 0;
    default:
      s->closeConnection();
      return 0;
  }
}

void freeState(State* s) {
  s->releaseBuffers();
  TSContDestroy(s->cont);
  delete s;
}

}  // namespace

InterceptPlugin::InterceptPlugin(TSHttpTxn txn, Type type) : TransactionPlugin(txn), state_(new State) {
  state_->plugin = this;
  state_->mutex = TSMutexCreate();
  state_->cont = TSContCreate(&InterceptPlugin::dispatch, state_->mutex);
  // The state must be attached before the intercept is registered, since dispatch() finds it
  // through the continuation.
  TSContDataSet(state_->cont, state_);
  if (type == TRANSACTION_INTERCEPT) {
    TSHttpTxnIntercept(state_->cont, txn);
  } else {
    TSHttpTxnServerIntercept(state_->cont, txn);
  }
}

void InterceptPlugin::detach() {
  State* s = state_;
  if (s == nullptr) return;
  // Cleared first, so that a second call, such as the base destructor's after a derived
  // destructor's, returns at once.
  state_ = nullptr;
  TSMutexLock(s->mutex);
  TSEXT_DEBUG(kTag, "intercept released by its transaction (connection %s)", s->closed ? "closed" : "open");
  s->plugin = nullptr;
  // Also when no accept came yet: the transaction is over, so none will.
  s->closeConnection();
  if (s->scan_running) {
    // Under the continuation's mutex the scan cannot be inside the handler;
    // once cancelled it calls the continuation no more.
    if (s->scan_action != nullptr) TSActionCancel(s->scan_action);
    TSEXT_DEBUG(kTag, "intercept closed during a cache scan: scan cancelled");
    s->scan_running = false;
    s->scan_action = nullptr;
  }
  // An idle state can expect no further event to free it, so one is scheduled. Otherwise the last
  // awaited event does it: with two removals pending, the count goes 2, 1, 0 and dispatch() frees
  // the state on the second.
  bool reap = s->idle() && !s->reap_scheduled;
  if (!s->idle()) TSEXT_DEBUG(kTag, "intercept closed with %d cache operations pending", s->pending_operations);
  if (reap) {
    // The continuation is destroyed on its own event, where the proxy holds
    // a reference to the mutex, never while this thread holds it.
    s->reap_scheduled = true;
    TSContScheduleOnPool(s->cont, 0, TS_THREAD_POOL_TASK);
  }
  TSMutexUnlock(s->mutex);
}

InterceptPlugin::~InterceptPlugin() { detach(); }

int InterceptPlugin::dispatch(TSCont cont, TSEvent event, void* edata) {
  auto* s = static_cast<State*>(TSContDataGet(cont));
  if (s->reap_scheduled) {
    if (event == TS_EVENT_IMMEDIATE || event == TS_EVENT_TIMEOUT) freeState(s);
    return 0;
  }
  int result = 0;
  if (s->plugin != nullptr) {
    try {
      result = s->plugin->handleEvent(event, edata);
    } catch (const std::exception& e) {
      // Never into the proxy: the client gets no answer and the connection
      // is closed; the transaction ends as usual.
      TSEXT_ERROR(kTag, "intercept failed on event %d: %s", static_cast<int>(event), e.what());
      s->closeConnection();
    }
  } else {
    result = orphanEvent(s, event, edata);
    // May delete the state, so nothing after this line may touch it; the result is already in a
    // local.
    if (s->idle()) freeState(s);
  }
  return result;
}

int InterceptPlugin::handleEvent(int event, void* edata) {
  switch (event) {
    case TS_EVENT_NET_ACCEPT:
      handleNetAccept(edata);
      break;
    case TS_EVENT_VCONN_READ_READY:
      if (!doRead()) {
        TSEXT_ERROR(kTag, "intercept: bad request: %s", readError().c_str());
        destroyContext(state_);
      }
      break;
    case TS_EVENT_VCONN_WRITE_READY:
      handleWriteReady();
      break;
    case TS_EVENT_VCONN_EOS:
      // A peer that has sent its whole request may close its side before
      // the answer is ready; the answer still goes out.
      if (!(inputComplete() && !outputComplete())) destroyContext(state_);
      break;
    case TS_EVENT_NET_ACCEPT_FAILED:
    case TS_EVENT_ERROR:
    case TS_EVENT_VCONN_READ_COMPLETE:
    case TS_EVENT_VCONN_WRITE_COMPLETE:
    case TS_EVENT_VCONN_INACTIVITY_TIMEOUT:
    case TS_EVENT_VCONN_ACTIVE_TIMEOUT:
      destroyContext(state_);
      break;
    default:
      break;
  }
  return 0;
}

void InterceptPlugin::handleNetAccept(void* edata) {
  State* s = state_;
  s->net_vc = static_cast<TSVConn>(edata);
  s->accepted = true;
  s->input_buffer = TSIOBufferCreate();
  s->input_reader = TSIOBufferReaderAlloc(s->input_buffer);
  // The request's length is not known yet, so the read is open-ended and the framer decides where
  // the request ends.
  s->input_vio = TSVConnRead(s->net_vc, s->cont, s->input_buffer, INT64_MAX);
}

void InterceptPlugin::handleWriteReady() {
  State* s = state_;
  if (s != nullptr && !s->closed) s->output.reenable();
}

// Drains everything available in one go. True also means that the request is merely incomplete so
// far; in that case the read is reenabled to get more.
bool InterceptPlugin::doRead() {
  State* s = state_;
  if (s == nullptr || s->closed || s->input_reader == nullptr) return false;
  std::string data;
  int64_t avail = TSIOBufferReaderAvail(s->input_reader);
  if (avail > 0) {
    data.reserve(static_cast<std::size_t>(avail));
    for (TSIOBufferBlock block = TSIOBufferReaderStart(s->input_reader); block != nullptr;
         block = TSIOBufferBlockNext(block)) {
      int64_t len = 0;
      const char* p = TSIOBufferBlockReadStart(block, s->input_reader, &len);
      if (p != nullptr && len > 0) data.append(p, static_cast<std::size_t>(len));
    }
    // Only after the copy, as the block pointers refer to these bytes. The VIO's done count moves
    // by the same amount: 300 bytes read on top of 200 make it 500.
    TSIOBufferReaderConsume(s->input_reader, avail);
    TSVIONDoneSet(s->input_vio, TSVIONDoneGet(s->input_vio) + avail);
  }
  if (s->input_complete) return true;  // bytes after the request are dropped

  RequestFramer::Output out;
  RequestFramer::Status status = s->framer.feed(data, out);
  if (status == RequestFramer::Status::kError) return false;
  // The callbacks may answer at once; from here on the connection may be
  // closed, so look at the state again after them.
  if (out.header) consume(*out.header, REQUEST_HEADER);
  for (const std::string& piece : out.body_pieces) consume(piece, REQUEST_BODY);
  if (status == RequestFramer::Status::kComplete) {
    // Set before the callback, so that inputComplete() is already true while the answer is being
    // produced.
    s->input_complete = true;
    handleInputComplete();
    return true;
  }
  if (!s->closed && s->input_vio != nullptr) TSVIOReenable(s->input_vio);
  return true;
}

// Ends the connection but keeps the State itself, so the getters and the scan and operation counts
// go on working until detach().
void InterceptPlugin::destroyContext(State* state) {
  if (state == nullptr) return;
  state->closeConnection();
}

bool InterceptPlugin::produce(const void* data, std::size_t size) {
  State* s = state_;
  if (s == nullptr || s->closed || s->net_vc == nullptr) return false;
  // Either this or setOutputComplete() may be the first to write, so both call start() before
  // using the writer.
  s->output.start(s->net_vc, s->cont);
  return s->output.write(std::string_view(static_cast<const char*>(data), size));
}

bool InterceptPlugin::setOutputComplete() {
  State* s = state_;
  if (s == nullptr || s->closed || s->net_vc == nullptr) return false;
  s->output.start(s->net_vc, s->cont);
  return s->output.complete();
}

TSCont InterceptPlugin::continuation() const { return state_ != nullptr ? state_->cont : nullptr; }
bool InterceptPlugin::inputComplete() const { return state_ != nullptr && state_->input_complete; }
bool InterceptPlugin::outputComplete() const { return state_ != nullptr && state_->output.completed(); }
// A detached plug-in reports a closed connection, so late work sees that it has nobody to answer.
bool InterceptPlugin::connectionClosed() const { return state_ == nullptr || state_->closed; }
std::string InterceptPlugin::readError() const { return state_ != nullptr ? state_->framer.error() : std::string(); }

void InterceptPlugin::beginScan() {
  if (state_ == nullptr) return;
  state_->scan_running = true;
  state_->scan_action = nullptr;
}

void InterceptPlugin::trackScan(TSAction action) {
  // The scan can end inside TSCacheScan itself: scanEnded() has then cleared the flag, and storing
  // the action now would leave detach() a finished one to cancel.
  if (state_ == nullptr || !state_->scan_running) return;  // already over
  if (action == nullptr || TSActionDone(action)) {
    // A done action has delivered all of its events.
    state_->scan_running = false;
    state_->scan_action = nullptr;
    return;
  }
  state_->scan_action = action;
}

void InterceptPlugin::scanEnded() {
  if (state_ == nullptr) return;
  state_->scan_running = false;
  state_->scan_action = nullptr;
}

// Call it before the operation can deliver its event. operationEnded() ignores a count of zero, so
// an end counted before its start would leave the count at 1 and the state never idle.
void InterceptPlugin::operationStarted() {
  if (state_ != nullptr) ++state_->pending_operations;
}

void InterceptPlugin::operationEnded() {
  if (state_ != nullptr && state_->pending_operations > 0) --state_->pending_operations;
}

}  // namespace tsext
