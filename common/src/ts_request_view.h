#pragma once
// RequestView over the proxy's transaction (C API), for the plug-in modules.
// Unit tests use FakeRequestView instead; this adapter is only linked into
// the modules (cdn_common_pic), where the proxy supplies the TS* symbols.
//
// The pristine URL and the client request header are fetched once, on first
// use, and kept for the view's life; build the view inside the hook that
// reads it and let it go before the hook hands the transaction back.
//
// Thread safety: like the transaction, one thread at a time.

#include <ts/ts.h>

#include "common/src/request_view.h"
#include "common/src/tsext/http_header.h"

namespace cdn_common {

class TsRequestView : public RequestView {
 public:
  explicit TsRequestView(TSHttpTxn txn) : txn_(txn) {}

  std::string pristineScheme() const override;
  std::string pristineHost() const override;
  std::string pristinePath() const override;
  std::string pristineQuery() const override;
  std::string pristineUrl() const override;
  int method() const override;
  int httpVersion() const override;
  std::optional<std::string> header(std::string_view name) const override;
  std::string clientAddress() const override;
  void appendPristineHost(std::string& out) const override;
  void appendPristinePath(std::string& out) const override;
  void appendPristineQuery(std::string& out) const override;
  void appendPristineUrl(std::string& out) const override;
  bool appendHeader(std::string_view name, std::string& out) const override;
  std::string_view pristineHostView(std::string& scratch) const override;
  std::string_view pristinePathView(std::string& scratch) const override;

  TSHttpTxn transaction() const { return txn_; }

 private:
  const tsext::Url& pristine() const;
  const tsext::HttpHeader& request() const;

  TSHttpTxn txn_;
  mutable bool pristine_fetched_ = false;
  mutable tsext::Url pristine_;
  mutable bool request_fetched_ = false;
  mutable tsext::HttpHeader request_;
};

// The RequestView values of a method text and of a version as
// tsext::HttpHeader::version() gives it (major * 10 + minor).
int requestMethodValue(std::string_view method);
int requestVersionValue(int version);

}  // namespace cdn_common
