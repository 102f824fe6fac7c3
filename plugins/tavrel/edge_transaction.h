#pragma once
// EdgeTransaction: what the site features see of one proxy transaction.
//
// The features (page rules, cache policy, header rules, referer control,
// error pages, URL normalisation and rewrite, origin redirects, compression,
// minification, HTTPS links) read and change the transaction only through
// this interface, so GoogleTest covers them without the proxy
// (FakeEdgeTransaction); EntryHookPlugin passes a TsEdgeTransaction
// (ts_edge_transaction.h) over the hook's transaction.
//
// Thread safety: one transaction, one thread at a time.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/src/header_editor.h"
#include "common/src/request_view.h"

namespace tavrel {

// The proxy's cache lookup result of a transaction.
enum class CacheLookup { kNone, kMiss, kHitStale, kHitFresh, kSkipped };

// A whole-body rewrite run at the end of a response body (minification, HTTPS
// links). Bodies longer than the transformation's bound pass unchanged.
using BodyRewrite = std::function<std::string(std::string_view body)>;

class EdgeTransaction {
 public:
  virtual ~EdgeTransaction() = default;

  // The client request: pristine URL, client headers, client address.
  virtual const cdn_common::RequestView& request() const = 0;
  // The proxy's address on the client connection, in text form.
  virtual std::string incomingAddress() const = 0;

  // The client request's effective URL (after remapping and the URL
  // features): the one the cache and the origin request use.
  virtual std::string effectiveUrl() const = 0;
  virtual std::string effectiveHost() const = 0;
  // The port the origin request goes to (the scheme's default when the URL
  // names none).
  virtual int effectivePort() const = 0;
  // Without the leading "/" / the "?".
  virtual std::string effectivePath() const = 0;
  virtual std::string effectiveQuery() const = 0;
  virtual void setEffectivePath(std::string_view path) = 0;
  virtual void setEffectiveQuery(std::string_view query) = 0;

  virtual cdn_common::HeaderEditor& serverRequest() = 0;
  virtual cdn_common::HeaderEditor& serverResponse() = 0;
  virtual cdn_common::HeaderEditor& clientResponse() = 0;

  // Cache.
  virtual void forbidStoring() = 0;
  virtual bool setCacheKey(std::string_view url) = 0;
  virtual CacheLookup cacheLookup() const = 0;

  // Answers: the proxy follows `url` itself instead of passing the origin's
  // redirect on.
  virtual void redirectTo(std::string_view url) = 0;
  // Status and body of the error response the transaction ends with.
  virtual void setErrorResponse(int status, std::string_view body) = 0;

  // Response body transformations, run in the order they are added.
  virtual void addGzipInflate() = 0;
  virtual void addGzipDeflate(int level) = 0;
  virtual void addBodyRewrite(const char* name, BodyRewrite rewrite) = 0;

  // Whether the features write their debug lines (TXN_DEBUG, host_lookup.h).
  virtual bool debugOn() const = 0;
};

}  // namespace tavrel
