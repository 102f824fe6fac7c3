#include "common/src/tsext/transformation_plugin.h"

#include <algorithm>
#include <climits>
#include <exception>

#include "common/src/tsext/ts_log.h"

namespace tsext {
namespace {
constexpr char kTag[] = "cdn_common";
}  // namespace

TransformationPlugin::TransformationPlugin(TSHttpTxn txn, Type type)
    : TransactionPlugin(txn), vconn_(TSTransformCreate(&TransformationPlugin::handleEvent, txn)) {
  TSContDataSet(vconn_, this);
  TSHttpTxnHookAdd(txn, type == REQUEST_TRANSFORMATION ? TS_HTTP_REQUEST_TRANSFORM_HOOK : TS_HTTP_RESPONSE_TRANSFORM_HOOK,
                   vconn_);
}

TransformationPlugin::~TransformationPlugin() {
  // The proxy frees the connection once no event for it is in flight, and
  // calls this object no more.
  TSContDataSet(vconn_, nullptr);
  TSContDestroy(vconn_);
}

int TransformationPlugin::handleEvent(TSCont contp, TSEvent event, void* edata) {
  auto* self = static_cast<TransformationPlugin*>(TSContDataGet(contp));
  if (self == nullptr || TSVConnClosedGet(contp)) return 0;
  switch (event) {
    case TS_EVENT_ERROR: {
      // Tell the writer upstream that this end has failed.
      TSVIO input_vio = TSVConnWriteVIOGet(contp);
      if (input_vio != nullptr) TSContCall(TSVIOContGet(input_vio), TS_EVENT_ERROR, input_vio);
      return 0;
    }
    case TS_EVENT_VCONN_WRITE_COMPLETE:
      // The next stage has taken all of our output.
      TSVConnShutdown(TSTransformOutputVConnGet(contp), 0, 1);
      return 0;
    default:
      (void)edata;
      try {
        self->transform();
      } catch (const std::exception& e) {
        // Never into the proxy: the body ends here.
        TSEXT_ERROR(kTag, "transformation failed: %s", e.what());
        self->setOutputComplete();
      }
      return 0;
  }
}

void TransformationPlugin::transform() {
  if (!output_.started()) output_.start(TSTransformOutputVConnGet(vconn_), vconn_);
  TSVIO input_vio = TSVConnWriteVIOGet(vconn_);
  if (input_vio == nullptr) return;
  if (TSVIOBufferGet(input_vio) == nullptr) {
    // The writer has gone: what arrived is the whole body.
    finishInput();
    return;
  }
  int64_t todo = TSVIONTodoGet(input_vio);
  if (todo > 0) {
    TSIOBufferReader reader = TSVIOReaderGet(input_vio);
    int64_t take = std::min(todo, TSIOBufferReaderAvail(reader));
    int64_t left = take;
    for (TSIOBufferBlock block = TSIOBufferReaderStart(reader); block != nullptr && left > 0;
         block = TSIOBufferBlockNext(block)) {
      int64_t length = 0;
      const char* data = TSIOBufferBlockReadStart(block, reader, &length);
      length = std::min(length, left);
      if (data != nullptr && length > 0 && !input_complete_) {
        consume(std::string_view(data, static_cast<std::size_t>(length)));
      }
      left -= length;
    }
    TSIOBufferReaderConsume(reader, take);
    TSVIONDoneSet(input_vio, TSVIONDoneGet(input_vio) + take);
    if (TSVIONTodoGet(input_vio) > 0) {
      if (take > 0) TSContCall(TSVIOContGet(input_vio), TS_EVENT_VCONN_WRITE_READY, input_vio);
      return;
    }
  }
  finishInput();
  TSContCall(TSVIOContGet(input_vio), TS_EVENT_VCONN_WRITE_COMPLETE, input_vio);
}

void TransformationPlugin::finishInput() {
  if (input_complete_) return;
  input_complete_ = true;
  handleInputComplete();
  // A transformation that forgot to end its output still ends the body.
  setOutputComplete();
}

bool TransformationPlugin::produce(std::string_view data) { return output_.write(data); }

void TransformationPlugin::setOutputComplete() { output_.complete(); }

}  // namespace tsext
