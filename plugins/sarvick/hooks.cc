#include "plugins/sarvick/hooks.h"

#include <cstdlib>
#include <optional>
#include <random>
#include <string>

#include <nlohmann/json.hpp>
#include <ts/ts.h>

#include "common/src/ascii_fold.h"
#include "common/src/cache/cache_utility.h"
#include "common/src/log_thinner.h"
#include "common/src/origin_reply.h"
#include "common/src/socket_address.h"
#include "common/src/tsext/gzip_deflate_transformation.h"
#include "common/src/tsext/gzip_inflate_transformation.h"
#include "common/src/tsext/ts_log.h"
#include "common/src/tsext/txn_ext.h"
#include "plugins/sarvick/decisions.h"
#include "plugins/sarvick/global_config.h"
#include "plugins/sarvick/host_files.h"
#include "plugins/sarvick/miss_counter.h"

#define SARVICK_DEBUG(...) TSEXT_DEBUG(kTag, __VA_ARGS__)
#define SARVICK_NOTE(...) TSEXT_NOTE(kTag, __VA_ARGS__)
#define SARVICK_WARN(...) TSEXT_WARN(kTag, __VA_ARGS__)

namespace sarvick {

namespace {

constexpr int kOk = 200;
constexpr int kNotModified = 304;
constexpr int kForbidden = 403;
constexpr char kUpdateConfigPath[] = "_update_config";
constexpr char kCacheControlPath[] = "_ats_cache_control";
constexpr char kStatusOkBody[] = "{\"status\" : \"ok\"}";
// Client URLs are unbounded in number (random query strings): at most this
// many counts, each forgotten this long after its last miss.
constexpr size_t kMissCapacity = 100000;
constexpr auto kMissTtl = std::chrono::minutes(30);

using HostPtr = GlobalConfig::HostPtr;

// The misses per URL of the cache-after-misses threshold, made with the
// GlobalHookPlugin at start-up; null when memory was short then.
MissCounter* g_client_request_count = nullptr;

GlobalConfig& config() { return ConfigManager::getInstance(); }

// The host the client asked for: the pristine URL's, else the Host field's.
std::string requestHost(const tsext::Transaction& transaction) {
  std::string host(transaction.pristineUrl().host());
  if (host.empty()) {
    const std::string field = transaction.clientRequest().firstValue("Host");
    host = std::string(tsext::hostOfAuthority(field));
  }
  return host;
}

std::string updateConfigReply(const LoadReport& report) {
  if (report.ok()) return kStatusOkBody;
  std::string reason = report.folder_ok ? "" : "json folder missing";
  for (const auto& failure : report.failures) {
    if (!reason.empty()) reason += "; ";
    reason += failure;
  }
  return nlohmann::json{{"reason", reason}, {"status", "fail"}}.dump(-1, ' ', false,
                                                                     nlohmann::json::error_handler_t::replace);
}

// The body sent depends on the client's Accept-Encoding (compressed for a
// gzip client, inflated for another): a cache further down must not hand it
// to a client that asked otherwise.
void varyOnAcceptEncoding(tsext::HttpHeader& response) {
  const std::string vary = cdn_common::lowerAscii(response.fieldValues("Vary").value_or(""));
  if (vary.find("accept-encoding") == std::string::npos) response.appendField("Vary", "Accept-Encoding");
}

uint64_t parseLength(const std::string& text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return 0;
  return std::strtoull(text.c_str(), nullptr, 10);
}

class ResponseHookPlugin : public tsext::TransactionPlugin {
 public:
  // `client_gzip`: whether the client takes gzip, read from its request as
  // it arrived (the proxy rewrites the request's Accept-Encoding in place
  // when it builds the origin request); `head`: the request is a HEAD.
  ResponseHookPlugin(TSHttpTxn txn, bool client_gzip, bool head)
      : tsext::TransactionPlugin(txn), client_gzip_(client_gzip), head_(head) {
    registerHook(tsext::Hook::kReadResponseHeaders);
    registerHook(tsext::Hook::kSendResponseHeaders);
  }

