/*
 * Edits the headers of the request to the origin in a fixed sequence of steps that share
 * txn.serverRequest(). The built-in visitor headers come first, then the host's custom rules, then
 * the managed transforms, so a later step can replace or erase what an earlier one wrote.
 * Page-rule settings, when present, take the place of the host's switches for the visitor-address
 * and IPCountry steps. Conditions are tested against txn.request(), and the client address comes
 * from there too.
 */
#include "plugins/tavrel/request_header_rules.h"

#include <cstdint>
#include <random>
#include <string>

#include "common/src/ip_location.h"
#include "common/src/lua_expr.h"
#include "plugins/tavrel/host_lookup.h"

namespace tavrel {
namespace {

constexpr char kForwardedFor[] = "X-Forwarded-For";
constexpr char kTrueClientIp[] = "True-Client-IP";

// Splits one 32-bit draw into four octets, highest byte first, so a top byte of 0x0A prints as
// "10". No range is excluded, so private or reserved addresses can come out.
std::string randomIpv4(std::random_device& random) {
  const uint32_t v = random();
  return std::to_string(v >> 24) + "." + std::to_string((v >> 16) & 0xff) + "." + std::to_string((v >> 8) & 0xff) +
         "." + std::to_string(v & 0xff);
}

void addTrueClientIpHeader(EdgeTransaction& txn, const HostConfig& host, const PageRuleSettings* rule) {
  // A page rule decides alone: if its flag is off, the step is skipped even when the host's switch
  // is on. The mode text below comes from the host in both cases.
  if (rule != nullptr ? !rule->true_client_ip_header : !host.network.true_client_ip_header.enable) return;
  cdn_common::HeaderEditor& origin = txn.serverRequest();
  const std::string& mode = host.network.true_client_ip_header.value;
  const std::string client = txn.request().clientAddress();
  std::string forwarded;
  std::string true_client;
  if (mode == "$standard_x_forwarded_for" || mode == "$transparent_x_forwarded_for") {
    // The existing chain is read from the same request that setField changes below, so it has to
    // be read first. Without a chain, the standard mode yields "client,incoming" and the
    // transparent mode just "client".
    forwarded = origin.fieldValues(kForwardedFor).value_or(client);
    if (mode == "$standard_x_forwarded_for") forwarded += "," + txn.incomingAddress();
    true_client = client;
  } else if (mode == "$random_x_forwarded_for") {
    std::random_device random;
    forwarded = randomIpv4(random) + "," + randomIpv4(random);
    true_client = forwarded;
  } else {
    forwarded = mode;
    true_client = mode;
  }
  origin.setField(kForwardedFor, forwarded);
  origin.setField(kTrueClientIp, true_client);
}

void addIpCountryHeader(EdgeTransaction& txn, const HostConfig& host, const PageRuleSettings* rule) {
  if (rule != nullptr ? !rule->ip_country_header : !host.network.enable_ipcountry) return;
  std::string country;
  std::string second;
  // A failed lookup is logged but does not end the step: the field is set either way, to an empty
  // string if the query left country untouched.
  const int code = cdn_common::IpLocation::getInstance().query(country, second, txn.request().clientAddress());
  if (code != 0) TXN_DEBUG(txn, "IPCountry查询失败，错误码：%d，URL：%s", code, txn.request().pristineUrl().c_str());
  txn.serverRequest().setField("IPCountry", country);
}

void customRequestHeaders(EdgeTransaction& txn, const HostConfig& host) {
  TXN_DEBUG(txn, "进入自定义回源HTTP请求头流程");
  cdn_common::HeaderEditor& origin = txn.serverRequest();
  // Version 0 is taken to mean that there is no request to the origin to edit. Only this step
  // ends; the managed transforms still run after it.
  if (origin.version() == 0) {
    SITE_WARN("获取回源请求时出错，本接口必须在HOOK_SEND_REQUEST_HEADERS回调中才生效");
    return;
  }
  // Each matching rule is applied, not just the first, so when two rules set the same header the
  // later one in the list prevails.
  forEachMatchingRule(host.rules.request_header_rules, txn.request(),
                      [&](const RequestHeaderRule& r) { applyHeaderActions(origin, r.request_headers); });
}

void processManagedTransforms(EdgeTransaction& txn, const HostConfig& host, const PageRuleSettings* rule) {
  TXN_DEBUG(txn, "执行托管转换的请求头功能");
  cdn_common::HeaderEditor& origin = txn.serverRequest();
  if (host.rules.add_visitor_location) {
    cdn_common::Location location;
    const int code = cdn_common::IpLocation::getInstance().query(location, txn.request().clientAddress());
    if (code != 0) TXN_DEBUG(txn, "IP地理位置查询失败，错误码：%d，URL：%s", code, txn.request().pristineUrl().c_str());
    using L = cdn_common::Location;
    // IPCountry is written a second time here, after the custom rules, so with visitor location on
    // this lookup's value replaces the one from addIpCountryHeader or from a custom rule.
    origin.setField("IPContinent", location.fields[L::kContinent]);
    origin.setField("IPCountry", location.fields[L::kCountry]);
    origin.setField("IPCity", location.fields[L::kCity]);
    origin.setField("IPLongitude", location.fields[L::kLongitude]);
    origin.setField("IPLatitude", location.fields[L::kLatitude]);
  }
  const bool true_client_ip = rule != nullptr && rule->true_client_ip_header;
  // Erasing comes last, so it would also wipe what addTrueClientIpHeader wrote; hence it is
  // skipped when the page rule or the host asks for those headers. When it runs, it removes such
  // fields set by custom rules too.
  if (true_client_ip || host.network.true_client_ip_header.enable || !host.rules.remove_visitor_ip) return;
  origin.eraseAllFields(kForwardedFor);
  origin.eraseAllFields(kTrueClientIp);
}

}  // namespace

bool ruleMatches(const CompiledExpression& expr, const cdn_common::RequestView& request) {
  return expr != nullptr && expr->match(request);
}

bool ruleMatches(const CompiledExpression& expr, cdn_common::RequestVariables& vars) {
  return expr != nullptr && expr->match(vars);
}

// Actions run in list order, so "remove" followed by "static" for the same name leaves the new
// value in place.
void applyHeaderActions(cdn_common::HeaderEditor& header, const std::vector<HttpHeaderRule>& actions) {
  for (const HttpHeaderRule& action : actions) {
    if (action.action == "remove") {
      header.eraseField(action.header);
    } else if (action.action == "static") {
      header.setField(action.header, action.value);
    }
  }
}

void applyRequestHeaderRules(EdgeTransaction& txn, const HostConfig& host, const PageRuleSettings* rule) {
  TXN_DEBUG(txn, "添加IPCountry和True-Client-IP等请求头");
  addTrueClientIpHeader(txn, host, rule);
  addIpCountryHeader(txn, host, rule);
  // Set before the custom rules, which can therefore still change or remove it.
  txn.serverRequest().setField("Accept-Encoding", "identity");
  customRequestHeaders(txn, host);
  processManagedTransforms(txn, host, rule);
}

void applyRequestHeaderRules(EdgeTransaction& txn, const PageRuleSettings* rule) {
  withHostConfig(txn.request().pristineHost(),
                 [&](const GlobalConfig&, const HostConfig& host) { applyRequestHeaderRules(txn, host, rule); });
}

}  // namespace tavrel
