#pragma once
// Gzip inflate transformation: a TransformationPlugin over GzipInflater
// (zlib), for origin responses that arrive gzip-compressed and that later
// transformations (minification, link rewriting, compression) need as plain
// text. Corrupt input is logged and the body ends where the damage begins.
// The response's Content-Encoding field is left as it is; the caller decides
// what the client gets.
//
// With Input::kWhenLabelledGzip the transformation is added before the
// caller knows which response the proxy will send through it (a stored
// object or the origin's answer): it inflates the body only when the
// response it transforms is labelled "Content-Encoding: gzip", and passes
// any other body on unchanged.
//
// Thread safety: driven by the proxy under the transaction's mutex.

#include <string_view>

#include "common/src/tsext/gzip_inflater.h"
#include "common/src/tsext/transformation_plugin.h"

namespace tsext::transformations {

class GzipInflateTransformation : public TransformationPlugin {
 public:
  enum class Input {
    kGzip,              // the body is gzip-compressed
    kWhenLabelledGzip,  // inflated only when its response says gzip
  };

  GzipInflateTransformation(TSHttpTxn txn, TransformationPlugin::Type type, Input input = Input::kGzip);
  ~GzipInflateTransformation() override;

  void consume(std::string_view data) override;
  void handleInputComplete() override;

 private:
  enum class Mode { kUndecided, kInflate, kPass };
  // For kWhenLabelledGzip, at the body's first bytes.
  Mode decide(std::string_view first) const;

  GzipInflater inflater_;
  Mode mode_;
  bool reported_ = false;
};

}  // namespace tsext::transformations
