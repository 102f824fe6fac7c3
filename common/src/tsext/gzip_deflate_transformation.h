#pragma once
// Gzip deflate transformation with a compression level and byte counters,
// for the compression features. The stock class library's deflate
// transformation takes neither, so this one is built on the library's
// TransformationPlugin and GzipDeflater (zlib).
//
// Counters: `in_bytes` is raised by every body byte the transformation
// consumes (the body as it reaches the transformation), `out_bytes` by every
// gzip byte it produces. Either may be null. They point into the owning
// transaction handler, which outlives the transformation (both are plug-ins
// of the same transaction and are destroyed when it closes).
//
// Thread safety: driven by the proxy on the transaction's threads, one event
// at a time.

#include <cstdint>
#include <string_view>

#include <tscpp/api/TransformationPlugin.h>

#include "common/src/tsext/gzip_deflater.h"

namespace tsext::transformations {

class GzipDeflateTransformation : public atscppapi::TransformationPlugin {
 public:
  GzipDeflateTransformation(atscppapi::Transaction& transaction, atscppapi::TransformationPlugin::Type type,
                            int level, int64_t* in_bytes, int64_t* out_bytes);
  ~GzipDeflateTransformation() override;

  void consume(std::string_view data) override;
  void handleInputComplete() override;

 private:
  GzipDeflater deflater_;
};

}  // namespace tsext::transformations
