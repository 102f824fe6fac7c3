// The "Rules" object of <host>.json: managed transforms, page rules, URL
// rewrites and header rules. Texts (patterns, expressions, actions) are
// stored unchanged; the request features interpret them. Expressions are
// also compiled here, once per load, so requests only run them.

#include "common/src/glob.h"
#include "plugins/tavrel/config/global_config.h"
#include "plugins/tavrel/config/json_read.h"

namespace tavrel {

using namespace json_read;

namespace {

// Applies one entry of a page rule's settings to s. Entries of one rule share the same s, so a
// type listed twice keeps its later value. A known type must carry its own key, since at() throws
// on a missing one; an unknown type is passed over without looking at its other keys.
void readSetting(const json& setting, PageRuleSettings& s) {
  const std::string type = asString(setting.at("type"));
  if (type == "always_https") {
    s.always_https = asBool(setting.at("enable"));
  } else if (type == "auto_https_rewrites") {
    s.auto_https_rewrites = asBool(setting.at("enable"));
  } else if (type == "disable_perf") {
    s.disable_perf = asBool(setting.at("enable"));
  } else if (type == "disable_security") {
    s.disable_security = asBool(setting.at("enable"));
  } else if (type == "ip_country_header") {
    s.ip_country_header = asBool(setting.at("enable"));
  } else if (type == "true_client_ip_header") {
    s.true_client_ip_header = asBool(setting.at("enable"));
  } else if (type == "origin_cache_control") {
    s.origin_cache_control = asBool(setting.at("enable"));
  } else if (type == "server_side_excludes") {
    s.server_side_excludes = asBool(setting.at("enable"));
  } else if (type == "browser_ttl") {
    s.browser_ttl = asInt32(setting.at("ttl"));
    // A ttl of zero or less is stored but counts as not set: 7200 turns the flag on, 0 turns it
    // off, even after an earlier entry had set it.
    s.has_browser_ttl = s.browser_ttl > 0;
  } else if (type == "cache_level") {
    s.cache_level = asInt32(setting.at("level"));
    // Set for whatever level was read, zero included, unlike the flag for browser_ttl.
    s.has_cache_level = true;
  } else if (type == "security_level") {
    s.security_level = asInt32(setting.at("level"));
    s.has_security_level = true;
  } else if (type == "auto_minify") {
    s.suffix = asString(setting.at("suffix"));
    s.has_auto_minify = true;
  } else if (type == "forwarding_url") {
    s.redirect_type = asInt32(setting.at("redirect_type"));
    s.redirect_url = asString(setting.at("redirect_url"));
    // Set last, after both keys have been read, so the flag is never on with only half of the
    // redirect filled in.
    s.has_forwarding_url = true;
  }
  // Any other type carries nothing this plug-in applies.
}

PageRule readPageRule(const json& v) {
  PageRule rule;
  rule.enable = asBool(v.at("enable"));
  rule.url_pattern = asString(v.at("url_pattern"));
  // Derived from url_pattern once per load. Code that changes the pattern afterwards has to
  // compute this length again.
  rule.literal_prefix = cdn_common::globLiteralPrefixLength(rule.url_pattern);
  const json& settings = v.at("settings");
  // null and {} have size 0: no settings. A non-empty object or a scalar
  // fails at at(i) with the library's "cannot use at() with ..." message.
  for (size_t i = 0; i < settings.size(); ++i) readSetting(settings.at(i), rule.settings);
  return rule;
}

// The host is not part of the stored rule text; it is handed on to the expression compiler, which
// names it when it logs an invalid expression, and to the gate.
UrlRewriteRule readUrlRewriteRule(const json& v, const std::string& host) {
  UrlRewriteRule rule;
  rule.enable = asBool(v.at("enable"));
  rule.expression = asString(v.at("expression"));
  rule.path_action = asString(v.at("path_action"));
  rule.path = asString(v.at("path"));
  rule.query_action = asString(v.at("query_action"));
  rule.query = asString(v.at("query"));
  // An invalid expression does not stop the load: it is logged, and the rule stays in the list
  // with its texts intact. Both expr and gate come from the same expression text, so the three
  // must be replaced together.
  rule.expr = compileExpression(rule.expression, host);
  rule.gate = RuleGate::of(rule.expression, host);
  return rule;
}

// Reads one header change. It has no enable flag or expression of its own; those sit on the
// enclosing request or response rule and cover its whole header list.
HttpHeaderRule readHttpHeaderRule(const json& v) {
  HttpHeaderRule rule;
  rule.header = asString(v.at("header"));
  rule.value = asString(v.at("value"));
  rule.action = asString(v.at("action"));
  return rule;
}

RequestHeaderRule readRequestHeaderRule(const json& v, const std::string& host) {
  RequestHeaderRule rule;
  rule.enable = asBool(v.at("enable"));
  rule.expression = asString(v.at("expression"));
  // The header list is read before the expression is compiled, so a failure there costs no
  // compile.
  rule.request_headers = readArray<HttpHeaderRule>(v.at("request_headers"), readHttpHeaderRule);
  rule.expr = compileExpression(rule.expression, host);
  rule.gate = RuleGate::of(rule.expression, host);
  return rule;
}

// Mirrors readRequestHeaderRule but reads "response_headers"; a key added to one kind of rule is
// not picked up by the other.
ResponseHeaderRule readResponseHeaderRule(const json& v, const std::string& host) {
  ResponseHeaderRule rule;
  rule.enable = asBool(v.at("enable"));
  rule.expression = asString(v.at("expression"));
  rule.response_headers = readArray<HttpHeaderRule>(v.at("response_headers"), readHttpHeaderRule);
  rule.expr = compileExpression(rule.expression, host);
  rule.gate = RuleGate::of(rule.expression, host);
  return rule;
}

}  // namespace

// Builds the whole section in a local object and moves it into config at the end. If a key is
// missing or has the wrong type, the exception leaves config.rules as it was.
void GlobalConfig::parseRulesInfo(const json& doc, HostConfig& config) const {
  // Without a host, the document is not looked at, so a missing "Rules" object goes unreported
  // here.
  if (config.host.empty()) return;
  const json& section = doc.at("Rules");
  Rules rules;
  // The four counts are taken from the file as written, not computed from the arrays read further
  // down.
  rules.page_rules_count = asInt32(section.at("page_rules_count"));
  rules.url_rewrite_rules_count = asInt32(section.at("url_rewrite_rules_count"));
  rules.request_headers_count = asInt32(section.at("request_headers_count"));
  rules.response_headers_count = asInt32(section.at("response_headers_count"));
  rules.add_visitor_location = asBool(section.at("add_visitor_location"));
  rules.remove_visitor_ip = asBool(section.at("remove_visitor_ip"));
  rules.remove_x_powered_by = asBool(section.at("remove_x_powered_by"));
  rules.add_security_headers = asBool(section.at("add_security_headers"));
  rules.page_rules = readArray<PageRule>(section.at("PageRules"), readPageRule);
  const std::string& host = config.host;
  // The array reader calls back with just the element, so the lambdas supply the host. They hold
  // it by reference, which is fine because config outlives these calls and its host is not changed
  // here.
  rules.url_rewrite_rules = readArray<UrlRewriteRule>(
      section.at("UrlRewriteRules"), [&host](const json& e) { return readUrlRewriteRule(e, host); });
  rules.request_header_rules = readArray<RequestHeaderRule>(
      section.at("RequestHeaderRules"), [&host](const json& e) { return readRequestHeaderRule(e, host); });
  rules.response_header_rules = readArray<ResponseHeaderRule>(
      section.at("ResponseHeaderRules"), [&host](const json& e) { return readResponseHeaderRule(e, host); });
  config.rules = std::move(rules);
  TAVREL_LOG(kNote, "[%s]Rules配置解析完成", config.host.c_str());
}

}  // namespace tavrel
