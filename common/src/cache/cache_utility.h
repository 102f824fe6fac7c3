#pragma once
// CacheUtility: the cache purge and scan intercept behind the local control
// command "_ats_cache_control" of the edge plug-ins.
//
// The control-command handler creates one with `new` on the transaction;
// the transaction owns it from then on (tsext::TransactionPlugin). It acts as the server of the transaction: it reads the request
// body ({"urls": [glob patterns], "ignore_query": bool}), scans the whole
// cache on its own continuation, matches every cached URL against the
// patterns, and then lists the matches (GET) or removes them (DELETE). The
// reply is always status 200 with a JSON document whose "result" tells
// success (cache_control.h writes it).
//
// Every request is answered, so the caller never waits for its time-out:
// also a body that arrives in several pieces (the pieces are joined before
// the body is read), a failed scan ({"error":"cache scan failed",
// "result":false}) and a method other than GET or DELETE (answered at once
// with {"error":"unsupported method <M>","result":false}, no scan), and a
// request whose body cannot be read (over the framer's limit, broken chunked
// framing: {"error":"bad request: <reason>","result":false}, then closed).
//
// Thread safety: all events of one CacheUtility arrive on its continuation,
// one at a time (tsext::InterceptPlugin); several may scan at once.

#include <cstdint>
#include <string>
#include <vector>

#include <ts/ts.h>

#include "common/src/tsext/intercept_plugin.h"

namespace cdn_common {

class CacheUtility : public tsext::InterceptPlugin {
 public:
  explicit CacheUtility(TSHttpTxn txn);
  ~CacheUtility() override;

  void consume(const std::string& data, RequestDataType type) override;
  void handleInputComplete() override;
  int handleEvent(int event, void* edata) override;

 private:
  int handleCacheScan(TSEvent event, void* edata);
  void handleScanCacheComplete(const std::vector<std::string>& scanned_urls);
  void removeCacheUrl(const std::string& url);
  void handleRemoveCacheComplete(bool success);
  void sendResponse(const std::string& json);
  void shutDown();

  std::vector<std::string> scanned_urls_;
  std::vector<std::string> urls_;
  std::string error_;
  // The request method as the client sent it.
  std::string method_;
  int32_t remove_count_ = 0;
  bool result_ = true;
  bool ignore_query_ = false;
  // The body pieces joined; read once the request is complete.
  std::string body_;
  bool body_seen_ = false;
  bool answered_ = false;
};

}  // namespace cdn_common
