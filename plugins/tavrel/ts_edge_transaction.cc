/*
 * Gives the site features their hold on one proxy transaction: its URL, headers, cache state and
 * response body. The URL getters and setters share one URL object that url() fetches on first use,
 * and the header editors are likewise made once and reused. Body work is different: the add
 * methods attach transformations that run later, as the body arrives, and outlive this object.
 */
#include "plugins/tavrel/ts_edge_transaction.h"

#include <string>
#include <utility>

#include "common/src/socket_address.h"
#include "common/src/tsext/gzip_deflate_transformation.h"
#include "common/src/tsext/gzip_inflate_transformation.h"
#include "common/src/tsext/transformation_plugin.h"
#include "plugins/tavrel/host_lookup.h"
#include "plugins/tavrel/tavrel_log.h"

namespace tavrel {
namespace {

// The site features format their debug lines only while the proxy's debug
// tag is on.
bool proxyDebugOn() { return TSIsDebugTagSet(kTavrelTag) != 0; }
// The comma operator stores the gate as a side effect of loading the plugin; the bool only carries
// the initializer and is not read.
[[maybe_unused]] const bool g_gate_installed = (g_site_debug_gate.store(&proxyDebugOn), true);

// Collects a response body up to kMaxRewriteBody bytes and emits the
// rewrite of it at its end; past the bound it passes what it has and the
// rest through unchanged.
class BufferedRewriteTransformation : public tsext::TransformationPlugin {
 public:
  BufferedRewriteTransformation(TSHttpTxn txn, const char* name, BodyRewrite rewrite)
      : TransformationPlugin(txn, RESPONSE_TRANSFORMATION), name_(name), rewrite_(std::move(rewrite)) {}

  void consume(std::string_view data) override {
    if (passing_) {
      produce(data);
      return;
    }
    // Tested before appending, so body_ itself stays within the bound. The limit is inclusive:
    // with 4194000 bytes held, 304 more reach 4194304 and are still collected, while 305 switch to
    // passing.
    if (body_.size() + data.size() > kMaxRewriteBody) {
      TAVREL_DEBUG("%s: body above %zu bytes passes unchanged", name_, kMaxRewriteBody);
      passing_ = true;
      produce(body_);
      produce(data);
      // Swapping with a temporary releases the buffer now; clear() would usually keep its capacity
      // until the transaction closes.
      std::string().swap(body_);
      return;
    }
    body_.append(data);
  }

  void handleInputComplete() override {
    // After a switch to passing, everything has gone out already. An empty body still goes through
    // rewrite_, which may produce content.
    if (!passing_) produce(rewrite_(body_));
    setOutputComplete();
  }

