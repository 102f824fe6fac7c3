#pragma once
// httpc: the agent's outbound HTTP calls to the control centre and to the
// edge plug-in's local statistics call (libcurl). One request per call, no
// retries, bounded in time (the whole exchange) and in memory (the reply body
// is cut at `max_reply` bytes and the request fails).
//
// Thread safety: Do may be called from any thread; each call uses its own
// handle.

#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "pkg/xerrors/error.h"

namespace httpc {

struct Request {
  std::string method = "GET";  // "GET" or "POST"
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Whole exchange, connection included.
  std::chrono::milliseconds timeout{1000};
  size_t max_reply = 1 << 20;
};

struct Reply {
  long status = 0;
  std::string body;
};

// Sends `req`; an error when it could not be sent or no complete reply
// arrived in time. Error texts carry the URL with its password hidden.
xerrors::Result<Reply> Do(const Request& req);

}  // namespace httpc