  // Run by EntryHookPlugin's cache lookup handler: the proxy runs one
  // continuation once per hook of a transaction, so two plug-ins of one
  // transaction cannot both take that hook.
  void onCacheLookupComplete(tsext::Transaction& transaction, int status) {
    SARVICK_DEBUG("ResponseHookPlugin::handleReadCacheLookupComplete");
    lookup_status_ = status;
    if (status == 1 || status == 2) prepareStoredBody(transaction);
  }

  void handleReadResponseHeaders(tsext::Transaction& transaction) override {
    SARVICK_DEBUG("ResponseHookPlugin::handleReadResponseHeaders");
    const HostPtr record = config().findHost(requestHost(transaction));
    if (customErrorPage(transaction, record)) {
      error_page_set_ = true;
      TSHttpTxnServerRespNoStoreSet(transaction.handle(), 1);
      return;
    }
    tsext::HttpHeader response = transaction.serverResponse();
    if (keepOutOfStore(response.status(), lookup_status_)) {
      TSHttpTxnServerRespNoStoreSet(transaction.handle(), 1);
      SARVICK_DEBUG("%s的回源状态码为%d, 不进行压缩，也不进行缓存", transaction.clientRequest().url().string().c_str(),
                    response.status());
      transaction.resume();
      return;
    }
    if (response.status() != kOk) {
      // A 304 that renews the stored object.
      transaction.resume();
      return;
    }
    if (inflater_added_) {
      // The origin sent a new body in place of the stale object: it passes
      // the inflater unchanged and is stored as the origin sent it.
      TSHttpTxnUntransformedRespCache(transaction.handle(), 1);
    }
    std::optional<CompressRule> rule;
    const std::string content_type = response.firstValue("Content-Type");
    if (record) rule = chooseCompressRule(*record, content_type);
    if (rule) SARVICK_DEBUG("当前内容需要压缩：host=%s, type=%s", record->host.c_str(), content_type.c_str());
    if (rule && client_gzip_ &&
        cdn_common::originEncoding(response.firstValue("Content-Encoding")) == cdn_common::OriginEncoding::kIdentity) {
      if (!validateServerResponseLength(transaction, *rule, parseLength(response.firstValue("Content-Length")))) {
        SARVICK_DEBUG("内容长度超出设置范围，不进行压缩：%s", transaction.clientRequest().url().string().c_str());
        transaction.resume();
        return;
      }
      compressing_ = true;
      if (head_) {
        // No body to compress: the head is the GET's, labelled at the
        // send-response step, without the plain body's length.
        transaction.resume();
        return;
      }
      new tsext::transformations::GzipDeflateTransformation(
          transaction.handle(), tsext::TransformationPlugin::RESPONSE_TRANSFORMATION, static_cast<int>(rule->level),
          nullptr, nullptr);
      // The stored object carries the label of the body it holds.
      response.setField("Content-Encoding", "gzip");
    } else {
      SARVICK_DEBUG("未启用压缩，或者客户端不支持压缩，或者源服务器返回gzip内容，不进行压缩：%s",
                    transaction.clientRequest().url().string().c_str());
      // Plain for this client only: a gzip client would get it compressed.
      varies_ = rule && cdn_common::originEncoding(response.firstValue("Content-Encoding")) ==
                            cdn_common::OriginEncoding::kIdentity &&
                lengthWithin(*rule, parseLength(response.firstValue("Content-Length")));
    }
    transaction.resume();
  }

