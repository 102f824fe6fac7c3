#pragma once
// localctl: the agent's one client of the edge plug-in's local control API.
//
// The plug-in answers only requests whose socket peer is 127.0.0.1, and
// "localhost" may resolve to ::1, so every request goes to 127.0.0.1 over
// IPv4 and carries the header "Host: localhost". No request is retried; each
// call names its own time-out and the reply body is capped.
//
// Thread safety: a LocalClient is immutable; calls may run from any task at
// once (each uses its own transfer handle).

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/xerrors/error.h"

namespace atsop {

// The plug-in's listener (port 80 of the loopback host).
inline constexpr const char kLocalBase[] = "http://127.0.0.1";

// Per-call time-outs.
inline constexpr std::chrono::milliseconds kProbeTimeout{5000};      // "/_get_proxy_stats"
inline constexpr std::chrono::milliseconds kIPDataTimeout{200};      // "/_update_ip_data"
inline constexpr std::chrono::milliseconds kDefaultTimeout{300000};  // "/_update_config", purges

// Reply bodies beyond this are a failure (the statistics reply is the largest).
inline constexpr size_t kMaxReplyBody = size_t{16} << 20;

struct LocalReply {
  long status = 0;
  std::string body;
  bool Ok() const { return status >= 200 && status <= 299; }
};

// One query parameter; `value` is sent exactly as given (callers escape what
// needs escaping, see Escape).
using QueryParam = std::pair<std::string, std::string>;

class LocalClient {
 public:
  // `base` is kLocalBase in the agent; unit tests point it at a loopback fake
  // ("http://127.0.0.1:<port>").
  explicit LocalClient(std::string base = kLocalBase);

  xerrors::Result<LocalReply> Get(std::string_view path, const std::vector<QueryParam>& query,
                                  std::chrono::milliseconds timeout) const;
  // A DELETE with a JSON body ("application/json; charset=utf-8").
  xerrors::Result<LocalReply> Delete(std::string_view path, const std::string& json_body,
                                     std::chrono::milliseconds timeout) const;

  // The address of `path` as requests use it (for log fields).
  std::string Url(std::string_view path) const { return base_ + std::string(path); }

 private:
  xerrors::Result<LocalReply> Do(const char* method, const std::string& url, const std::string* body,
                                 std::chrono::milliseconds timeout) const;
  std::string base_;
};

// Percent-escapes everything but unreserved characters (RFC 3986).
std::string Escape(std::string_view text);

}  // namespace atsop
