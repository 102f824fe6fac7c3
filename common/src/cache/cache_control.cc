/*
 * Turns a request body into glob patterns and a flag, filters scanned URLs by them, and wraps the
 * outcome as JSON in an HTTP response. The functions share no state: the caller carries the
 * CacheControlRequest from parsing to the reply. Parse failures travel inside that struct and not
 * as exceptions.
 */
#include "common/src/cache/cache_control.h"

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "common/src/glob.h"

namespace cdn_common {
namespace {

// Scanned URLs may hold any bytes. The default strict handler would throw on a bad one, and the
// reply functions catch nothing.
std::string dumpJson(const nlohmann::json& doc) {
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

CacheControlRequest parseCacheControlBody(std::string_view body) {
  CacheControlRequest request;
  try {
    nlohmann::json doc = nlohmann::json::parse(body.begin(), body.end());
    if (!doc.is_object()) throw std::invalid_argument("request body is not a JSON object");
    auto it = doc.find("urls");
    if (it != doc.end() && !it->is_null()) {
      if (it->is_array() || it->is_object()) {
        // get throws on a value that is not a string. For ["a",1] the "a" is already stored by
        // then, which is why the handler below clears the patterns.
        for (const auto& element : *it) request.patterns.push_back(element.get<std::string>());
      } else {
        request.patterns.push_back(it->get<std::string>());
      }
    }
    auto iq = doc.find("ignore_query");
    request.ignore_query = iq != doc.end() && iq->is_boolean() && iq->get<bool>();
  } catch (const std::exception& e) {
    request.ok = false;
    request.error = e.what();
    request.patterns.clear();
    request.ignore_query = false;
  }
  return request;
}

std::string cacheKeyOf(std::string_view url, bool ignore_query) {
  if (ignore_query) {
    auto q = url.find('?');
    if (q != std::string_view::npos) url = url.substr(0, q);
  }
  return std::string(url);
}

std::vector<std::string> matchScannedUrls(const std::vector<std::string>& scanned,
                                          const std::vector<std::string>& patterns) {
  std::vector<std::string> matches;
  for (const std::string& url : scanned) {
    for (const std::string& pattern : patterns) {
      if (globMatch(pattern, url, false)) matches.push_back(url);
    }
  }
  return matches;
}

std::string listReplyJson(const CacheControlRequest& request, const std::vector<std::string>& matches) {
  nlohmann::json doc;
  doc["result"] = request.ok;
  if (request.ok) {
    doc["urls"] = matches;
  } else {
    doc["error"] = request.error;
  }
  return dumpJson(doc);
}

std::string removeReplyJson(bool result, const std::string& error) {
  nlohmann::json doc;
  doc["result"] = result;
  if (!result) doc["error"] = error;
  return dumpJson(doc);
}

std::string httpReply(const std::string& json) {
  std::string out = "HTTP/1.1 200 OK\r\nContent-Type:application/json\r\nContent-Length: ";
  // size() counts bytes, as Content-Length requires: "é" in a URL adds 2.
  out += std::to_string(json.size());
  out += "\r\n\r\n";
  out += json;
  return out;
}

}  // namespace cdn_common
