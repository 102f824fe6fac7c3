/*
 * Sends HTTP requests with libcurl to the local control service and returns status and body. Get
 * and Delete form the URL and the optional JSON body, and both go through Do, which uses a fresh
 * curl handle for each call. Replies gather in a size-limited sink. Transport failures become
 * errors, while an HTTP error status is an ordinary reply.
 */
#include "internal/atsop/localctl.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace atsop {

namespace {

void GlobalInit() {
  // libcurl's global setup belongs before the first handle; the flag lets many clients be
  // constructed, even at once, with a single setup.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Sink {
  std::string body;
  bool overflow = false;
};

// Write callback for libcurl, which may deliver the body in several pieces. A total of exactly
// kMaxReplyBody still fits; a piece that would pass it is dropped whole.
size_t Collect(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t len = size * n;
  if (sink->body.size() + len > kMaxReplyBody) {
    sink->overflow = true;
    return 0;  // aborts the transfer
  }
  sink->body.append(data, len);
  return len;
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

LocalClient::LocalClient(std::string base) : base_(std::move(base)) { GlobalInit(); }

std::string Escape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Works on bytes, unsigned so that the shift gives an index from 0 to 15. A space (0x20) becomes
  // "%20", and a two-byte UTF-8 letter becomes two such groups.
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

xerrors::Result<LocalReply> LocalClient::Get(std::string_view path, const std::vector<QueryParam>& query,
                                             std::chrono::milliseconds timeout) const {
  std::string url = Url(path);
  char sep = '?';
  // Keys and values are appended as they stand, so a caller has to run Escape first on text
  // holding "&", spaces or the like. Two parameters give "?a=1&b=2".
  for (const auto& [k, v] : query) {
    url.push_back(sep);
    url += k;
    url.push_back('=');
    url += v;
    sep = '&';
  }
  return Do("GET", url, nullptr, timeout);
}

xerrors::Result<LocalReply> LocalClient::Delete(std::string_view path, const std::string& json_body,
                                                std::chrono::milliseconds timeout) const {
  return Do("DELETE", Url(path), &json_body, timeout);
}

xerrors::Result<LocalReply> LocalClient::Do(const char* method, const std::string& url, const std::string* body,
                                            std::chrono::milliseconds timeout) const {
  std::unique_ptr<CURL, EasyDeleter> h(curl_easy_init());
  if (!h) return xerrors::Error::Plain("curl_easy_init failed");
  curl_slist* raw = curl_slist_append(nullptr, "Host: localhost");
  if (body) raw = curl_slist_append(raw, "Content-Type: application/json; charset=utf-8");
  // An empty value removes the header, so libcurl does not hold back a larger body waiting for a
  // "100 Continue".
  raw = curl_slist_append(raw, "Expect:");
  // libcurl does not copy the list, so it has to stay alive until the transfer is over.
  std::unique_ptr<curl_slist, ListDeleter> headers(raw);
  Sink sink;
  CURL* c = h.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_IPRESOLVE, CURL_IPRESOLVE_V4);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http");
  // Keeps libcurl from using signals for timeouts, which matters in a program with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Bypasses proxies set in the environment; these requests are meant for the local machine.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  // Limits the whole transfer, connecting included; libcurl takes 0 as no limit.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  // Setting POSTFIELDS below would make this a POST; the custom method keeps the verb DELETE while
  // the body is still sent.
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method);
  if (body) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->data());
    // The explicit size lets the body contain zero bytes. The data is not copied, so body must
    // outlive the perform call.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
  }
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  CURLcode rc = curl_easy_perform(c);
  // Tested before rc, because the aborted transfer would otherwise be reported as a general write
  // error.
  if (sink.overflow) return xerrors::Error::Plain(std::string(method) + " " + url + ": reply body too large");
  if (rc != CURLE_OK) {
    return xerrors::Error::Plain(std::string(method) + " " + url + ": " + curl_easy_strerror(rc));
  }
  LocalReply reply;
  // A 404 or 500 arrives here too, so callers must check status themselves.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
  reply.body = std::move(sink.body);
  return reply;
}

}  // namespace atsop
