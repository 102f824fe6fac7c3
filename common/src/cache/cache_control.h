#pragma once
// The decisions of the cache purge and scan intercept (CacheUtility), free
// of the proxy so they are tested on their own: reading the request body,
// turning scanned cache URLs into keys, matching them against the body's
// glob patterns and writing the JSON reply.
//
// Thread safety: plain values; each intercept uses its own.

#include <string>
#include <string_view>
#include <vector>

namespace cdn_common {

// What the request body asks for.
struct CacheControlRequest {
  std::vector<std::string> patterns;  // glob patterns, body order
  bool ignore_query = false;
  bool ok = true;     // false: the body could not be read
  std::string error;  // the parser's message when !ok
};

// Reads the whole body (one JSON object). "urls" may be a list of strings,
// one string, or an object whose values (in key order) are strings; missing
// or null gives no pattern. "ignore_query" counts only when it is a bool.
// On failure: ok false, the message in error, no patterns, ignore_query false.
CacheControlRequest parseCacheControlBody(std::string_view body);

// The key a scanned URL is matched and removed by: with ignore_query, the
// URL up to its first "?".
std::string cacheKeyOf(std::string_view url, bool ignore_query);

// Every scanned key that matches a pattern (case-sensitive glob), once per
// matching pattern, in scan order.
std::vector<std::string> matchScannedUrls(const std::vector<std::string>& scanned,
                                          const std::vector<std::string>& patterns);

// Reply documents, compact, keys sorted, non-ASCII as it is and invalid
// UTF-8 replaced by U+FFFD so the reply is always valid JSON.
std::string listReplyJson(const CacheControlRequest& request, const std::vector<std::string>& matches);
std::string removeReplyJson(bool result, const std::string& error);
// The full HTTP response carrying a reply document.
std::string httpReply(const std::string& json);

}  // namespace cdn_common
