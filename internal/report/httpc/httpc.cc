#include "internal/report/httpc/httpc.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <strings.h>

#include "pkg/xnet/url/url.h"

namespace httpc {

namespace {

struct Sink {
  std::string* body;
  size_t max;
  bool overflow = false;
};

size_t WriteBody(char* data, size_t size, size_t nmemb, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t n = size * nmemb;
  if (sink->body->size() + n > sink->max) {
    sink->overflow = true;
    return 0;  // makes curl fail the transfer
  }
  sink->body->append(data, n);
  return n;
}

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

xerrors::Result<Reply> Do(const Request& req) {
  GlobalInit();
  std::unique_ptr<CURL, EasyDeleter> h(curl_easy_init());
  if (!h) return xerrors::Error::Plain("http client: cannot create a handle");
  CURL* c = h.get();

  std::unique_ptr<curl_slist, ListDeleter> headers;
  for (const auto& [k, v] : req.headers) {
    std::string line = v.empty() ? k + ";" : k + ": " + v;
    headers.reset(curl_slist_append(headers.release(), line.c_str()));
  }
  if (req.method == "POST") {
    // No content type unless the caller gives one: the pack upload sends raw bytes.
    bool has_type = false;
    for (const auto& [k, v] : req.headers) has_type = has_type || strcasecmp(k.c_str(), "Content-Type") == 0;
    if (!has_type) headers.reset(curl_slist_append(headers.release(), "Content-Type:"));
    headers.reset(curl_slist_append(headers.release(), "Expect:"));
  }

  Reply reply;
  Sink sink{&reply.body, req.max_reply};
  char err_buf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, WriteBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, err_buf);
  if (req.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }
  if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

  const CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    std::string why = sink.overflow ? "reply larger than " + std::to_string(req.max_reply) + " bytes"
                                    : (err_buf[0] != 0 ? std::string(err_buf) : curl_easy_strerror(rc));
    return xerrors::Error::Plain(req.method + " " + url::RedactURLs(req.url) + ": " + url::RedactURLs(why));
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
  return reply;
}

}  // namespace httpc
