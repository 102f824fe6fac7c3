#pragma once
// The HeaderEditor over one of the proxy's headers (tsext::HttpHeader), for
// the plug-in modules. Header-only: only binaries that already link the
// tsext layer include it.

#include <utility>

#include "common/src/header_editor.h"
#include "common/src/tsext/http_header.h"

namespace cdn_common {

class TsHeaderEditor : public HeaderEditor {
 public:
  TsHeaderEditor() = default;
  explicit TsHeaderEditor(tsext::HttpHeader header) : header_(std::move(header)) {}

  bool valid() const override { return header_.valid(); }
  int status() const override { return header_.status(); }
  void setStatus(int status, std::string_view reason) override {
    header_.setStatus(status);
    header_.setReason(reason);
  }
  int version() const override { return header_.version(); }
  std::optional<std::string> fieldValues(std::string_view name) const override { return header_.fieldValues(name); }
  std::string firstValue(std::string_view name) const override { return header_.firstValue(name); }
  void setField(std::string_view name, std::string_view value) override { header_.setField(name, value); }
  void appendField(std::string_view name, std::string_view value) override { header_.appendField(name, value); }
  bool eraseField(std::string_view name) override { return header_.eraseField(name); }

 private:
  tsext::HttpHeader header_;
};

}  // namespace cdn_common
