/*
 * Decides whether a reply may be stored, under which key, and how long browsers may keep it. Each
 * step has two overloads: the one without a HostConfig looks the host up by the request's pristine
 * host name and calls the other inside that lookup. The steps share no state of their own except a
 * log limiter, and pass their decisions on by changing the transaction. For cache level and
 * browser lifetime, a page rule's own value takes the place of the host's.
 */
#include "plugins/tavrel/cache_policy.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/src/ascii_fold.h"
#include "common/src/clock.h"
#include "common/src/glob.h"
#include "common/src/log_thinner.h"
#include "plugins/tavrel/host_lookup.h"

namespace tavrel {
namespace {

constexpr int32_t kNeverStore = 0;
constexpr int32_t kNoStoreWithQuery = 1;
constexpr int32_t kKeyWithoutQuery = 2;

// Leading blanks skipped, digits up to the first other character; 0 when
// there are none (saturating instead of overflowing).
int64_t leadingNumber(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    // Stops before the next digit could overflow: up to this bound, value * 10 + 9 still fits into
    // 64 bits.
    if (value > (INT64_MAX - 9) / 10) return INT64_MAX;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Calls `fn(index, directive)` for each comma-separated directive of
// `list`, trimmed, in order, until it returns false.
template <typename Fn>
void forEachDirective(std::string_view list, Fn&& fn) {
  for (size_t index = 0;; ++index) {
    const size_t comma = list.find(',');
    // The last directive has no comma after it, and substr() with npos then takes the whole rest.
    // An empty list still gives one call with an empty directive.
    if (!fn(index, trimmed(list.substr(0, comma)))) return;
    if (comma == std::string_view::npos) return;
    list.remove_prefix(comma + 1);
  }
}

}  // namespace

void setCacheLevel(EdgeTransaction& txn, const HostConfig& host, const PageRuleSettings* rule) {
  TXN_DEBUG(txn, "进入设置节点缓存等级的流程");
  const int32_t level = rule != nullptr && rule->has_cache_level ? rule->cache_level : host.cache.level;
  switch (level) {
    case kNeverStore:
      txn.forbidStoring();
      break;
    case kNoStoreWithQuery:
      if (!txn.effectiveQuery().empty()) txn.forbidStoring();
      break;
    case kKeyWithoutQuery: {
      std::string key = txn.effectiveUrl();
      key = key.substr(0, key.find('?'));
      if (txn.setCacheKey(key)) {
        TXN_DEBUG(txn, "设置缓存URL成功：%s", key.c_str());
      } else {
        TXN_DEBUG(txn, "设置缓存URL失败，此次访问不做缓存：%s", key.c_str());
        // Without the shortened key the reply must not be stored at all, or it would land under a
        // key this level does not intend.
        txn.forbidStoring();
      }
      break;
    }
    default:
      break;
  }
}

void setCacheLevel(EdgeTransaction& txn, const PageRuleSettings* rule) {
  withHostConfig(txn.request().pristineHost(),
                 [&](const GlobalConfig&, const HostConfig& host) { setCacheLevel(txn, host, rule); });
}

void setOriginResponseCacheable(EdgeTransaction& txn, const HostConfig& host) {
  TXN_DEBUG(txn, "进入标记源站响应是否缓存的流程");
  if (host.cache.development_mode) {
    txn.forbidStoring();
    return;
  }
  const cdn_common::HeaderEditor& response = txn.serverResponse();
  const std::string range = response.firstValue("Content-Range");
  if (!range.empty() && !cdn_common::globMatch(range, "bytes", true)) {
    txn.forbidStoring();
    return;
  }
  if (!response.hasField("Content-Length")) {
    // Origin requests ask for an uncompressed body, so a reply without a
    // length came in chunks. Dynamic pages do that all the time: one line per
    // period keeps the error log readable.
    static cdn_common::LogThinner chunked_log(std::chrono::seconds(10));
    uint64_t quiet = 0;
    if (chunked_log.admit(cdn_common::systemClock().now(), &quiet)) {
      SITE_ERROR("没有找到这个头，这是一个严重的错误，因为按照预期源站响应是没有压缩的，所有原始内容都是需要添加此字段！");
      if (quiet > 0) {
        CDN_LOG(kNote, ::tavrel::kTavrelTag, "此前另有%llu次源站响应没有Content-Length（日志已限频）",
                static_cast<unsigned long long>(quiet));
      }
    }
    txn.forbidStoring();
    return;
  }
  // A length equal to the limit may still be stored. One too large for 64 bits reads as INT64_MAX
  // and so exceeds any smaller limit, while one without leading digits reads as 0.
  if (leadingNumber(response.firstValue("Content-Length")) > host.cache.max_size) txn.forbidStoring();
}

void setOriginResponseCacheable(EdgeTransaction& txn) {
  withHostConfig(txn.request().pristineHost(),
                 [&](const GlobalConfig&, const HostConfig& host) { setOriginResponseCacheable(txn, host); });
}

void updateBrowserCacheTtl(EdgeTransaction& txn, const HostConfig& host, const PageRuleSettings* rule) {
  TXN_DEBUG(txn, "进入更新浏览器缓存时间的流程");
  const int32_t ttl =
      rule != nullptr && rule->has_browser_ttl ? rule->browser_ttl : std::max<int32_t>(host.cache.browser_ttl, 0);
  if (ttl <= 0) return;
  constexpr std::string_view kMaxAge = "max-age=";
  // An int32_t has at most 10 digits when positive, so 16 characters are enough and to_chars
  // cannot run out of room. The text has no terminating null; the view below carries its length.
  char max_age_text[kMaxAge.size() + 16];
  kMaxAge.copy(max_age_text, kMaxAge.size());
  const char* end = std::to_chars(max_age_text + kMaxAge.size(), std::end(max_age_text), ttl).ptr;
  const std::string_view max_age(max_age_text, static_cast<size_t>(end - max_age_text));
  cdn_common::HeaderEditor& response = txn.clientResponse();
  const std::optional<std::string> field = response.fieldValues("Cache-Control");
  if (!field) {
    response.appendField("Cache-Control", max_age);
    return;
  }
  // Find the first max-age directive; a shorter one is replaced alone, and
  // the directives are written back trimmed, joined by ", ".
  std::optional<size_t> replaced;
  forEachDirective(*field, [&](size_t index, std::string_view directive) {
    if (!cdn_common::startsWithFolded(directive, kMaxAge)) return true;
    // With a lifetime of 3600, "max-age=600" is marked for replacement, but "max-age=3600" or more
    // stays. The walk ends here either way, so a later second max-age is not looked at.
    if (ttl > leadingNumber(directive.substr(kMaxAge.size()))) replaced = index;
    return false;
  });
  // Also reached when the field has no max-age, such as "no-cache"; the field then stays exactly
  // as it came.
  if (!replaced) return;
  std::string value;
  // The second walk splits the same text, so the index still fits. With a lifetime of 3600,
  // "private,max-age=60" becomes "private, max-age=3600".
  forEachDirective(*field, [&](size_t index, std::string_view directive) {
    if (!value.empty()) value += ", ";
    value.append(index == *replaced ? max_age : directive);
    return true;
  });
  response.setField("Cache-Control", value);
}

void updateBrowserCacheTtl(EdgeTransaction& txn, const PageRuleSettings* rule) {
  withHostConfig(txn.request().pristineHost(),
                 [&](const GlobalConfig&, const HostConfig& host) { updateBrowserCacheTtl(txn, host, rule); });
}

}  // namespace tavrel
