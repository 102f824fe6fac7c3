#pragma once
// Intercept plug-in base on the proxy's C API (TSHttpTxnIntercept,
// TSHttpTxnServerIntercept) with our own VIO handling, also for intercepts
// that start their own asynchronous work (cache scans and removals) on the
// intercept's continuation and so need its event handler. A derived class
// gets:
//   - handleEvent(event, data): every event that reaches the intercept's
//     continuation, also the cache events of operations the derived class
//     starts on continuation(); its result goes back to the proxy. The
//     default serves the connection: accept, read, write, shut down.
//   - handleNetAccept(data): the accept step (connection, input buffer and
//     reader, read started), for a derived handleEvent to call.
//   - doRead(): reads what has arrived, hands the header and the body pieces
//     to consume() and calls handleInputComplete() once the body is complete
//     (Content-Length or chunked framing); false on a read or framing error.
//   - destroyContext(state()): ends the intercept's connection and releases
//     its buffers.
//   - produce()/setOutputComplete(): write the whole response, status line
//     and header fields included.
//
// Lifetime. A TransactionPlugin: made with `new` in a hook of the
// transaction, which owns it and deletes it when it closes; the
// continuation and its state can outlive it.
// The state is freed only when the connection is closed, no counted
// operation (operationStarted/operationEnded) is outstanding and no tracked
// scan is running; a scan still running when the plug-in goes is cancelled,
// counted operations (cache removals) are awaited. A derived class whose
// members are used by events must call detach() first thing in its
// destructor, so that no event reaches a half-destroyed object.
//
// Thread safety: every event of one intercept arrives under its
// continuation's mutex, one at a time; the members need no other lock.
// detach() and the destructor take that mutex.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <ts/ts.h>

#include "common/src/tsext/plugin.h"

namespace tsext {

class InterceptPlugin : public TransactionPlugin {
 public:
  enum Type {
    SERVER_INTERCEPT = 0,       // acts as the origin when the proxy goes to one
    TRANSACTION_INTERCEPT = 1,  // serves the whole transaction: no remap, cache or DNS
  };
  enum RequestDataType { REQUEST_HEADER = 0, REQUEST_BODY = 1 };
  struct State;

  ~InterceptPlugin() override;

  virtual void consume(const std::string& data, RequestDataType type) = 0;
  virtual void handleInputComplete() = 0;
  virtual int handleEvent(int event, void* edata);

 protected:
  InterceptPlugin(TSHttpTxn txn, Type type);

  bool produce(const void* data, std::size_t size);
  bool produce(std::string_view data) { return produce(data.data(), data.size()); }
  bool setOutputComplete();

  bool doRead();
  void destroyContext(State* state);
  void handleNetAccept(void* edata);
  // Asks the connection for more room after a write-ready event.
  void handleWriteReady();

  State* state() const { return state_; }
  TSCont continuation() const;
  bool inputComplete() const;
  bool outputComplete() const;
  bool connectionClosed() const;
  // The framing error of a failed doRead(), or "".
  std::string readError() const;

  // A cache scan on continuation(): beginScan() right before TSCacheScan,
  // trackScan() with its action right after (its first events may arrive in
  // between), scanEnded() once its last event (done or failed) has arrived
  // or the handler answered "done" for an object. A scan still running when
  // the plug-in goes is cancelled.
  void beginScan();
  void trackScan(TSAction action);
  void scanEnded();
  // Other operations that will deliver exactly one event each.
  void operationStarted();
  void operationEnded();

  void detach();

 private:
  static int dispatch(TSCont cont, TSEvent event, void* edata);

  State* state_;
};

}  // namespace tsext
