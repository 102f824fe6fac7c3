#include "common/src/ts_request_view.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <tscpp/api/ClientRequest.h>
#include <tscpp/api/Headers.h>
#include <tscpp/api/Transaction.h>
#include <tscpp/api/Url.h>

namespace cdn_common {

std::string TsRequestView::pristineScheme() const { return txn_.getClientRequest().getPristineUrl().getScheme(); }
std::string TsRequestView::pristineHost() const { return txn_.getClientRequest().getPristineUrl().getHost(); }
std::string TsRequestView::pristinePath() const { return txn_.getClientRequest().getPristineUrl().getPath(); }
std::string TsRequestView::pristineQuery() const { return txn_.getClientRequest().getPristineUrl().getQuery(); }
std::string TsRequestView::pristineUrl() const {
  return txn_.getClientRequest().getPristineUrl().getUrlString();
}

int TsRequestView::method() const { return static_cast<int>(txn_.getClientRequest().getMethod()); }
int TsRequestView::httpVersion() const { return static_cast<int>(txn_.getClientRequest().getVersion()); }

std::optional<std::string> TsRequestView::header(std::string_view name) const {
  atscppapi::Headers& headers = txn_.getClientRequest().getHeaders();
  auto it = headers.find(name.data(), static_cast<int>(name.size()));
  if (it == headers.end()) return std::nullopt;
  return (*it).values(",");
}

std::string TsRequestView::clientAddress() const {
  const sockaddr* sa = txn_.getClientAddress();
  if (sa == nullptr) return {};
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
  } else if (sa->sa_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, buf, sizeof buf);
  }
  return buf;
}

}  // namespace cdn_common