  void handleSendResponseHeaders(tsext::Transaction& transaction) override {
    SARVICK_DEBUG("ResponseHookPlugin::handleSendResponseHeaders");
    const HostPtr record = config().findHost(requestHost(transaction));
    tsext::HttpHeader response = transaction.clientResponse();
    SARVICK_DEBUG("进入自定义HTTP响应头流程");
    if (record && record->enable_custom_response_header) {
      for (const auto& rule : record->response_headers) {
        const bool exists = response.hasField(rule.header);
        if (rule.action == "add") response.setField(rule.header, rule.value);
        else if (exists) response.eraseField(rule.header);
      }
    } else {
      SARVICK_DEBUG("未启用自定义HTTP响应头功能，无需做任何操作");
    }
    SARVICK_DEBUG("添加辅助调试的响应头");
    response.setField("X-Cache-Status", cacheStatusText(tsext::getCacheStatus(transaction.handle())));
    if (error_page_set_) {
      response.setField("Content-Type", "text/html");
      if (!response.firstValue("Content-Encoding").empty()) response.eraseField("Content-Encoding");
    } else {
      // Decided from the reply as the proxy built it from what it serves
      // (decisions.h), as the inflater decides from the same label.
      const ReplyForm form = replyForm(stored_gzip_, client_gzip_, response.status(),
                                       response.firstValue("Content-Encoding"), transaction.serverResponse().status());
      if (form == ReplyForm::kInflated) {
        presentInflated(response);
      } else if (compressing_ || form == ReplyForm::kStoredGzip) {
        if (response.status() != kNotModified) response.setField("Content-Encoding", "gzip");
        // The origin's length is the plain body's; the compressed one is
        // known only once it is sent.
        if (compressing_ && head_) {
          while (response.eraseField("Content-Length")) {
          }
        }
        varyOnAcceptEncoding(response);
      } else if (varies_) {
        varyOnAcceptEncoding(response);
      }
    }
    if (customErrorPageRemap(transaction, record, response)) TSHttpTxnServerRespNoStoreSet(transaction.handle(), 1);
    if (processRedirect(transaction, record, response)) {
      transaction.error();
      return;
    }
    transaction.resume();
  }

 private:
  // A stored object found: when it is gzip and the client takes no gzip,
  // the range is dropped and the body inflated. Whether the stored body is
  // what the proxy sends is known only once it builds the reply (a stale
  // object may give way to the origin's new answer, or be served because
  // the origin fails or cannot be reached, with no hook before the reply):
  // the inflater added here inflates only a response labelled gzip, the
  // stored object's label, and passes any other on unchanged.
  void prepareStoredBody(tsext::Transaction& transaction) {
    TSMBuffer buf = nullptr;
    TSMLoc loc = nullptr;
    if (TSHttpTxnCachedRespGet(transaction.handle(), &buf, &loc) != TS_SUCCESS) return;
    const tsext::HttpHeader cached(buf, loc);
    tsext::HttpHeader request = transaction.clientRequest();
    stored_gzip_ = labelledGzip(cached.firstValue("Content-Encoding"));
    if (!inflateHit(cached.firstValue("Content-Encoding"), client_gzip_)) return;
    // A range would be cut from the stored compressed bytes: the client
    // gets the whole inflated body instead.
    while (request.eraseField("Range")) {
    }
    while (request.eraseField("If-Range")) {
    }
    if (head_) return;
    new tsext::transformations::GzipInflateTransformation(
        transaction.handle(), tsext::TransformationPlugin::RESPONSE_TRANSFORMATION,
        tsext::transformations::GzipInflateTransformation::Input::kWhenLabelledGzip);
    // The proxy would store the inflated copy as another version of the
    // object, under the stored header that labels it gzip.
    TSHttpTxnTransformedRespCache(transaction.handle(), 0);
    inflater_added_ = true;
  }

  // The headers of the stored gzip object's inflated form: no encoding, no
  // compressed length, a validator of its own.
  static void presentInflated(tsext::HttpHeader& response) {
    response.eraseField("Content-Encoding");
    while (response.eraseField("Content-Length")) {
    }
    if (const std::string etag = response.fieldValues("ETag").value_or(""); !etag.empty()) {
      response.setField("ETag", inflatedValidator(etag));
    }
    varyOnAcceptEncoding(response);
  }

  static bool validateServerResponseLength(const tsext::Transaction& transaction, const CompressRule& rule,
                                           uint64_t length) {
    if (lengthWithin(rule, length)) return true;
    SARVICK_DEBUG("内容长度超出设置范围，不进行压缩: %s", transaction.pristineUrl().string().c_str());
    return false;
  }

