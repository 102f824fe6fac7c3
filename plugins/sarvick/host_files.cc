/*
 * Turns the JSON of a host file and of the traffic statistics file into the plain records the
 * hooks work from. The host parsers each take an already parsed document and fill their own part
 * of one HostConfig; host.host must be set first, because the rule parsers leave their lists alone
 * while it is empty. A rule that breaks a limit is logged and dropped on its own, whereas a
 * missing key or a wrong JSON type throws out of the host parser. Rule lists are built in locals
 * and moved in at the end, so a throw leaves the earlier lists standing. The traffic statistics
 * parser is all or nothing instead: it returns a fault and fills its output only when the whole
 * text passes.
 */
#include "plugins/sarvick/host_files.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <functional>
#include <limits>
#include <set>

#include <re2/re2.h>

#include "common/src/plugin_log.h"

namespace sarvick {

namespace {

// Names must be in small letters, since the lookup compares bytes exactly. The written size
// matters when editing: too many names fail to compile, but too few leave empty entries at the
// end, which would match an empty header name.
constexpr std::array<std::string_view, 121> kRefusedHeaders = {
    "age", "cache-control", "clear-site-data", "expires", "pragma", "warning", "accept-ch", "accept-ch-lifetime",
    "early-data", "content-dpr", "dpr", "device-memory", "save-data", "viewport-width", "width", "last-modified",
    "etag", "if-match", "if-none-match", "if-modified-since", "if-unmodified-since", "vary", "connection",
    "keep-alive", "accept", "accept-charset", "expect", "max-forwards", "access-control-allow-origin",
    "access-control-max-age", "access-control-allow-headers", "access-control-allow-methods",
    "access-control-expose-headers", "access-control-allow-credentials", "access-control-request-headers",
    "access-control-request-method", "origin", "timing-allow-origin", "dnt", "tk", "content-disposition",
    "content-length", "content-type", "content-encoding", "content-language", "content-location", "forwarded",
    "x-forwarded-host", "x-forwarded-proto", "via", "from", "host", "referer-policy", "allow", "server",
    "accept-ranges", "range", "if-range", "content-range", "cross-origin-embedder-policy",
    "cross-origin-opener-policy", "cross-origin-resource-policy", "content-security-policy",
    "content-security-policy-report-only", "expect-ct", "feature-policy", "strict-transport-security",
    "upgrade-insecure-requests", "x-content-type-options", "x-download-options", "x-frame-options",
    "x-permitted-cross-domain-policies", "x-powered-by", "x-xss-protection", "public-key-pins",
    "public-key-pins-report-only", "sec-fetch-site", "sec-fetch-mode", "sec-fetch-user", "sec-fetch-dest",
    "last-event-id", "nel", "ping-from", "ping-to", "report-to", "transfer-encoding", "te", "trailer",
    "sec-websocket-key", "sec-websocket-extensions", "sec-websocket-accept", "sec-websocket-protocol",
    "sec-websocket-version", "accept-push-policy", "accept-signature", "alt-svc", "date", "large-allocation",
    "link", "push-policy", "retry-after", "signature", "signed-headers", "server-timing",
    "service-worker-allowed", "sourcemap", "upgrade", "x-dns-prefetch-control", "x-firefox-spdy", "x-pingback",
    "x-requested-with", "x-robots-tag", "x-ua-compatible", "max-age", "authentication-info",
    "proxy-authenticate", "set-cookie", "www-authenticate", "content-md5", "meter", "error"};

constexpr std::array<std::string_view, 15> kCompressibleTypes = {
    "text/html", "text/xml", "text/plain", "text/css", "text/javascript", "text/json", "application/json",
    "application/javascript", "application/x-javascript", "application/xml", "application/rss+xml",
    "application/xhtml+xml", "application/xmltext", "image/svg+xml", "image/tiff"};

// These text limits are compared with size(), so they count bytes, not characters: 22 three-byte
// UTF-8 characters make 66 bytes and exceed the header limit of 64.
constexpr size_t kMaxRefererPattern = 256;
constexpr size_t kMaxHeaderText = 64;
constexpr size_t kMaxRedirectUrl = 2000;
constexpr size_t kMaxPage = 5000;
// Both bounds are inclusive: a compress rule with min 512 and max 1073741824 still passes.
constexpr uint64_t kMinCompressLength = 512;
constexpr uint64_t kMaxCompressLength = 1073741824;

// The static is compiled once, on the first call, and that initialization is thread-safe. An octet
// is 0 to 255 and may carry leading zeros: 007 passes, 256 does not.
const RE2& ipv4Pattern() {
  static const RE2 re("((25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\\.){3}(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)");
  return re;
}
// Needs at least two dot-separated labels of 1 to 63 characters, with an optional final dot. A
// star may stand anywhere in a label, so "*.b" passes, while a lone "*" or "localhost" is refused.
// Colons and slashes are not in the set, so a scheme or a port is refused too.
const RE2& domainPattern() {
  static const RE2 re("[a-zA-Z0-9*][-a-zA-Z0-9*]{0,62}(\\.[a-zA-Z0-9*][-a-zA-Z0-9*]{0,62})+\\.?");
  return re;
}
// The scheme must be in small letters and at least two characters must follow it. The last
// character comes from a narrower set, so a URL ending in punctuation such as a full stop, comma
// or question mark is refused.
const RE2& redirectPattern() {
  static const RE2 re("(https?)://[-\\w+&@#/%=~|?!:,.;]+[-\\w+&@#/%=~|]");
  return re;
}

// The longest no-activity time-out the proxy's per-transaction call takes
// (an int of milliseconds).
constexpr int64_t kMaxTimeoutMs = std::numeric_limits<int>::max();

// A JSON number as a signed value, saturating beyond 64 bits (a fraction is
// cut off); another type throws the JSON reader's own error.
int64_t signedNumber(const nlohmann::json& value) {
  // Non-negative integers are stored unsigned by the JSON reader, so they can exceed int64_t and
  // must be capped before the cast.
  if (value.is_number_unsigned()) {
    const uint64_t n = value.get<uint64_t>();
    return n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                           : static_cast<int64_t>(n);
  }
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // NaN fails both range comparisons below and would reach the cast, which is undefined for it.
    if (std::isnan(d)) return 0;
    // The largest int64_t has no exact double and rounds up to 2^63, which is already out of
    // range. A limit slightly below it keeps the cast defined.
    constexpr double kLimit = 9.2e18;  // inside int64_t's range
    if (d >= kLimit) return std::numeric_limits<int64_t>::max();
    if (d <= -kLimit) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(d);
  }
  // Negative integers get here, and so do non-numbers, for which get throws.
  return value.get<int64_t>();
}

// Seconds from the host file to milliseconds: 0 or less is 0 (the proxy's
// own time-out stays), more than the proxy takes is capped.
uint32_t timeoutMilliseconds(int64_t seconds) {
  if (seconds <= 0) return 0;
  // Comparing before multiplying keeps seconds * 1000 from overflowing on saturated input. With a
  // 32-bit int the quotient is 2147483: that many seconds gives 2147483000 ms, and one second more
  // gives the cap of 2147483647.
  if (seconds > kMaxTimeoutMs / 1000) return static_cast<uint32_t>(kMaxTimeoutMs);
  return static_cast<uint32_t>(seconds * 1000);
}

std::string lower(std::string text) {
  // tolower is undefined for negative values other than EOF, so bytes above 127 must go through
  // unsigned char where char is signed.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Walks `list`; an entry that `refuse` rejects is replaced by the last one,
// which is examined next.
template <typename T>
void refuseInPlace(std::vector<T>& list, const std::function<bool(T&)>& refuse) {
  // With b and d refused, [a, b, c, d] becomes [a, d, c] and then [a, c]. The index stays put
  // after a removal so that the moved-in entry is checked as well. Survivors may lose their file
  // order: refusing x in [x, b, c] leaves [c, b].
  size_t i = 0;
  while (i < list.size()) {
    if (refuse(list[i])) {
      // When the refused entry is itself the last one, this moves it onto itself; its value no
      // longer matters because pop_back discards it.
      list[i] = std::move(list.back());
      list.pop_back();
    } else {
      ++i;
    }
  }
}

// Reads every entry before checking any, so one entry without header, value or action throws and
// loses the whole list, while an entry over a limit costs only itself. The action text is not
// checked here.
std::vector<HttpHeaderRule> readHeaderRules(const nlohmann::json& array, const std::string& host) {
  std::vector<HttpHeaderRule> rules;
  for (const auto& item : array) {
    rules.push_back({item.at("header").get<std::string>(), item.at("value").get<std::string>(),
                     item.at("action").get<std::string>()});
  }
  refuseInPlace<HttpHeaderRule>(rules, [&](HttpHeaderRule& rule) {
    if (rule.header.size() > kMaxHeaderText || rule.value.size() > kMaxHeaderText) {
      CDN_LOG(kError, kTag, "header名称或者值超过64个字符：host=%s, header=%s", host.c_str(), rule.header.c_str());
      return true;
    }
    // The rule is changed through the reference, so the small-letter name is what gets stored. It
    // must come before the lookup, or "Age" would slip past the entry "age".
    rule.header = lower(rule.header);
    if (isRefusedHeaderName(rule.header)) {
      CDN_LOG(kError, kTag, "此header禁止修改：host=%s, header=%s", host.c_str(), rule.header.c_str());
      return true;
    }
    return false;
  });
  return rules;
}

// allow_list only selects the wording of the log line; both lists follow the same check. A JSON
// null iterates as empty and yields no rules.
std::vector<IpAllowRule> readIpRules(const nlohmann::json& array, const std::string& host, bool allow_list) {
  std::vector<IpAllowRule> rules;
  for (const auto& item : array) {
    rules.push_back({item.at("ip_addrs").get<std::string>(), item.at("methods").get<std::string>()});
  }
  refuseInPlace<IpAllowRule>(rules, [&](IpAllowRule& rule) {
    if (isIpv4Text(rule.ip_addrs)) return false;
    CDN_LOG(kError, kTag, allow_list ? "白名单中错误的IP地址：host=%s, ipv4=%s" : "黑名单中错误的IP地址：host=%s, ipv4=%s",
            host.c_str(), rule.ip_addrs.c_str());
    return true;
  });
  return rules;
}

std::vector<std::string> readRefererPatterns(const nlohmann::json& array, const std::string& host,
                                             bool allow_list) {
  // Unlike the loops over rule objects, this conversion throws on null, on anything else that is
  // not an array and on an element that is not a string.
  auto patterns = array.get<std::vector<std::string>>();
  refuseInPlace<std::string>(patterns, [&](std::string& pattern) {
    // The length is tested first, so an oversized pattern never reaches the regular expression.
    if (pattern.size() <= kMaxRefererPattern && isDomainPattern(pattern)) return false;
    CDN_LOG(kError, kTag,
            allow_list ? "错误的白名单域名配置：host=%s, referer=%s" : "错误的黑名单域名配置：host=%s, referer=%s",
            host.c_str(), pattern.c_str());
    return true;
  });
  return patterns;
}

}  // namespace

// Expects a name already in small letters; readHeaderRules lowers it before asking.
bool isRefusedHeaderName(std::string_view lower_name) {
  return std::find(kRefusedHeaders.begin(), kRefusedHeaders.end(), lower_name) != kRefusedHeaders.end();
}

// Matches the bare type byte for byte: "text/html" passes, but "text/html; charset=utf-8" and
// "Text/HTML" do not.
bool isCompressibleType(std::string_view content_type) {
  return std::find(kCompressibleTypes.begin(), kCompressibleTypes.end(), content_type) != kCompressibleTypes.end();
}

// The patterns carry no anchors of their own; FullMatch makes them cover the whole text, so an
// address followed by "/24" is refused.
bool isIpv4Text(const std::string& text) { return RE2::FullMatch(text, ipv4Pattern()); }
bool isDomainPattern(const std::string& text) { return RE2::FullMatch(text, domainPattern()); }
bool isRedirectUrl(const std::string& text) { return RE2::FullMatch(text, redirectPattern()); }

// Fields are written as they are read, so a throw on a missing key leaves the earlier ones already
// changed. It also runs with an empty host name, unlike the rule parsers.
void parseMiscRules(const nlohmann::json& doc, HostConfig& host) {
  host.enable_access_control = doc.at("enable_access_control").get<bool>();
  host.enable_anti_stealing_link = doc.at("enable_anti_stealing_link").get<bool>();
  host.enable_custom_origin_request_header = doc.at("enable_custom_origin_request_header").get<bool>();
  host.enable_custom_response_header = doc.at("enable_custom_response_header").get<bool>();
  host.enable_compress_content = doc.at("enable_compress_content").get<bool>();
  host.enable_remove_url_arguments = doc.at("enable_remove_url_arguments").get<bool>();
  host.enable_custom_error_page = doc.at("enable_custom_error_page").get<bool>();
  host.enable_redirect = doc.at("enable_redirect").get<bool>();
  // Both are read signed: an unsigned read turns -1 into 4294967295.
  const int64_t threshold = signedNumber(doc.at("cache_enable_threshold"));
  // Clamping happens in 64 bits before the narrowing: -1 becomes 0, which means no threshold, and
  // 5000000000 becomes 4294967295.
  host.cache_enable_threshold =
      static_cast<uint32_t>(std::clamp<int64_t>(threshold, 0, std::numeric_limits<uint32_t>::max()));
  host.origin_connect_timeout = timeoutMilliseconds(signedNumber(doc.at("origin_connect_timeout")));
  // RefererACL may be absent while the feature is off; referer_allow_empty then keeps the value it
  // had.
  if (host.enable_anti_stealing_link) {
    host.referer_allow_empty = doc.at("RefererACL").at("AllowEmpty").get<bool>();
  }
  CDN_LOG(kNote, kTag, "[%s]域名的功能开关、连接超时等杂项配置解析完成", host.host.c_str());
}

// Does not look at enable_anti_stealing_link, so a document without RefererACL throws here even
// when the feature is off.
void parseAntiStealingLinkRules(const nlohmann::json& doc, HostConfig& host) {
  if (host.host.empty()) return;
  const auto& acl = doc.at("RefererACL");
  auto allow = readRefererPatterns(acl.at("AllowList"), host.host, true);
  auto block = readRefererPatterns(acl.at("BlockList"), host.host, false);
  // Assigned only after both lists were read, so a throw in BlockList cannot leave a new allow
  // list beside an old block list.
  host.referer_allow_list = std::move(allow);
  host.referer_block_list = std::move(block);
  CDN_LOG(kNote, kTag, "[%s]域名的防盗链黑白名单配置解析完成，成功解析白名单规则%lu条、黑名单规则%lu条",
          host.host.c_str(), static_cast<unsigned long>(host.referer_allow_list.size()),
          static_cast<unsigned long>(host.referer_block_list.size()));
}

// Shares readHeaderRules with the response side, so the same refused names and length limits apply
// in both directions.
void parseRequestHeaderRules(const nlohmann::json& doc, HostConfig& host) {
  if (host.host.empty()) return;
  host.request_headers = readHeaderRules(doc.at("RequestHeaders"), host.host);
  CDN_LOG(kNote, kTag, "[%s]域名的自定义请求头配置解析完成，成功解析%lu条规则", host.host.c_str(),
          static_cast<unsigned long>(host.request_headers.size()));
}

void parseResponseHeaderRules(const nlohmann::json& doc, HostConfig& host) {
  if (host.host.empty()) return;
  host.response_headers = readHeaderRules(doc.at("ResponseHeaders"), host.host);
  CDN_LOG(kNote, kTag, "[%s]域名的自定义响应头配置解析完成，成功解析%lu条规则", host.host.c_str(),
          static_cast<unsigned long>(host.response_headers.size()));
}

// Builds a fresh map and swaps it in at the end, so codes from an earlier parse do not linger. A
// bad entry is skipped and the walk goes on.
void parseErrorPageRules(const nlohmann::json& doc, HostConfig& host) {
  if (host.host.empty()) return;
  std::map<uint32_t, ErrorPageRule> pages;
  const char* name = host.host.c_str();
  for (const auto& item : doc.at("ErrorPages")) {
    // All four members must be present, even the url of a rule that serves a page. A negative code
    // wraps on the unsigned read, -404 to 4294966892, and falls to the range check below.
    ErrorPageRule rule{item.at("code").get<uint32_t>(), item.at("redirect_type").get<uint32_t>(),
                       item.at("url").get<std::string>(), item.at("page").get<std::string>()};
    if (rule.code < 400 || rule.code > 599) {
      CDN_LOG(kError, kTag, "此错误码超过标准允许的范围：host=%s, code=%u", name, rule.code);
      continue;
    }
    // A non-zero type is a redirect and only its url is checked; type 0 serves the page and only
    // the page size is checked.
    if (rule.redirect_type != 0) {
      if (rule.redirect_type < 300 || rule.redirect_type > 399) {
        CDN_LOG(kError, kTag, "跳转错误码超过标准允许的范围：host=%s, code=%u", name, rule.code);
        continue;
      }
      if (rule.url.empty() || rule.url.size() > kMaxRedirectUrl) {
        CDN_LOG(kError, kTag, "跳转地址长度不在允许的范围：host=%s, code=%u", name, rule.code);
        continue;
      }
      if (!isRedirectUrl(rule.url)) {
        CDN_LOG(kError, kTag, "错误的跳转地址：host=%s, code=%u", name, rule.code);
        continue;
      }
    } else if (rule.page.empty() || rule.page.size() > kMaxPage) {
      CDN_LOG(kError, kTag, "页面大小不在允许的范围：host=%s, code=%u", name, rule.code);
      continue;
    }
    // emplace keeps the first accepted rule for a code; a later duplicate is dropped without a log
    // line. A refused entry takes no slot, so a valid one after it can still claim the code.
    pages.emplace(rule.code, std::move(rule));
  }
  host.error_pages = std::move(pages);
  CDN_LOG(kNote, kTag, "[%s]域名的自定义错误页配置解析完成，成功解析%lu条规则", name,
          static_cast<unsigned long>(host.error_pages.size()));
}

void parseCompressRules(const nlohmann::json& doc, HostConfig& host) {
  if (host.host.empty()) return;
  std::vector<CompressRule> rules;
  for (const auto& item : doc.at("Compress")) {
    rules.push_back({item.at("header_value").get<std::string>(), item.at("type").get<std::string>(),
                     item.at("level").get<uint32_t>(), item.at("min").get<uint64_t>(),
                     item.at("max").get<uint64_t>()});
  }
  const char* name = host.host.c_str();
  refuseInPlace<CompressRule>(rules, [&](CompressRule& rule) {
    // 1 to 9 are gzip's compression levels. A level of -1 reads as 4294967295 and is refused here.
    if (rule.level < 1 || rule.level > 9) {
      CDN_LOG(kError, kTag, "错误的压缩等级：host=%s, level=%u", name, rule.level);
      return true;
    }
    if (rule.min < kMinCompressLength || rule.max > kMaxCompressLength) {
      CDN_LOG(kError, kTag, "错误压缩文件大小：host=%s, min=%lu, max=%lu", name, static_cast<unsigned long>(rule.min),
              static_cast<unsigned long>(rule.max));
      return true;
    }
    if (!isCompressibleType(rule.header_value)) {
      CDN_LOG(kError, kTag, "不支持此类型的文件：host=%s, header_value=%s", name, rule.header_value.c_str());
      return true;
    }
    return false;
  });
  host.compress_rules = std::move(rules);
  CDN_LOG(kNote, kTag, "[%s]域名的压缩配置解析完成，成功解析%lu条规则", name,
          static_cast<unsigned long>(host.compress_rules.size()));
}

void parseIpAccessControlRules(const nlohmann::json& doc, HostConfig& host) {
  // Overwrites the flag parseMiscRules also sets, so the later of the two calls decides. It is set
  // even when the host name is empty.
  host.enable_access_control = doc.at("enable_access_control").get<bool>();
  // With the flag off, AllowList and BlockList may be absent, and lists already in the host are
  // kept rather than cleared.
  if (host.host.empty() || !host.enable_access_control) return;
  auto allow = readIpRules(doc.at("AllowList"), host.host, true);
  auto block = readIpRules(doc.at("BlockList"), host.host, false);
  host.ip_allow_list = std::move(allow);
  host.ip_block_list = std::move(block);
  CDN_LOG(kNote, kTag, "[%s]域名的黑白名单配置解析完成，成功解析白名单规则%lu条、黑名单规则%lu条", host.host.c_str(),
          static_cast<unsigned long>(host.ip_allow_list.size()), static_cast<unsigned long>(host.ip_block_list.size()));
}

// Apart from "listen_ports", each top-level key is a network card whose value maps addresses to
// lists of domains. Content problems are only flagged during the walk and judged afterwards, so
// the reported fault does not depend on where it sits in the text.
std::optional<TrafficStatisticsFault> parseTrafficStatisticsText(const std::string& text,
                                                                 TrafficStatisticsConfig& out) {
  TrafficStatisticsConfig config;
  std::set<std::string> domains;
  std::set<uint16_t> ports;
  bool ports_seen = false;
  bool empty_domain = false;
  bool bad_domain = false;
  bool bad_ip = false;
  try {
    const auto doc = nlohmann::json::parse(text);
    for (const auto& [key, value] : doc.items()) {
      if (key == "listen_ports") {
        ports_seen = true;
        for (const auto& port : value) ports.insert(port.get<uint16_t>());
        // An empty array, or null, counts the same as a missing key.
        if (value.empty()) ports_seen = false;
        continue;
      }
      config.nics.push_back(key);
      // A card with a null value stays in nics but contributes no addresses or domains.
      if (value.is_null()) continue;
      for (const auto& [address, list] : value.items()) {
        for (const auto& domain : list.get<std::vector<std::string>>()) {
          if (domain.empty()) empty_domain = true;
          else if (!isDomainPattern(domain)) bad_domain = true;
          // Bad and empty names are inserted too. If "" is the only domain, the set is not empty,
          // so the fault reported is the zero-length name and not a missing domain list.
          domains.insert(domain);
        }
        if (!isIpv4Text(address)) bad_ip = true;
        // A multimap, because one card can hold several addresses; an address with an empty domain
        // list is kept as well.
        config.nic_ips.emplace(key, address);
      }
    }
  } catch (const std::exception& e) {
    // The leading false marks text that could not be read as JSON of the expected shape; the
    // content faults below carry true.
    return TrafficStatisticsFault{false, e.what()};
  }
  auto fault = [](const char* what) { return TrafficStatisticsFault{true, what}; };
  // The order of these checks sets which fault is reported when several apply: a bad address hides
  // a missing port list.
  if (bad_ip) return fault("traffic_statistics中发现错误的IP");
  if (!ports_seen) return fault("尚未配置traffic_statistics中的服务器监听端口");
  if (ports.count(0) != 0) return fault("traffic_statistics中不应该配置0号端口");
  if (domains.empty()) return fault("traffic_statistics中的尚未配置节点的域名信息");
  if (empty_domain) return fault("traffic_statistics中发现字符长度为0的域名");
  if (bad_domain) return fault("traffic_statistics中发现错误的域名");
  // The sets iterate in ascending order without duplicates, which gives both vectors the order
  // their fields promise: ports 443, 80, 80 come out as 80, 443.
  config.domains.assign(domains.begin(), domains.end());
  config.listen_ports.assign(ports.begin(), ports.end());
  // The only write to out, so the caller's previous configuration survives any fault.
  out = std::move(config);
  return std::nullopt;
}

}  // namespace sarvick