 private:
  const char* name_;
  BodyRewrite rewrite_;
  std::string body_;
  bool passing_ = false;
};

}  // namespace

TsEdgeTransaction::TsEdgeTransaction(tsext::Transaction& transaction, int64_t* deflate_in, int64_t* deflate_out)
    : transaction_(transaction),
      deflate_in_(deflate_in),
      deflate_out_(deflate_out),
      request_(transaction.handle()) {}

bool TsEdgeTransaction::debugOn() const {
  if (!debug_) debug_ = siteDebugOn();
  return *debug_;
}

std::string TsEdgeTransaction::incomingAddress() const {
  return cdn_common::socketAddressText(transaction_.incomingAddress());
}

const tsext::Url& TsEdgeTransaction::url() const {
  // Both members are filled together, so client_request_ is set once url() has returned, which
  // effectiveHost() relies on.
  if (!url_) {
    client_request_ = transaction_.clientRequest();
    url_ = client_request_->url();
  }
  return *url_;
}

std::string TsEdgeTransaction::effectiveUrl() const { return url().string(); }
std::string TsEdgeTransaction::effectiveHost() const {
  // A remapped request keeps the origin's host in the URL; a request in
  // origin form may carry it only in the Host field.
  std::string host(url().host());
  if (host.empty() && client_request_) host = client_request_->firstValue("Host");
  // Cuts a port off: "site.test:8080" gives "site.test". Without a colon find() returns npos and
  // substr keeps the whole host.
  return host.substr(0, host.find(':'));
}
int TsEdgeTransaction::effectivePort() const { return url().port(); }
std::string TsEdgeTransaction::effectivePath() const { return std::string(url().path()); }
std::string TsEdgeTransaction::effectiveQuery() const { return std::string(url().query()); }
void TsEdgeTransaction::setEffectivePath(std::string_view path) { const_cast<tsext::Url&>(url()).setPath(path); }
void TsEdgeTransaction::setEffectiveQuery(std::string_view query) { const_cast<tsext::Url&>(url()).setQuery(query); }

cdn_common::HeaderEditor& TsEdgeTransaction::serverRequest() {
  if (!server_request_) server_request_.emplace(transaction_.serverRequest());
  return *server_request_;
}
cdn_common::HeaderEditor& TsEdgeTransaction::serverResponse() {
  if (!server_response_) server_response_.emplace(transaction_.serverResponse());
  return *server_response_;
}
cdn_common::HeaderEditor& TsEdgeTransaction::clientResponse() {
  if (!client_response_) client_response_.emplace(transaction_.clientResponse());
  return *client_response_;
}

void TsEdgeTransaction::forbidStoring() { TSHttpTxnServerRespNoStoreSet(transaction_.handle(), 1); }

bool TsEdgeTransaction::setCacheKey(std::string_view url) {
  return TSCacheUrlSet(transaction_.handle(), url.data(), static_cast<int>(url.size())) == TS_SUCCESS;
}

// kNone covers two cases: the proxy has no lookup status to give, or gives one this switch does
// not list.
CacheLookup TsEdgeTransaction::cacheLookup() const {
  int status = -1;
  if (TSHttpTxnCacheLookupStatusGet(transaction_.handle(), &status) != TS_SUCCESS) return CacheLookup::kNone;
  switch (status) {
    case TS_CACHE_LOOKUP_MISS:
      return CacheLookup::kMiss;
    case TS_CACHE_LOOKUP_HIT_STALE:
      return CacheLookup::kHitStale;
    case TS_CACHE_LOOKUP_HIT_FRESH:
      return CacheLookup::kHitFresh;
    case TS_CACHE_LOOKUP_SKIPPED:
      return CacheLookup::kSkipped;
    default:
      return CacheLookup::kNone;
  }
}

// The copy comes from TSstrndup because url is only a view and the proxy frees what it takes over
// with its own allocator.
void TsEdgeTransaction::redirectTo(std::string_view url) {
  // The proxy takes over the copy.
  TSHttpTxnRedirectUrlSet(transaction_.handle(), TSstrndup(url.data(), static_cast<int64_t>(url.size())),
                          static_cast<int>(url.size()));
}

void TsEdgeTransaction::setErrorResponse(int status, std::string_view body) {
  transaction_.setStatusCode(status);
  transaction_.setErrorBody(body);
}

// The transformations are TransactionPlugins: the transaction deletes them
// when it closes.
void TsEdgeTransaction::addGzipInflate() {
  new tsext::transformations::GzipInflateTransformation(transaction_.handle(),
                                                         tsext::TransformationPlugin::RESPONSE_TRANSFORMATION);
}

void TsEdgeTransaction::addGzipDeflate(int level) {
  new tsext::transformations::GzipDeflateTransformation(
      transaction_.handle(), tsext::TransformationPlugin::RESPONSE_TRANSFORMATION, level, deflate_in_, deflate_out_);
}

// name is stored as a pointer, not copied, and may be read while the body arrives, after this
// object is gone; pass a string that lasts, such as a literal. What rewrite captures must last as
// long.
void TsEdgeTransaction::addBodyRewrite(const char* name, BodyRewrite rewrite) {
  new BufferedRewriteTransformation(transaction_.handle(), name, std::move(rewrite));
}

}  // namespace tavrel