  bool customErrorPage(tsext::Transaction& transaction, const HostPtr& record) {
    SARVICK_DEBUG("进入自定义错误页面的替换流程");
    const int status = transaction.serverResponse().status();
    if (status < 400 || !record) return false;
    if (!record->enable_custom_error_page) {
      SARVICK_DEBUG("域名%s的自定义错误页面功能未启用，退出本流程", record->host.c_str());
      return false;
    }
    const auto it = record->error_pages.find(static_cast<uint32_t>(status));
    if (it == record->error_pages.end() || it->second.page.empty()) return false;
    SARVICK_DEBUG("替换错误页面：%s", transaction.clientRequest().url().string().c_str());
    transaction.setStatusCode(status);
    transaction.error(it->second.page);
    return true;
  }

  bool customErrorPageRemap(tsext::Transaction& transaction, const HostPtr& record, tsext::HttpHeader& response) {
    SARVICK_DEBUG("进入自定义错误页面的重定向流程");
    if (response.version() == 0) {
      SARVICK_WARN("此流程必须是在HOOK_SEND_RESPONSE_HEADERS回调中才生效");
      return false;
    }
    const int status = response.status();
    if (status < 400 || !record || !record->enable_custom_error_page) return false;
    const auto it = record->error_pages.find(static_cast<uint32_t>(status));
    if (it == record->error_pages.end() || it->second.url.empty() || it->second.redirect_type == 0) return false;
    const int redirect = static_cast<int>(it->second.redirect_type);
    response.setStatus(redirect);
    if (const char* reason = TSHttpHdrReasonLookup(static_cast<TSHttpStatus>(redirect)); reason != nullptr) {
      response.setReason(reason);
    }
    response.appendField("Location", it->second.url);
    SARVICK_DEBUG("访问错误，替换为新的页面: old url=%s, new url=%s",
                  transaction.clientRequest().url().string().c_str(), it->second.url.c_str());
    return true;
  }

  // Origin redirects (common/src/origin_reply.h): true when the proxy is to
  // follow one itself.
  static bool processRedirect(tsext::Transaction& transaction, const HostPtr& record, tsext::HttpHeader& response) {
    if (!response.hasField("Location")) return false;
    const tsext::Url origin_url = transaction.clientRequest().url();
    const std::optional<cdn_common::RedirectDecision> decision = cdn_common::decideRedirect(
        response.status(), response.firstValue("Location"), requestHost(transaction),
        std::string(origin_url.host()), origin_url.port(), record && record->enable_redirect);
    if (!decision) return false;
    if (decision->follow) {
      SARVICK_DEBUG("回源跟随已启用，内部重定向到%s", decision->location.c_str());
      TSHttpTxnRedirectUrlSet(transaction.handle(), TSstrdup(decision->location.c_str()),
                              static_cast<int>(decision->location.size()));
      return true;
    }
    if (decision->rewritten) response.setField("Location", decision->location);
    SARVICK_DEBUG("回源跟随未启用，客户端会重定向到%s", decision->location.c_str());
    return false;
  }

  const bool client_gzip_;
  const bool head_;
  bool error_page_set_ = false;
  bool compressing_ = false;  // compressed for this client (for a HEAD: would be)
  bool varies_ = false;  // a body sent plain that a gzip client would get compressed
  int lookup_status_ = -1;  // the cache lookup's (0 miss, 1 stale, 2 fresh)
  bool stored_gzip_ = false;  // the lookup found a stored gzip object
  bool inflater_added_ = false;
};

class EntryHookPlugin : public tsext::TransactionPlugin {
 public:
  explicit EntryHookPlugin(TSHttpTxn txn) : tsext::TransactionPlugin(txn) {
    registerHook(tsext::Hook::kReadRequestHeaders);
  }

