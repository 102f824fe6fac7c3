/*
 * Compresses a body as it streams through the proxy: each piece goes into the deflater and
 * whatever gzip output comes back is produced downstream. The end of input flushes the remainder
 * and closes the output. Failures are logged, not thrown.
 */
#include "common/src/tsext/gzip_deflate_transformation.h"

#include <string>

#include "common/src/tsext/ts_log.h"

namespace tsext::transformations {
namespace {
constexpr char kTag[] = "cdn_common";
}

GzipDeflateTransformation::GzipDeflateTransformation(TSHttpTxn txn, TransformationPlugin::Type type, int level,
                                                     int64_t* in_bytes, int64_t* out_bytes)
    : TransformationPlugin(txn, type), deflater_(level, in_bytes, out_bytes) {
  if (!deflater_.ok()) TSEXT_ERROR(kTag, "gzip deflate could not be initialised (level %d)", level);
}

GzipDeflateTransformation::~GzipDeflateTransformation() = default;

void GzipDeflateTransformation::consume(std::string_view data) {
  std::string out;
  if (!deflater_.feed(data, out)) {
    TSEXT_ERROR(kTag, "gzip deflate failed while compressing %zu bytes", data.size());
    return;
  }
  // zlib buffers input, so a small piece often yields no output yet.
  if (!out.empty()) produce(out);
}

void GzipDeflateTransformation::handleInputComplete() {
  std::string out;
  if (!deflater_.finish(out)) TSEXT_ERROR(kTag, "gzip deflate failed to end the stream");
  if (!out.empty()) produce(out);
  // Must follow the last produce(), and runs after a failure too, so that the output still ends.
  setOutputComplete();
}

}  // namespace tsext::transformations
