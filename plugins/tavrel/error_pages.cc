/*
 * Replaces an origin's error reply with the page a site has configured for that kind of status.
 * The status selects a page slot, the slot's page has its diagnostic placeholder filled with facts
 * about the request, and the result becomes the transaction's error response. The entry point
 * returns true only when it has set such a response; on false the origin's reply is left alone and
 * the caller simply carries on.
 */
#include "plugins/tavrel/error_pages.h"

#include <shared_mutex>

#include "plugins/tavrel/host_lookup.h"

namespace tavrel {
namespace {

constexpr int kUnknownOriginError = 520;

// Returns null for a status without a sentence, such as 509 or 1002, so callers must test the
// result before appending it.
const char* statusSentence(int status) {
  switch (status) {
    case 500: return "内部服务器错误，无法显示网页";
    case 501: return "请求的方法服务器不支持，无法显示网页";
    case 502: return "网关或代理的服务器接收响应无效，无法显示网页";
    case 503: return "服务不可用，无法显示网页";
    case 504: return "网关或者代理的服务器响应超时，无法显示网页";
    case 505: return "Http版本不支持，无法显示网页";
    case 506: return "内部服务器配置错误，无法显示网页";
    case 507: return "服务器不能存储相关内容，无法显示网页";
    case 508: return "服务器中断操作，无法显示网页";
    case 510: return "请求不支持的扩展，无法显示网页";
    case 511: return "客户端需网络身份验证，无法显示网页";
    case 520: return "服务器返回未知错误，无法显示网页";
    case 1001: return "DNS 解析错误，无法显示网页";
    default: return nullptr;
  }
}

// The client address, URL and User-Agent go into HTML and are partly chosen by the client; without
// escaping, markup in them would become part of the page.
void appendEscaped(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
}

}  // namespace

// The order matters: with `origin_error_pages` set, 502 and 504 must be caught before the general
// 5xx range takes them. 503 gives k500ClassErrors either way, while 404 falls through to
// kUnknownPage.
Page::kCustomPageType pageSlotFor(int status, bool origin_error_pages) {
  if ((status == 502 || status == 504) && origin_error_pages) return Page::kUnknownPage;
  if (status >= 500 && status <= 599) return Page::k500ClassErrors;
  if (status >= 1000 && status <= 1999) return Page::k1000ClassErrors;
  switch (status) {
    case 901: return Page::kIpCountryBlock;
    case 902: return Page::kWafBlock;
    case 903: return Page::kCaptchaChallenge;
    case 904: return Page::kManagedChallenge;
    case 850: return Page::kAlwaysOnlineError;
    case 429: return Page::kRateLimitingError;
    case 800: return Page::kProxyInArrears;
    default: return Page::kUnknownPage;
  }
}

// Only the two class slots have a box; a page for any other slot, or one without its placeholder,
// comes back unchanged. Only the first placeholder is replaced: "A::HTTP_ERROR_500S_BOX::B" gives
// "A", the box, then "B".
std::string replaceBox(Page::kCustomPageType slot, std::string_view page, const BoxFacts& facts) {
  std::string_view placeholder;
  if (slot == Page::k500ClassErrors) {
    placeholder = "::HTTP_ERROR_500S_BOX::";
  } else if (slot == Page::k1000ClassErrors) {
    placeholder = "::HTTP_ERROR_1000S_BOX::";
  } else {
    return std::string(page);
  }
  const size_t at = page.find(placeholder);
  if (at == std::string_view::npos) return std::string(page);
  const std::string status = std::to_string(facts.status);
  std::string out(page.substr(0, at));
  out += "诊断信息：<br>Ray ID：000000000000000";
  if (slot == Page::k500ClassErrors) {
    out += "<br>您的 IP 地址：";
    appendEscaped(out, facts.client_address);
    out += "<br>错误参考编号：" + status + "<br><br>";
  } else {
    std::tm utc{};
    gmtime_r(&facts.now, &utc);
    // tm_year counts from 1900 and tm_mon from 0. Nothing is padded with zeros, so 5 March 2024,
    // 07:08:09 reads "2024-3-5  7:8:9  GMT".
    out += "<br>时间戳：" + std::to_string(utc.tm_year + 1900) + "-" + std::to_string(utc.tm_mon + 1) + "-" +
           std::to_string(utc.tm_mday) + "  " + std::to_string(utc.tm_hour) + ":" + std::to_string(utc.tm_min) +
           ":" + std::to_string(utc.tm_sec) + "  GMT";
    out += "<br>您的 IP 地址：";
    appendEscaped(out, facts.client_address);
    out += "<br>请求的 URL：";
    appendEscaped(out, facts.url);
    out += "<br>错误参考编号：" + status + "<br>User-Agent：";
    appendEscaped(out, facts.user_agent);
    out += "<br><br>";
  }
  if (const char* sentence = statusSentence(facts.status)) {
    out += sentence;
  } else {
    SITE_DEBUG("未知的http状态码: %d", facts.status);
  }
  out += "<br>";
  out.append(page.substr(at + placeholder.size()));
  return out;
}

// Taking the host record and the time as arguments keeps this step free of the configuration
// lookup and the clock.
bool customErrorPage(EdgeTransaction& txn, const HostConfig& host, std::time_t now) {
  TXN_DEBUG(txn, "进入自定义错误页面的替换流程");
  const int status = txn.serverResponse().status();
  if (status < 400) return false;
  // A stored object being revalidated is the proxy's to serve or to give up
  // (its stale-object rules): the site's page stands in only for a reply to
  // a request the cache had nothing for.
  const CacheLookup lookup = txn.cacheLookup();
  if (lookup == CacheLookup::kHitStale || lookup == CacheLookup::kHitFresh) return false;
  const Page::kCustomPageType slot = pageSlotFor(status, host.enable_origin_error_pages);
  // The size test must come first, as it guards the index into `pages`. A site with no page for
  // the slot keeps the origin's reply.
  if (static_cast<size_t>(slot) >= host.pages.size() || host.pages[slot].page.empty()) return false;
  BoxFacts facts;
  facts.status = status;
  facts.client_address = txn.request().clientAddress();
  facts.url = txn.effectiveUrl();
  facts.user_agent = txn.request().header("User-Agent").value_or("");
  facts.now = now;
  // An HTTP status has three digits, so a larger one is sent as 520 while the page still shows the
  // real number: 1001 answers with status 520 and the reference number 1001.
  txn.setErrorResponse(status <= 999 ? status : kUnknownOriginError, replaceBox(slot, host.pages[slot].page, facts));
  return true;
}

// The record is looked up by the host the client asked for, so a rewritten effective URL does not
// change whose page is served.
bool customErrorPage(EdgeTransaction& txn) {
  return withHostConfig(txn.request().pristineHost(), [&](const GlobalConfig&, const HostConfig& host) {
    return customErrorPage(txn, host, std::time(nullptr));
  });
}

}  // namespace tavrel
