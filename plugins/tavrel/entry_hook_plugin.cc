#include "plugins/tavrel/entry_hook_plugin.h"

#include <optional>
#include <string>

#include "common/src/log_thinner.h"
#include "plugins/tavrel/cache_policy.h"
#include "plugins/tavrel/compression.h"
#include "plugins/tavrel/error_pages.h"
#include "plugins/tavrel/host_lookup.h"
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

EntryHookPlugin* g_entry = nullptr;

EntryHookPlugin::EntryHookPlugin() : tsext::TransactionHooks<EntryState>("tavrel_plugin entry state") {}

void EntryHookPlugin::runPreRemapStep(tsext::Transaction& transaction, const tsext::Url& url,
                                      const std::optional<std::string>& arrears_page) const {
  TAVREL_DEBUG("EntryHookPlugin::handleReadRequestHeadersPreRemap");
  if (runLocalCommand(transaction, url)) {
    transaction.resume();
    return;
  }
  if (arrears_page) {
    transaction.setStatusCode(kInArrearsStatus);
    transaction.error(*arrears_page);
    return;
  }
  attach(transaction.handle());
  transaction.resume();
}

void EntryHookPlugin::registerHooks() {
  registerHookAfterPlugins(tsext::Hook::kReadRequestHeadersPostRemap);
  registerHookAfterPlugins(tsext::Hook::kSendRequestHeaders);
  registerHookAfterPlugins(tsext::Hook::kReadResponseHeaders);
  registerHookAfterPlugins(tsext::Hook::kSendResponseHeaders);
}

void EntryHookPlugin::handleReadRequestHeadersPostRemap(tsext::Transaction& transaction) {
  TsEdgeTransaction edge(transaction);
  // The features' debug lines ask the same test, once per hook.
  if (edge.debugOn()) TAVREL_DEBUG("EntryHookPlugin::handleReadRequestHeadersPostRemap");
  const cdn_common::RequestView& request = edge.request();
  enum class Outcome { kRefused, kRedirect, kGoOn };
  std::shared_ptr<PageRuleSettings> settings;
  std::string host_scratch;
  std::string path_scratch;
  const Outcome outcome = withHostConfig(request.pristineHostView(host_scratch), [&](const GlobalConfig& config,
                                                                                      const HostConfig& site) {
    if (!antiStealingLink(request, site, config.enable_guard_node)) return Outcome::kRefused;
    normalize(edge, site.url_normalization);
    rewriteUrl(edge, site.rules.url_rewrite_rules);
    // The URL features may have moved the request's strings: the pristine
    // texts are read again.
    settings = matchPageRules(site.rules.page_rules, request.pristineHostView(host_scratch),
                              request.pristinePathView(path_scratch));
    if (settings && pageRuleRedirects(settings.get(), std::string(transaction.pristineUrl().scheme()))) {
      return Outcome::kRedirect;
    }
    // The host file gives seconds; the holder keeps milliseconds. A host
    // without a positive time-out (or without a record) keeps the proxy's
    // own: a 0 here would switch the connection's time-out off and leave a
    // silent origin holding the client for the net layer's default of a day.
    if (site.origin_connect_timeout > 0) {
      transaction.setTimeout(tsext::Transaction::Timeout::kNoActivity, site.origin_connect_timeout);
    }
    setCacheLevel(edge, site, settings.get());
    return Outcome::kGoOn;
  });
  // Later steps read the settings; only a matched rule needs the state.
  if (settings) keepState(transaction.handle()).page_rule_settings = std::move(settings);
  switch (outcome) {
    case Outcome::kRefused:
      CDN_LOG_THINNED(kWarn, kTavrelTag, "本次请求被防盗链机制拦截，URL：%s", edge.request().pristineUrl().c_str());
      transaction.setStatusCode(403);
      transaction.error();
      return;
    case Outcome::kRedirect:
      // The send-response step turns the proxy's error response into the
      // redirect.
      transaction.error();
      return;
    case Outcome::kGoOn:
      transaction.resume();
      return;
  }
}

void EntryHookPlugin::handleSendRequestHeaders(tsext::Transaction& transaction) {
  TAVREL_DEBUG("EntryHookPlugin::handleSendRequestHeaders");
  TsEdgeTransaction edge(transaction);
  applyRequestHeaderRules(edge, pageRuleSettings(transaction.handle()));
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
      // The page is the whole answer: the send-response step leaves it be.
      keepState(transaction.handle()).error_page_served = true;
      transaction.error();
      return;
    }
    transaction.resume();
    return;
  }
  // The 200 steps, in this order: cacheability, decompression,
  // minification, HTTPS link rewriting, compression. The deflate
  // transformation writes its byte counters into the state.
  EntryState& state = keepState(transaction.handle());
  const PageRuleSettings* settings = state.page_rule_settings.get();
  TsEdgeTransaction edge(transaction, &state.deflate_in_bytes, &state.deflate_out_bytes);
  setOriginResponseCacheable(edge);
  const OriginEncoding encoding = decompressOriginBody(edge);
  minify(edge, settings, encoding);
  httpsRewrites(edge, settings, encoding);
  compressForClient(edge, encoding);
  transaction.resume();
}

void EntryHookPlugin::handleSendResponseHeaders(tsext::Transaction& transaction) {
  TsEdgeTransaction edge(transaction);
  if (edge.debugOn()) TAVREL_DEBUG("EntryHookPlugin::handleSendResponseHeaders");
  const EntryState* state = stateOf(transaction.handle());
  const PageRuleSettings* settings = state != nullptr ? state->page_rule_settings.get() : nullptr;
  if (settings != nullptr) {
    const tsext::Url pristine = transaction.pristineUrl();
    const std::string scheme(pristine.scheme());
    std::optional<PageRuleRedirect> redirect = pageRuleRedirect(settings, scheme, pristine.string());
    if (redirect) {
      if (redirect->status == 301 && settings->always_https && scheme == "http") {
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
  // Origin redirects and custom error pages were handled in the
  // read-response step; a site's error page gets nothing more. Otherwise
  // browser TTL and response header rules follow, in this order, over one
  // read of the host's record.
  if (state != nullptr && state->error_page_served) {
    transaction.resume();
    return;
  }
  std::string host_scratch;
  withHostConfig(edge.request().pristineHostView(host_scratch), [&](const GlobalConfig&, const HostConfig& site) {
    updateBrowserCacheTtl(edge, site, settings);
    applyResponseHeaderRules(edge, site);
  });
  transaction.resume();
}

}  // namespace tavrel
