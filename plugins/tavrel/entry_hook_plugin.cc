#include "plugins/tavrel/entry_hook_plugin.h"

#include <optional>
#include <string>

#include "plugins/tavrel/cache_policy.h"
#include "plugins/tavrel/compression.h"
#include "plugins/tavrel/error_pages.h"
#include "plugins/tavrel/https_links.h"
#include "plugins/tavrel/minify.h"
#include "plugins/tavrel/origin_redirect.h"
#include "plugins/tavrel/page_rules.h"
#include "plugins/tavrel/referer_control.h"
#include "plugins/tavrel/request_header_rules.h"
#include "plugins/tavrel/request_policy.h"
#include "plugins/tavrel/response_header_rules.h"
#include "plugins/tavrel/tavrel_log.h"
#include "plugins/tavrel/ts_edge_transaction.h"
#include "plugins/tavrel/url_normalization.h"
#include "plugins/tavrel/url_rewrite.h"

namespace tavrel {
namespace {

// Answers a site in arrears: outside the HTTP standard's range on purpose,
// so the agent's logs tell it from every real origin status.
constexpr int kInArrearsStatus = 800;
constexpr int kOk = 200;

}  // namespace

EntryHookPlugin::EntryHookPlugin(TSHttpTxn txn, std::optional<std::string> arrears_page,
                                 int32_t origin_connect_timeout_ms)
    : tsext::TransactionPlugin(txn),
      arrears_page_(std::move(arrears_page)),
      origin_connect_timeout_ms_(origin_connect_timeout_ms) {}

EntryHookPlugin::~EntryHookPlugin() = default;

void EntryHookPlugin::attachPreRemap() { registerHook(tsext::Hook::kReadRequestHeadersPreRemap); }

void EntryHookPlugin::handleReadRequestHeadersPreRemap(tsext::Transaction& transaction) {
  TAVREL_DEBUG("EntryHookPlugin::handleReadRequestHeadersPreRemap");
  if (runLocalCommand(transaction)) {
    transaction.resume();
    return;
  }
  if (arrears_page_) {
    transaction.setStatusCode(kInArrearsStatus);
    transaction.error(*arrears_page_);
    return;
  }
  registerHook(tsext::Hook::kReadRequestHeadersPostRemap);
  registerHook(tsext::Hook::kReadResponseHeaders);
  registerHook(tsext::Hook::kSendRequestHeaders);
  registerHook(tsext::Hook::kSendResponseHeaders);
  transaction.resume();
}

void EntryHookPlugin::handleReadRequestHeadersPostRemap(tsext::Transaction& transaction) {
  TAVREL_DEBUG("EntryHookPlugin::handleReadRequestHeadersPostRemap");
  TsEdgeTransaction edge(transaction);
  if (!antiStealingLink(edge)) {
    TAVREL_WARN("本次请求被防盗链机制拦截，URL：%s", edge.request().pristineUrl().c_str());
    transaction.setStatusCode(403);
    transaction.error();
    return;
  }
  normalize(edge);
  rewriteUrl(edge);
  page_rule_settings_ = matchPageRules(edge);

  if (page_rule_settings_ &&
      pageRuleRedirects(page_rule_settings_.get(), std::string(transaction.pristineUrl().scheme()))) {
    // The send-response step turns the proxy's error response into the
    // redirect.
    transaction.error();
    return;
  }

  // The host file gives seconds; the holder keeps milliseconds (0 for a host
  // without a record, passed on as it is).
  transaction.setTimeout(tsext::Transaction::Timeout::kNoActivity, origin_connect_timeout_ms_);

  setCacheLevel(edge, page_rule_settings_.get());
  transaction.resume();
}

void EntryHookPlugin::handleSendRequestHeaders(tsext::Transaction& transaction) {
  TAVREL_DEBUG("EntryHookPlugin::handleSendRequestHeaders");
  TsEdgeTransaction edge(transaction);
  applyRequestHeaderRules(edge, page_rule_settings_.get());
  transaction.resume();
}

void EntryHookPlugin::handleReadResponseHeaders(tsext::Transaction& transaction) {
  TAVREL_DEBUG("EntryHookPlugin::handleReadResponseHeaders");
  const int status = transaction.serverResponse().status();
  if (status != kOk) {
    // Only complete 200 answers are kept: never a 304, 206 or error page.
    TSHttpTxnServerRespNoStoreSet(transaction.handle(), 1);
    if (TSIsDebugTagSet(kTavrelTag)) {
      const std::string url = transaction.clientRequest().url().string();
      TAVREL_DEBUG("%s的回源状态码为%d, 不进行压缩，也不进行缓存", url.c_str(), status);
    }
    // Origin redirects and custom error pages act here, on the origin's
    // reply: the proxy follows a redirect URL and takes an error body only
    // before it has begun the client response.
    TsEdgeTransaction edge(transaction);
    if (processRedirect(edge)) {
      transaction.resume();
      return;
    }
    if (customErrorPage(edge)) {
      transaction.error();
      return;
    }
    transaction.resume();
    return;
  }
  // The 200 steps, in this order: cacheability, decompression,
  // minification, HTTPS link rewriting, compression.
  TsEdgeTransaction edge(transaction, &deflate_in_bytes_, &deflate_out_bytes_);
  setOriginResponseCacheable(edge);
  const OriginEncoding encoding = decompressOriginBody(edge);
  minify(edge, page_rule_settings_.get(), encoding);
  httpsRewrites(edge, page_rule_settings_.get(), encoding);
  compressForClient(edge, encoding);
  transaction.resume();
}

void EntryHookPlugin::handleSendResponseHeaders(tsext::Transaction& transaction) {
  TAVREL_DEBUG("EntryHookPlugin::handleSendResponseHeaders");
  if (page_rule_settings_) {
    const tsext::Url pristine = transaction.pristineUrl();
    const std::string scheme(pristine.scheme());
    std::optional<PageRuleRedirect> redirect = pageRuleRedirect(page_rule_settings_.get(), scheme, pristine.string());
    if (redirect) {
      if (redirect->status == 301 && page_rule_settings_->always_https && scheme == "http") {
        TAVREL_DEBUG("进入页面规则-始终使用HTTPS处理流程。");
      } else {
        TAVREL_DEBUG("进入页面规则-转发URL处理流程。");
      }
      tsext::HttpHeader response = transaction.clientResponse();
      response.setField("Location", redirect->location);
      response.setStatus(redirect->status);
      response.setReason(redirect->reason);
      transaction.resume();
      return;
    }
  }
  // Origin redirects and custom error pages (cache misses only) were
  // handled in the read-response step; browser TTL and response header
  // rules follow, in this order.
  TsEdgeTransaction edge(transaction);
  updateBrowserCacheTtl(edge, page_rule_settings_.get());
  applyResponseHeaderRules(edge);
  transaction.resume();
}

}  // namespace tavrel