  void handleReadRequestHeaders(tsext::Transaction& transaction) override {
    SARVICK_DEBUG("EntryHookPlugin::handleReadRequestHeaders");
    const tsext::Url url = transaction.clientRequest().url();
    if (cdn_common::isLocalControlClient(transaction.clientAddress())) {
      if (url.path() == kUpdateConfigPath) {
        SARVICK_NOTE("接收到更新json配置命令");
        const LoadReport report = config().parseNodeConfigFiles();
        transaction.setStatusCode(kOk);
        transaction.setErrorBody(updateConfigReply(report));
        transaction.resume();
        return;
      }
      if (url.path() == kCacheControlPath) {
        SARVICK_NOTE("接收到清理缓存操作命令");
        // The transaction owns the intercept from here on.
        new cdn_common::CacheUtility(transaction.handle());
        transaction.resume();
        return;
      }
    }
    registerHook(tsext::Hook::kReadRequestHeadersPostRemap);
    registerHook(tsext::Hook::kSendRequestHeaders);
    registerHook(tsext::Hook::kCacheLookupComplete);
    // Decided here, before the proxy rewrites the field for the origin.
    const tsext::HttpHeader request = transaction.clientRequest();
    response_ = new ResponseHookPlugin(transaction.handle(),
                                       acceptsGzip(request.allFieldValues("Accept-Encoding").value_or("")),
                                       request.method() == "HEAD");
    transaction.resume();
  }

  void handleReadRequestHeadersPostRemap(tsext::Transaction& transaction) override {
    SARVICK_DEBUG("EntryHookPlugin::handleReadRequestHeadersPostRemap");
    const HostPtr record = config().findHost(requestHost(transaction));
    if (record) {
      if (!ipAllow(transaction, *record)) {
        CDN_LOG_THINNED(kWarn, kTag, "本次请求被访问控制机制拦截，URL：%s", transaction.pristineUrl().string().c_str());
        transaction.setStatusCode(kForbidden);
        transaction.error();
        return;
      }
      if (!antiStealingLink(transaction, *record)) {
        CDN_LOG_THINNED(kWarn, kTag, "本次请求被防盗链机制拦截，URL：%s", transaction.pristineUrl().string().c_str());
        transaction.setStatusCode(kForbidden);
        transaction.error();
        return;
      }
      // 0 would switch the proxy's own no-activity time-out off.
      if (record->origin_connect_timeout > 0) {
        transaction.setTimeout(tsext::Transaction::Timeout::kNoActivity,
                               static_cast<int>(record->origin_connect_timeout));
      }
      SARVICK_DEBUG("进入删除URL参数流程");
      if (record->enable_remove_url_arguments) {
        tsext::Url url = transaction.clientRequest().url();
        url.setQuery("");
        SARVICK_DEBUG("删除URL参数后的URL：%s", url.string().c_str());
      }
    }
    transaction.resume();
  }

  void handleSendRequestHeaders(tsext::Transaction& transaction) override {
    SARVICK_DEBUG("EntryHookPlugin::handleSendRequestHeaders");
    customRequestHeaders(transaction);
    transaction.resume();
  }

  void handleReadCacheLookupComplete(tsext::Transaction& transaction) override {
    SARVICK_DEBUG("EntryHookPlugin::handleReadCacheLookupComplete");
    const int status = tsext::getCacheStatus(transaction.handle());
    const std::string url = transaction.clientRequest().url().string();
    if (status == 1 || status == 2) {
      SARVICK_DEBUG("命中缓存，达到最小访问次数，从相应数据库中删除本条记录：%s", url.c_str());
      if (g_client_request_count != nullptr) g_client_request_count->remove(url);
    } else {
      const uint32_t threshold = config().getCacheEnableThreshold(requestHost(transaction));
      // Without a counter (memory was short at start-up) every miss may be
      // stored.
      if (threshold > 1 && g_client_request_count != nullptr &&
          g_client_request_count->addMiss(url, MissCounter::Clock::now()) < threshold) {
        SARVICK_DEBUG("未命中缓存，未达到最小访问次数：%s", url.c_str());
        TSHttpTxnServerRespNoStoreSet(transaction.handle(), 1);
      } else {
        SARVICK_DEBUG("未命中缓存，达到最小访问次数，会缓存本次响应结果：%s", url.c_str());
      }
    }
    if (response_ != nullptr) response_->onCacheLookupComplete(transaction, status);
    transaction.resume();
  }

