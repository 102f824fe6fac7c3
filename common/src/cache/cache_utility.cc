/*
 * Runs a cache command as a chain of events on one continuation. Body pieces gather in body_, are
 * parsed once the input is complete, and start a cache scan whose objects fill scanned_urls_. When
 * the scan is done the keys are matched, then either listed or removed one by one, with
 * remove_count_ deciding when the last removal is in. urls_ changes its role on the way: patterns
 * up to the match, removal targets after it. The outcomes meet in sendResponse, which lets one
 * answer through.
 */
#include "common/src/cache/cache_utility.h"

#include <ts/experimental.h>

#include "common/src/cache/cache_control.h"
#include "common/src/tsext/transaction.h"
#include "common/src/tsext/ts_log.h"

namespace cdn_common {
namespace {

constexpr char kTag[] = "cdn_common";
// The scan's pace, in kilobytes per second.
constexpr int kScanRate = 512000;

// Compares the text, case included, so "get" is not taken for GET.
bool isGet(const std::string& method) { return method == TS_HTTP_METHOD_GET; }
bool listOrRemove(const std::string& method) { return isGet(method) || method == TS_HTTP_METHOD_DELETE; }

std::string methodOf(TSHttpTxn txn) {
  return std::string(tsext::Transaction(txn).clientRequest().method());
}

}  // namespace

CacheUtility::CacheUtility(TSHttpTxn txn)
    // A transaction intercept: the proxy neither remaps nor resolves the
    // control host, so the command works whatever remap.config holds.
    : tsext::InterceptPlugin(txn, TRANSACTION_INTERCEPT), method_(methodOf(txn)) {
  // The reply describes this one command; stored in the cache, it could be served for a later one.
  TSHttpTxnServerRespNoStoreSet(txn, 1);
}

CacheUtility::~CacheUtility() {
  // Events must not reach the members below while they are destroyed.
  detach();
}

int CacheUtility::handleEvent(int event, void* edata) {
  TSEXT_DEBUG(kTag, "Received event %d", event);
  switch (event) {
    case TS_EVENT_NET_ACCEPT:
      TSEXT_DEBUG(kTag, "Handling net accept");
      handleNetAccept(edata);
      return 0;
    case TS_EVENT_VCONN_READ_READY:
      TSEXT_DEBUG(kTag, "Handling read ready");
      if (!doRead()) {
        // A body over the limit or broken framing: the caller gets the
        // failure document rather than a reset, then the connection closes.
        if (!answered_) {
          TSEXT_ERROR(kTag, "Error while reading request! %s", readError().c_str());
          sendResponse(removeReplyJson(false, "bad request: " + readError()));
        }
        if (!outputComplete()) shutDown();
      }
      return 0;
    case TS_EVENT_VCONN_WRITE_READY:
      TSEXT_DEBUG(kTag, "Got write ready");
      handleWriteReady();
      return 0;
    case TS_EVENT_ERROR:
      TSEXT_ERROR(kTag, "Unknown Error!");
      shutDown();
      return 0;
    case TS_EVENT_NET_ACCEPT_FAILED:
      TSEXT_ERROR(kTag, "Got net_accept_failed!");
      shutDown();
      return 0;
    case TS_EVENT_VCONN_EOS:
      // The peer may close its sending side once the request is out; the
      // answer still has to go back.
      if (inputComplete() && !outputComplete()) return 0;
      shutDown();
      return 0;
    case TS_EVENT_VCONN_READ_COMPLETE:
    case TS_EVENT_VCONN_WRITE_COMPLETE:
    case TS_EVENT_VCONN_INACTIVITY_TIMEOUT:
    case TS_EVENT_VCONN_ACTIVE_TIMEOUT:
      shutDown();
      return 0;
    case TS_EVENT_CACHE_REMOVE:
    case TS_EVENT_CACHE_REMOVE_FAILED:
    case TS_EVENT_CACHE_SCAN:
    case TS_EVENT_CACHE_SCAN_FAILED:
    case TS_EVENT_CACHE_SCAN_OBJECT:
    case TS_EVENT_CACHE_SCAN_OPERATION_BLOCKED:
    case TS_EVENT_CACHE_SCAN_OPERATION_FAILED:
    case TS_EVENT_CACHE_SCAN_DONE:
      // The result is passed on because the proxy reads it during a scan to decide whether to
      // continue or stop.
      return handleCacheScan(static_cast<TSEvent>(event), edata);
    default:
      TSEXT_ERROR(kTag, "Unknown event %d", event);
      return 0;
  }
}

void CacheUtility::shutDown() {
  TSEXT_DEBUG(kTag, "Shutting down intercept");
  destroyContext(state());
}

// Only gathers: a piece may end in the middle of a JSON token, so nothing can be parsed yet.
// Header data is ignored, and so is the body of a method that will be refused. Without any body,
// urls_ stays empty and the command matches nothing.
void CacheUtility::consume(const std::string& data, RequestDataType type) {
  if (type != REQUEST_BODY || !listOrRemove(method_)) return;
  body_ += data;
  body_seen_ = true;
}

void CacheUtility::handleInputComplete() {
  if (!listOrRemove(method_)) {
    TSEXT_ERROR(kTag, "unsupported cache control method %s", method_.c_str());
    sendResponse(removeReplyJson(false, "unsupported method " + method_));
    return;
  }
  if (body_seen_) {
    TSEXT_NOTE(kTag, "请求中的json配置：%s", body_.c_str());
    CacheControlRequest request = parseCacheControlBody(body_);
    urls_ = std::move(request.patterns);
    // A failed parse does not end the command here. Its pattern list is empty, so the scan matches
    // nothing, and the stored error_ goes out with the reply once the scan is done.
    if (request.ok) {
      ignore_query_ = request.ignore_query;
    } else {
      result_ = false;
      error_ = std::move(request.error);
    }
    body_.clear();
  }
  if (ignore_query_) {
    TSEXT_DEBUG(kTag, "本次操作忽略查询参数");
  } else {
    TSEXT_DEBUG(kTag, "本次操作不忽略查询参数");
  }
  TSCont cont = continuation();
  if (cont == nullptr) return;
  // beginScan comes first since a scan event could arrive before TSCacheScan returns; trackScan
  // has to follow because it takes the action that call returns.
  beginScan();
  trackScan(TSCacheScan(cont, nullptr, kScanRate));
}

int CacheUtility::handleCacheScan(TSEvent event, void* edata) {
  switch (event) {
    case TS_EVENT_CACHE_SCAN:
      scanned_urls_.clear();
      return TS_EVENT_CONTINUE;
    case TS_EVENT_CACHE_SCAN_OBJECT: {
      if (connectionClosed()) {
        // Nobody is left to answer: stop the scan here.
        scanEnded();
        return TS_CACHE_SCAN_RESULT_DONE;
      }
      auto info = static_cast<TSCacheHttpInfo>(edata);
      TSMBuffer buf = nullptr;
      TSMLoc hdr = nullptr;
      TSCacheHttpInfoReqGet(info, &buf, &hdr);
      // An object without a readable request header is passed over, and the scan goes on.
      if (buf == nullptr || hdr == nullptr) return TS_CACHE_SCAN_RESULT_CONTINUE;
      TSMLoc url_loc = nullptr;
      if (TSHttpHdrUrlGet(buf, hdr, &url_loc) == TS_SUCCESS) {
        int length = 0;
        char* url = TSUrlStringGet(buf, url_loc, &length);
        if (url != nullptr) {
          // TSUrlStringGet hands over an allocated buffer with a length. The text is copied first
          // so that the buffer can be freed at once.
          std::string text(url, static_cast<std::size_t>(length));
          TSfree(url);
          TSEXT_DEBUG(kTag, "缓存中找到URL：%s", text.c_str());
          if (ignore_query_) {
            std::string key = cacheKeyOf(text, true);
            TSEXT_DEBUG(kTag, "处于忽略查询字符串模式，缓存中的KEY：%s", key.c_str());
            scanned_urls_.push_back(std::move(key));
          } else {
            scanned_urls_.push_back(std::move(text));
          }
        }
        TSHandleMLocRelease(buf, hdr, url_loc);
      }
      TSHandleMLocRelease(buf, TS_NULL_MLOC, hdr);
      return TS_CACHE_SCAN_RESULT_CONTINUE;
    }
    case TS_EVENT_CACHE_SCAN_DONE:
      scanEnded();
      handleScanCacheComplete(scanned_urls_);
      return TS_CACHE_SCAN_RESULT_DONE;
    case TS_EVENT_CACHE_SCAN_FAILED:
      scanEnded();
      TSEXT_ERROR(kTag, "cache scan failed");
      sendResponse(removeReplyJson(false, "cache scan failed"));
      return TS_CACHE_SCAN_RESULT_DONE;
    case TS_EVENT_CACHE_SCAN_OPERATION_BLOCKED:
    case TS_EVENT_CACHE_SCAN_OPERATION_FAILED:
      return TS_CACHE_SCAN_RESULT_DONE;
    case TS_EVENT_CACHE_REMOVE:
      // Pairs with operationStarted in removeCacheUrl, one for each removal that was really
      // started.
      operationEnded();
      handleRemoveCacheComplete(true);
      return 0;
    case TS_EVENT_CACHE_REMOVE_FAILED:
      operationEnded();
      handleRemoveCacheComplete(false);
      return 0;
    default:
      return 0;
  }
}

// Uses urls_ as patterns, then for a DELETE overwrites it with the matches, whose number
// handleRemoveCacheComplete compares against.
void CacheUtility::handleScanCacheComplete(const std::vector<std::string>& scanned_urls) {
  std::vector<std::string> matches = matchScannedUrls(scanned_urls, urls_);
  scanned_urls_.clear();
  if (isGet(method_)) {
    // Carries over an earlier parse failure; listReplyJson then writes the error in place of the
    // matches.
    CacheControlRequest outcome;
    outcome.ok = result_;
    outcome.error = error_;
    sendResponse(listReplyJson(outcome, matches));
    return;
  }
  // DELETE: the number of completions to wait for is fixed before the first
  // removal starts, since a completion may arrive inside removeCacheUrl.
  urls_ = std::move(matches);
  // With no target no removal event would ever come, so the completion is reported by hand: the
  // count becomes 1, which is not below 0, and the reply goes out.
  if (urls_.empty()) {
    handleRemoveCacheComplete(true);
    return;
  }
  // A copy, so the loop holds no reference into urls_ while completions run inside removeCacheUrl.
  const std::vector<std::string> targets = urls_;
  for (const std::string& url : targets) removeCacheUrl(url);
}

// Each call must lead to one handleRemoveCacheComplete, through a cache event if the removal
// started and directly if not; otherwise the count never reaches the total and no reply is sent.
// With three targets of which the second does not parse, that one counts at once as a failure, the
// other two count by event, and the third completion replies with result false.
void CacheUtility::removeCacheUrl(const std::string& url) {
  TSMBuffer buf = TSMBufferCreate();
  TSCacheKey key = TSCacheKeyCreate();
  TSMLoc url_loc = nullptr;
  bool started = false;
  if (TSUrlCreate(buf, &url_loc) != TS_SUCCESS) {
    TSEXT_ERROR(kTag, "TSUrlCreate failed");
  } else {
    const char* start = url.data();
    if (TSUrlParse(buf, url_loc, &start, url.data() + url.size()) != TS_PARSE_DONE ||
        TSCacheKeyDigestFromUrlSet(key, url_loc) != TS_SUCCESS) {
      TSEXT_ERROR(kTag, "CacheKeyDigestFromUrlSet failed");
    } else {
      // Registered before the call, as the completion may arrive before TSCacheRemove returns.
      operationStarted();
      started = true;
      TSCacheRemove(continuation(), key);
    }
    TSHandleMLocRelease(buf, TS_NULL_MLOC, url_loc);
  }
  TSCacheKeyDestroy(key);
  TSMBufferDestroy(buf);
  if (started) {
    TSEXT_DEBUG(kTag, "删除缓存对象: %s", url.c_str());
  } else {
    handleRemoveCacheComplete(false);
  }
}

void CacheUtility::handleRemoveCacheComplete(bool success) {
  // One failure sticks: later successes cannot turn result_ true again, nor can they hide a body
  // that failed to parse.
  result_ = result_ && success;
  ++remove_count_;
  if (static_cast<std::size_t>(remove_count_) < urls_.size()) return;
  TSEXT_DEBUG(kTag, "handleRemoveCacheComplete");
  sendResponse(removeReplyJson(result_, error_));
}

// The first answer wins. The flag is set before any output is produced, and the output is marked
// complete only after the whole reply is queued.
void CacheUtility::sendResponse(const std::string& json) {
  if (answered_) return;
  answered_ = true;
  produce(httpReply(json));
  setOutputComplete();
}

}  // namespace cdn_common
