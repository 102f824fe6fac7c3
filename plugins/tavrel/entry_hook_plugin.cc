#include "plugins/tavrel/entry_hook_plugin.h"

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include <tscpp/api/ClientRequest.h>
#include <tscpp/api/HttpStatus.h>
#include <tscpp/api/Request.h>
#include <tscpp/api/Response.h>
#include <tscpp/api/Url.h>

#include "plugins/tavrel/config/config_rw_mutex.h"
#include "plugins/tavrel/config/global_config.h"
#include "plugins/tavrel/request_policy.h"
#include "plugins/tavrel/tavrel_log.h"

namespace tavrel {
namespace {

// Answers a site in arrears: outside the HTTP standard's range on purpose,
// so the agent's logs tell it from every real origin status.
constexpr int kInArrearsStatus = 800;

std::string pristineHost(atscppapi::Transaction& transaction) {
  return transaction.getClientRequest().getPristineUrl().getHost();
}

}  // namespace

EntryHookPlugin::EntryHookPlugin(atscppapi::Transaction& transaction, std::string effective_host)
    : atscppapi::TransactionPlugin(transaction), effective_host_(std::move(effective_host)) {}

EntryHookPlugin::~EntryHookPlugin() = default;

void EntryHookPlugin::attachPreRemap() { registerHook(HOOK_READ_REQUEST_HEADERS_PRE_REMAP); }

void EntryHookPlugin::handleReadRequestHeadersPreRemap(atscppapi::Transaction& transaction) {
  TAVREL_DEBUG("EntryHookPlugin::handleReadRequestHeadersPreRemap");
  if (runLocalCommand(transaction)) {
    transaction.resume();
    return;
  }

  std::optional<std::string> page;
  {
    std::shared_lock lock(g_config_rw_mutex);
    page = arrearsPage(ConfigManager::getInstance(), effective_host_);
    if (!page) {
      registerHook(HOOK_READ_REQUEST_HEADERS_POST_REMAP);
      registerHook(HOOK_READ_RESPONSE_HEADERS);
      registerHook(HOOK_SEND_REQUEST_HEADERS);
      registerHook(HOOK_SEND_RESPONSE_HEADERS);
    }
  }
  if (page) {
    transaction.setStatusCode(static_cast<atscppapi::HttpStatus>(kInArrearsStatus));
    transaction.error(*page);
    return;
  }
  transaction.resume();
}

void EntryHookPlugin::handleReadRequestHeadersPostRemap(atscppapi::Transaction& transaction) {
  TAVREL_DEBUG("EntryHookPlugin::handleReadRequestHeadersPostRemap");
  // Place of referer control, then URL normalisation, rewrite and sort, then
  // page rules (which set page_rule_settings_).

  const std::string scheme = transaction.getClientRequest().getPristineUrl().getScheme();
  if (pageRuleRedirects(page_rule_settings_.get(), scheme)) {
    // The send-response step turns the proxy's error response into the
    // redirect.
    transaction.error();
    return;
  }

  // The host file gives seconds; the holder keeps milliseconds (0 for a host
  // without a record, passed on as it is).
  const int32_t timeout_ms = ConfigManager::getInstance().getOriginConnectTimeout(pristineHost(transaction));
  transaction.setTimeout(atscppapi::Transaction::TIMEOUT_NO_ACTIVITY, timeout_ms);

  // Place of the cache level step.
  transaction.resume();
}

void EntryHookPlugin::handleSendRequestHeaders(atscppapi::Transaction& transaction) {
  TAVREL_DEBUG("EntryHookPlugin::handleSendRequestHeaders");
  // Place of the request header rules.
  transaction.resume();
}

void EntryHookPlugin::handleReadResponseHeaders(atscppapi::Transaction& transaction) {
  TAVREL_DEBUG("EntryHookPlugin::handleReadResponseHeaders");
  const int status = transaction.getServerResponse().getStatusCode();
  if (status != atscppapi::HTTP_STATUS_OK) {
    // Only complete 200 answers are kept: never a 304, 206 or error page.
    TSHttpTxnServerRespNoStoreSet(static_cast<TSHttpTxn>(transaction.getAtsHandle()), 1);
    if (TSIsDebugTagSet(kTavrelTag)) {
      const std::string url = transaction.getClientRequest().getUrl().getUrlString();
      TAVREL_DEBUG("%s的回源状态码为%d, 不进行压缩，也不进行缓存", url.c_str(), status);
    }
    transaction.resume();
    return;
  }
  // Place of the 200 steps, in this order: cacheability, decompression,
  // minification, HTTPS link rewriting, compression.
  transaction.resume();
}

void EntryHookPlugin::handleSendResponseHeaders(atscppapi::Transaction& transaction) {
  TAVREL_DEBUG("EntryHookPlugin::handleSendResponseHeaders");
  if (page_rule_settings_) {
    const atscppapi::Url& pristine = transaction.getClientRequest().getPristineUrl();
    std::optional<PageRuleRedirect> redirect =
        pageRuleRedirect(page_rule_settings_.get(), pristine.getScheme(), pristine.getUrlString());
    if (redirect) {
      if (redirect->status == 301 && page_rule_settings_->always_https && pristine.getScheme() == "http") {
        TAVREL_DEBUG("进入页面规则-始终使用HTTPS处理流程。");
      } else {
        TAVREL_DEBUG("进入页面规则-转发URL处理流程。");
      }
      atscppapi::Response& response = transaction.getClientResponse();
      response.getHeaders().set("Location", redirect->location);
      response.setStatusCode(static_cast<atscppapi::HttpStatus>(redirect->status));
      response.setReasonPhrase(redirect->reason);
      transaction.resume();
      return;
    }
  }
  // Place of origin redirects, custom error pages (cache misses only),
  // browser TTL and response header rules, in this order.
  transaction.resume();
}

}  // namespace tavrel
