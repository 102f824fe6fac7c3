#pragma once
// Gzip deflate transformation with a compression level and byte counters,
// for the compression features: a TransformationPlugin over GzipDeflater
// (zlib).
//
// Counters: `in_bytes` is raised by every body byte the transformation
// consumes (the body as it reaches the transformation), `out_bytes` by every
// gzip byte it produces. Either may be null. They point into the owning
// transaction handler, which outlives the transformation's work (both belong
// to the same transaction, and the body has ended before it closes).
//
// Thread safety: driven by the proxy under the transaction's mutex.

#include <cstdint>
#include <string_view>

#include "common/src/tsext/gzip_deflater.h"
#include "common/src/tsext/transformation_plugin.h"

namespace tsext::transformations {

class GzipDeflateTransformation : public TransformationPlugin {
 public:
  GzipDeflateTransformation(TSHttpTxn txn, TransformationPlugin::Type type, int level, int64_t* in_bytes,
                            int64_t* out_bytes);
  ~GzipDeflateTransformation() override;

  void consume(std::string_view data) override;
  void handleInputComplete() override;

 private:
  GzipDeflater deflater_;
};

}  // namespace tsext::transformations
