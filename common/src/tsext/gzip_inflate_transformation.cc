#include "common/src/tsext/gzip_inflate_transformation.h"

#include "common/src/log_thinner.h"

namespace tsext::transformations {
namespace {
constexpr char kTag[] = "cdn_common";
}

GzipInflateTransformation::GzipInflateTransformation(TSHttpTxn txn, TransformationPlugin::Type type)
    : TransformationPlugin(txn, type) {}

GzipInflateTransformation::~GzipInflateTransformation() = default;

void GzipInflateTransformation::consume(std::string_view data) {
  if (inflater_.feed(data, [this](std::string_view out) { produce(out); })) return;
  // A client repeats a corrupt origin body at will (new query strings miss
  // the cache): one line per transformation, and those thinned.
  if (!reported_) {
    reported_ = true;
    CDN_LOG_THINNED(kError, kTag, "gzip inflate failed: %s", inflater_.error().c_str());
  }
}

void GzipInflateTransformation::handleInputComplete() {
  if (inflater_.ok() && !inflater_.complete()) CDN_LOG_THINNED(kWarn, kTag, "gzip body ended inside its stream");
  setOutputComplete();
}

}  // namespace tsext::transformations
