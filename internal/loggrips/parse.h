#pragma once
// The record parsers of the three pipes: one trimmed line in, one node-log
// record (or an error) out. They read the line in place through string views
// and allocate only for the text fields of the record they fill.
//
//   parseRawLogging: an access-log line of the proxy ("report" format: 16
//     fields, at least 13 present) into a rawAtsLog record;
//   parseRealFlow:   "<unix seconds> <host> <bytes>" into a siteRealFlowInfo;
//   parseWAF:        a security event of 16 fields into a WafLog.
//
// Numbers that do not parse count as 0 in the access-log and security-event
// records and are logged at warning level ("日志文件解析" with the field's
// label); a real-flow line with a bad number is refused as a whole.
//
// Warnings go to a `Warner` (the gripper's is the agent's logger, see
// log_warner.h), so the parsers carry no logging library and build anywhere,
// the fuzzing compiler included.
//
// Thread safety: pure functions; a Warner must be safe from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/nodelog/v1/logger.pb.h"
#include "pkg/xerrors/error.h"

namespace loggrips {

// Receives one warning: its message and its one field.
class Warner {
 public:
  virtual ~Warner() = default;
  virtual void Warn(std::string_view message, std::string_view key, std::string_view value) const = 0;
};
// Drops every warning.
const Warner& NoWarnings();

xerrors::Result<nodelog::v1::rawAtsLog> parseRawLogging(std::string_view line, const Warner& warn);
xerrors::Result<nodelog::v1::siteRealFlowInfo> parseRealFlow(std::string_view line);
xerrors::Result<nodelog::v1::WafLog> parseWAF(std::string_view line, const Warner& warn);

// `text` as a decimal integer; 0 (or the nearest 64-bit limit when the number
// is too large) and the warning "日志文件解析" {label: text} otherwise.
int64_t parse2Int64(std::string_view text, std::string_view label, const Warner& warn);
// `text` as an integer whose base follows its prefix ("0x", "0b", "0o" or a
// leading "0", else decimal; "_" between digits); the error text is the whole
// line, ": " and the reason.
xerrors::Result<int64_t> parseInt64(std::string_view text, std::string_view line);
// The host of a URL cut at its first colon; empty when the URL does not parse
// or has no host.
std::string parseDomain(std::string_view url);
// A query component decoded: "%XY" escapes and "+" as a blank; nothing when a
// "%" is not followed by two hexadecimal digits.
std::optional<std::string> QueryUnescape(std::string_view text);
// QueryUnescape into `out` (reusing its storage); false on a broken escape.
bool QueryUnescapeTo(std::string_view text, std::string* out);

}  // namespace loggrips
