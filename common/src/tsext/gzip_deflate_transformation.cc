#include "common/src/tsext/gzip_deflate_transformation.h"

#include <string>

#include <ts/ts.h>

namespace tsext::transformations {
namespace {
constexpr char kTag[] = "cdn_common";
}

GzipDeflateTransformation::GzipDeflateTransformation(atscppapi::Transaction& transaction,
                                                     atscppapi::TransformationPlugin::Type type, int level,
                                                     int64_t* in_bytes, int64_t* out_bytes)
    : atscppapi::TransformationPlugin(transaction, type), deflater_(level, in_bytes, out_bytes) {
  if (!deflater_.ok()) TSError("[%s] gzip deflate could not be initialised (level %d)", kTag, level);
}

GzipDeflateTransformation::~GzipDeflateTransformation() = default;

void GzipDeflateTransformation::consume(std::string_view data) {
  std::string out;
  if (!deflater_.feed(data, out)) {
    TSError("[%s] gzip deflate failed while compressing %zu bytes", kTag, data.size());
    return;
  }
  if (!out.empty()) produce(out);
}

void GzipDeflateTransformation::handleInputComplete() {
  std::string out;
  if (!deflater_.finish(out)) TSError("[%s] gzip deflate failed to end the stream", kTag);
  if (!out.empty()) produce(out);
  setOutputComplete();
}

}  // namespace tsext::transformations
