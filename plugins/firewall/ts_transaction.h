/*
 * Splits the Transaction interface between two helpers built on the same proxy transaction. The
 * request view answers for the pristine URL, method, version, single headers and client address;
 * the wrapped transaction supplies the current URL, the walks over all fields, the origin's status
 * and the hand-back.
 */
#pragma once
// Transaction over the proxy's transaction (C API), for the plug-in modules.
// Build it inside the hook that uses it; the header handles it fetches are
// released when it goes.
#include "common/src/ts_request_view.h"
#include "common/src/tsext/transaction.h"
#include "plugins/firewall/transaction.h"

namespace firewall {

class TsTransaction : public Transaction {
 public:
  // The wrapped transaction must outlive this object, which keeps a reference to it and passes its
  // handle to the view.
  explicit TsTransaction(tsext::Transaction& transaction)
      : transaction_(transaction), view_(transaction.handle()) {}

  std::string pristineScheme() const override { return view_.pristineScheme(); }
  std::string pristineHost() const override { return view_.pristineHost(); }
  std::string pristinePath() const override { return view_.pristinePath(); }
  std::string pristineQuery() const override { return view_.pristineQuery(); }
  std::string pristineUrl() const override { return view_.pristineUrl(); }
  int method() const override { return view_.method(); }
  int httpVersion() const override { return view_.httpVersion(); }
  std::optional<std::string> header(std::string_view name) const override { return view_.header(name); }
  std::string clientAddress() const override { return view_.clientAddress(); }
  void appendPristineHost(std::string& out) const override { view_.appendPristineHost(out); }
  void appendPristinePath(std::string& out) const override { view_.appendPristinePath(out); }
  void appendPristineQuery(std::string& out) const override { view_.appendPristineQuery(out); }
  void appendPristineUrl(std::string& out) const override { view_.appendPristineUrl(out); }
  bool appendHeader(std::string_view name, std::string& out) const override { return view_.appendHeader(name, out); }

  std::string path() const override;
  std::string query() const override;
  // Overridden to append straight from the header's URL, where the base versions first build a
  // temporary string.
  void appendPath(std::string& out) const override;
  void appendQuery(std::string& out) const override;
  std::vector<std::pair<std::string, std::string>> headerFields() const override;
  bool anyFieldValue(ValueTest test, const void* context) const override;
  int serverResponseStatus() const override;

  void resume() override { transaction_.resume(); }
  void block(int status) override;

 private:
  const tsext::HttpHeader& request() const;

  // A reference, so that resume() and block() act on the caller's own object, the one runHook asks
  // whether it was handed back.
  tsext::Transaction& transaction_;
  cdn_common::TsRequestView view_;
  // Kept apart from the header's validity, so a fetch that gave an invalid header is not repeated;
  // mutable because const readers trigger the fetch.
  mutable bool request_fetched_ = false;
  mutable tsext::HttpHeader request_;
};

}  // namespace firewall
