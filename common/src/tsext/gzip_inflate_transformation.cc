#include "common/src/tsext/gzip_inflate_transformation.h"

#include "common/src/tsext/ts_log.h"

namespace tsext::transformations {
namespace {
constexpr char kTag[] = "cdn_common";
}

GzipInflateTransformation::GzipInflateTransformation(TSHttpTxn txn, TransformationPlugin::Type type)
    : TransformationPlugin(txn, type) {}

GzipInflateTransformation::~GzipInflateTransformation() = default;

void GzipInflateTransformation::consume(std::string_view data) {
  if (inflater_.feed(data, [this](std::string_view out) { produce(out); })) return;
  if (!reported_) {
    reported_ = true;
    TSEXT_ERROR(kTag, "gzip inflate failed: %s", inflater_.error().c_str());
  }
}

void GzipInflateTransformation::handleInputComplete() {
  if (inflater_.ok() && !inflater_.complete()) TSEXT_WARN(kTag, "gzip body ended inside its stream");
  setOutputComplete();
}

}  // namespace tsext::transformations
