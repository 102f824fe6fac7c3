#pragma once
// RequestView over the proxy's transaction, for the plug-in modules. Unit
// tests use FakeRequestView instead; this adapter is only linked into the
// modules (cdn_common_pic), where the proxy supplies the TS* symbols.
//
// Thread safety: like the transaction, one thread at a time.

#include "common/src/request_view.h"

namespace atscppapi {
class Transaction;
}

namespace cdn_common {

class TsRequestView : public RequestView {
 public:
  explicit TsRequestView(atscppapi::Transaction& transaction) : txn_(transaction) {}

  std::string pristineScheme() const override;
  std::string pristineHost() const override;
  std::string pristinePath() const override;
  std::string pristineQuery() const override;
  std::string pristineUrl() const override;
  int method() const override;
  int httpVersion() const override;
  std::optional<std::string> header(std::string_view name) const override;
  std::string clientAddress() const override;

 private:
  atscppapi::Transaction& txn_;
};

}  // namespace cdn_common