 private:
  static bool ipAllow(const tsext::Transaction& transaction, const HostConfig& record) {
    SARVICK_DEBUG("进入访问控制审查过程");
    const std::string client_ip = cdn_common::socketAddressText(transaction.clientAddress());
    const AccessVerdict verdict = ipAccess(record, client_ip);
    switch (verdict.match) {
      case AccessMatch::kSwitchedOff: SARVICK_DEBUG("未启用访问控制功能"); break;
      case AccessMatch::kAllowList: SARVICK_DEBUG("本IP匹配到白名单：%s", client_ip.c_str()); break;
      case AccessMatch::kBlockList: SARVICK_DEBUG("本IP匹配到黑名单：%s", client_ip.c_str()); break;
      case AccessMatch::kNoEntry: break;
    }
    return verdict.allowed;
  }

  static bool antiStealingLink(const tsext::Transaction& transaction, const HostConfig& record) {
    SARVICK_DEBUG("进入防盗链审查过程");
    if (!record.enable_anti_stealing_link) {
      SARVICK_DEBUG("防盗链功能未启用或者无配置信息");
      return true;
    }
    const std::optional<std::string> referer_host = refererOf(transaction);
    const AccessVerdict verdict = refererAccess(record, referer_host);
    if (verdict.match == AccessMatch::kAllowList) {
      SARVICK_DEBUG("本referer host匹配到白名单：%s", referer_host->c_str());
    } else if (verdict.match == AccessMatch::kBlockList) {
      SARVICK_DEBUG("本referer host匹配到黑名单：%s", referer_host->c_str());
    }
    return verdict.allowed;
  }

  static std::optional<std::string> refererOf(const tsext::Transaction& transaction) {
    const tsext::HttpHeader request = transaction.clientRequest();
    if (!request.hasField("Referer")) return std::nullopt;
    const std::string referer = request.firstValue("Referer");
    SARVICK_DEBUG("referer:%s", referer.c_str());
    return refererHost(referer);
  }

  void customRequestHeaders(tsext::Transaction& transaction) const {
    SARVICK_DEBUG("进入自定义回源HTTP请求头流程");
    tsext::HttpHeader request = transaction.serverRequest();
    if (request.version() == 0) {
      SARVICK_WARN("获取回源请求时出错，本接口必须在HOOK_SEND_REQUEST_HEADERS回调中才生效");
      return;
    }
    const HostPtr record = config().findHost(requestHost(transaction));
    if (!record || !record->enable_custom_origin_request_header) {
      SARVICK_DEBUG("未启用自定义回源HTTP请求头功能，无需做任何操作");
      return;
    }
    for (const auto& rule : record->request_headers) {
      const bool exists = request.hasField(rule.header);
      if (rule.action != "add") {
        if (exists) request.eraseField(rule.header);
        continue;
      }
      std::string value = rule.value;
      if (rule.header == "x-forwarded-for") {
        std::random_device random;
        value = forwardedForValue(rule.value, request.fieldValues(rule.header, ","),
                                  cdn_common::socketAddressText(transaction.clientAddress()),
                                  cdn_common::socketAddressText(transaction.incomingAddress()), random(), random());
      }
      if (exists) request.setField(rule.header, value);
      else request.appendField(rule.header, value);
    }
  }

  // Owned by the transaction, which frees it after this one.
  ResponseHookPlugin* response_ = nullptr;
};

}  // namespace

GlobalHookPlugin::GlobalHookPlugin(SessionRegistrar registrar) : registrar_(registrar) {
  // Kept as long as the process: transactions may still run at exit.
  if (g_client_request_count == nullptr) g_client_request_count = makeMissCounter(kMissCapacity, kMissTtl).release();
  registerHook(tsext::Hook::kReadRequestHeaders);
  registerHook(tsext::Hook::kReadRequestHeadersPostRemap);
}

void GlobalHookPlugin::handleReadRequestHeaders(tsext::Transaction& transaction) {
  SARVICK_DEBUG("GlobalHookPlugin::handleReadRequestHeaders");
  // The transaction owns it from here on.
  new EntryHookPlugin(transaction.handle());
  transaction.resume();
}

void GlobalHookPlugin::handleReadRequestHeadersPostRemap(tsext::Transaction& transaction) {
  if (registrar_ != nullptr) {
    registrar_(transaction.incomingAddress(), transaction.clientAddress(), requestHost(transaction));
  }
  transaction.resume();
}

}  // namespace sarvick
