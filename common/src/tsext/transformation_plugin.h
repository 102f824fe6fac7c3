#pragma once
// Body transformation base on the proxy's C API (TSTransformCreate), with
// our own VIO handling.
//
// A derived class gets the body piece by piece in consume(), writes its
// output with produce(), and is told by handleInputComplete() that the body
// has ended; it then produces the rest and calls setOutputComplete(). The
// proxy runs the transformations of one transaction in the order they were
// added (each one's output is the next one's input).
//
// Lifetime: a TransactionPlugin, made with `new` and deleted with the
// transaction; the transformation's connection is released then, once the
// proxy has no event for it in flight.
//
// Thread safety: the transformation shares the transaction's mutex, so its
// events and the transaction's hooks never run at the same time.

#include <cstdint>
#include <string_view>

#include <ts/ts.h>

#include "common/src/tsext/plugin.h"
#include "common/src/tsext/vio_writer.h"

namespace tsext {

class TransformationPlugin : public TransactionPlugin {
 public:
  enum Type {
    REQUEST_TRANSFORMATION = 0,   // the request body, on its way to the origin
    RESPONSE_TRANSFORMATION = 1,  // the response body, on its way to the client
  };

  ~TransformationPlugin() override;

  virtual void consume(std::string_view data) = 0;
  virtual void handleInputComplete() = 0;

 protected:
  TransformationPlugin(TSHttpTxn txn, Type type);

  // Bytes written downstream; false once the output has been completed.
  bool produce(std::string_view data);
  void setOutputComplete();
  int64_t producedBytes() const { return output_.bytes(); }

 private:
  static int handleEvent(TSCont contp, TSEvent event, void* edata);
  void transform();
  void finishInput();

  TSVConn vconn_;
  VioWriter output_;
  bool input_complete_ = false;
};

}  // namespace tsext
