#pragma once
// TsEdgeTransaction: the EdgeTransaction over one of the proxy's
// transactions, made by EntryHookPlugin for each hook that runs features.
// Headers are fetched on first use and released with the object, which
// lives no longer than the hook.
//
// Body rewrites run in BufferedRewriteTransformation: a body is collected up
// to kMaxRewriteBody bytes and rewritten whole at its end; a longer body is
// passed on unchanged as it arrives, so memory per transaction stays bounded.
//
// Thread safety: like the transaction, one thread at a time.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <ts/ts.h>

#include "common/src/ts_header_editor.h"
#include "common/src/ts_request_view.h"
#include "common/src/tsext/transaction.h"
#include "plugins/tavrel/edge_transaction.h"

namespace tavrel {

inline constexpr size_t kMaxRewriteBody = 4 * 1024 * 1024;

class TsEdgeTransaction : public EdgeTransaction {
 public:
  // `deflate_in` and `deflate_out`: the handler's byte counters for the gzip
  // deflate transformation (either may be null).
  explicit TsEdgeTransaction(tsext::Transaction& transaction, int64_t* deflate_in = nullptr,
                             int64_t* deflate_out = nullptr);

  const cdn_common::RequestView& request() const override { return request_; }
  std::string incomingAddress() const override;
  std::string effectiveUrl() const override;
  std::string effectiveHost() const override;
  int effectivePort() const override;
  std::string effectivePath() const override;
  std::string effectiveQuery() const override;
  void setEffectivePath(std::string_view path) override;
  void setEffectiveQuery(std::string_view query) override;
  cdn_common::HeaderEditor& serverRequest() override;
  cdn_common::HeaderEditor& serverResponse() override;
  cdn_common::HeaderEditor& clientResponse() override;
  void forbidStoring() override;
  bool setCacheKey(std::string_view url) override;
  CacheLookup cacheLookup() const override;
  void redirectTo(std::string_view url) override;
  void setErrorResponse(int status, std::string_view body) override;
  void addGzipInflate() override;
  void addGzipDeflate(int level) override;
  void addBodyRewrite(const char* name, BodyRewrite rewrite) override;
  // The gate's answer at first use, kept for the object's life (one hook).
  bool debugOn() const override;

 private:
  const tsext::Url& url() const;

  tsext::Transaction& transaction_;
  int64_t* deflate_in_;
  int64_t* deflate_out_;
  cdn_common::TsRequestView request_;
  mutable std::optional<tsext::HttpHeader> client_request_;
  mutable std::optional<tsext::Url> url_;
  std::optional<cdn_common::TsHeaderEditor> server_request_;
  std::optional<cdn_common::TsHeaderEditor> server_response_;
  std::optional<cdn_common::TsHeaderEditor> client_response_;
  mutable std::optional<bool> debug_;
};

}  // namespace tavrel
