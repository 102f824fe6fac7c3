#pragma once
// The parsers' warnings as entries of a logger: the message with its one
// field.
//
// Thread safety: as the logger, usable from any thread.

#include <string>
#include <string_view>
#include <utility>

#include "common/logkit/logkit.h"
#include "internal/loggrips/parse.h"

namespace loggrips {

class LogWarner final : public Warner {
 public:
  explicit LogWarner(logkit::Logger logger) : logger_(std::move(logger)) {}
  void Warn(std::string_view message, std::string_view key, std::string_view value) const override {
    logger_.Warn(message, logkit::String(std::string(key), value));
  }

 private:
  logkit::Logger logger_;
};

}  // namespace loggrips
