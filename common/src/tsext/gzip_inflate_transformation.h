#pragma once
// Gzip inflate transformation: a TransformationPlugin over GzipInflater
// (zlib), for origin responses that arrive gzip-compressed and that later
// transformations (minification, link rewriting, compression) need as plain
// text. Corrupt input is logged and the body ends where the damage begins.
// The response's Content-Encoding field is left as it is; the caller decides
// what the client gets.
//
// Thread safety: driven by the proxy under the transaction's mutex.

#include <string_view>

#include "common/src/tsext/gzip_inflater.h"
#include "common/src/tsext/transformation_plugin.h"

namespace tsext::transformations {

class GzipInflateTransformation : public TransformationPlugin {
 public:
  GzipInflateTransformation(TSHttpTxn txn, TransformationPlugin::Type type);
  ~GzipInflateTransformation() override;

  void consume(std::string_view data) override;
  void handleInputComplete() override;

 private:
  GzipInflater inflater_;
  bool reported_ = false;
};

}  // namespace tsext::transformations
