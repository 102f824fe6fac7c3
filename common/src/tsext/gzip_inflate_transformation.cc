/*
 * Inflates a gzip body on its way through the proxy, or passes it on untouched, according to a
 * mode that is fixed at construction or by the first piece consumed. In inflate mode the
 * inflater's sink calls produce() directly, so output leaves in chunks. Once the inflater fails,
 * later pieces are dropped and the output still ends normally.
 */
#include "common/src/tsext/gzip_inflate_transformation.h"

#include "common/src/ascii_fold.h"
#include "common/src/log_thinner.h"
#include "common/src/tsext/http_header.h"

namespace tsext::transformations {
namespace {
constexpr char kTag[] = "cdn_common";
}

GzipInflateTransformation::GzipInflateTransformation(TSHttpTxn txn, TransformationPlugin::Type type, Input input)
    : TransformationPlugin(txn, type), mode_(input == Input::kGzip ? Mode::kInflate : Mode::kUndecided) {}

GzipInflateTransformation::~GzipInflateTransformation() = default;

GzipInflateTransformation::Mode GzipInflateTransformation::decide(std::string_view first) const {
  TSMBuffer buf = nullptr;
  TSMLoc loc = nullptr;
  if (TSHttpTxnTransformRespGet(transaction(), &buf, &loc) == TS_SUCCESS) {
    const HttpHeader response(buf, loc);
    const std::string encoding = cdn_common::lowerAscii(response.firstValue("Content-Encoding"));
    // The label is lower-cased first, so "GZIP" also matches; a missing field gives an empty
    // string and the body passes unchanged.
    return encoding == "gzip" || encoding == "x-gzip" ? Mode::kInflate : Mode::kPass;
  }
  // No response header to read: the body's own gzip magic decides.
  return first.size() >= 2 && first[0] == '\x1f' && first[1] == '\x8b' ? Mode::kInflate : Mode::kPass;
}

void GzipInflateTransformation::consume(std::string_view data) {
  // Decided once: the mode must not change in the middle of a body.
  if (mode_ == Mode::kUndecided) mode_ = decide(data);
  if (mode_ == Mode::kPass) {
    produce(data);
    return;
  }
  if (inflater_.feed(data, [this](std::string_view out) { produce(out); })) return;
  // A client repeats a corrupt origin body at will (new query strings miss
  // the cache): one line per transformation, and those thinned.
  if (!reported_) {
    reported_ = true;
    CDN_LOG_THINNED(kError, kTag, "gzip inflate failed: %s", inflater_.error().c_str());
  }
}

void GzipInflateTransformation::handleInputComplete() {
  // Skips a stream already reported as broken. An empty body under kGzip does warn, since no
  // member ever ended.
  if (mode_ == Mode::kInflate && inflater_.ok() && !inflater_.complete()) {
    CDN_LOG_THINNED(kWarn, kTag, "gzip body ended inside its stream");
  }
  setOutputComplete();
}

}  // namespace tsext::transformations
