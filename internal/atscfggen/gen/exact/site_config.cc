/*
 * Turns a site order into the plug-in's site record. MakeExtraProtoConfig starts from SetDefault
 * and then lets one helper per section fill the same record in place. Helpers that check an
 * enumeration return an error, and the first error ends the conversion and discards the
 * half-filled record. The rule counts are read from the finished lists, so they have to follow the
 * page-rule and transform steps.
 */
#include "internal/atscfggen/gen/exact/site_config.h"

#include <algorithm>
#include <string>
#include <vector>

#include "api/corvane/v1/site_rules.h"
#include "internal/global/errors.h"

namespace atscfggen::exact {
namespace {

using corvane::v1::Site;
using Record = model::ExtraSiteConfig;
using Option = Site::PageRule::Option;

// Adds the offending value under key by its schema name, then the description. A number the
// enumeration does not declare appears as digits, for example 7 as "7".
xerrors::Error Illegal(const char* describe, const char* key, const google::protobuf::EnumDescriptor* type,
                       int value) {
  return global::ErrorWithDescribe(
      global::AppendMetadata(global::ConfigSiteIllegal(), key, corvane::v1::EnumValueName(type, value)), describe);
}

// Joins the words whose flag is set with colons, in the order the caller lists them: css and html
// set with js unset gives "css:html". With no flag set the result is empty.
std::string Words(std::initializer_list<std::pair<bool, const char*>> words) {
  std::string out;
  for (const auto& [set, word] : words) {
    if (!set) continue;
    if (!out.empty()) out += ':';
    out += word;
  }
  return out;
}

// Drops the disabled rules and orders the rest by ascending property; equal properties keep the
// site's order. The pointers refer into rules, which must stay alive and unchanged while the
// result is used.
template <typename Rules>
std::vector<const typename Rules::value_type*> EnabledByProperty(const Rules& rules) {
  std::vector<const typename Rules::value_type*> out;
  for (const auto& r : rules)
    if (r.is_enabled()) out.push_back(&r);
  std::stable_sort(out.begin(), out.end(), [](const auto* a, const auto* b) { return a->property() < b->property(); });
  return out;
}

xerrors::Error MakeCacheConfig(Record* r, const Site::CacheConfig& c) {
  const int level = c.cache_level();
  // Checked before anything is written. A cache config that leaves the level unset arrives as 0
  // and is refused too.
  if (level < 1 || level > 3) return Illegal("无效的缓存等级", "level", Site::CacheConfig::CacheLevel_descriptor(), level);
  auto* cache = r->mutable_cache();
  cache->set_ttl(c.refresh());
  // Given in minutes and stored in seconds, so 5 becomes 300; any other choice of the oneof gives
  // 0. The widening to 64 bits comes before the multiplication, so the product is not computed in
  // a narrower type.
  cache->set_browser_ttl(c.cacheTtl_case() == Site::CacheConfig::kCacheInMinutes ? int64_t{c.cache_in_minutes()} * 60
                                                                                   : 0);
  cache->set_level(level);
  cache->set_always_online(c.always_online());
  cache->set_development_mode(c.enable_develop_mode());
  r->mutable_network()->set_enable_redirect(c.follow_origin());
  return {};
}

void MakeOptimizeSpeed(Record* r, const Site::OptimizeSpeedConfig& o) {
  auto* speed = r->mutable_speedoptimization();
  speed->set_prefetch(o.pre_read_url());
  speed->set_autominify(
      Words({{o.css_auto_minify(), "css"}, {o.js_auto_minify(), "js"}, {o.html_auto_minify(), "html"}}));
  speed->mutable_compression()->set_enable(o.enable_gzip());
}

// Four modes enable the header and differ only in its value; the disable mode returns early,
// before the shared line that turns the header on. An unset mode reaches the default branch, so a
// network config has to state its mode.
xerrors::Error MakeNetwork(Record* r, const Site::Network& n) {
  auto* header = r->mutable_network()->mutable_trueclientipheader();
  switch (n.true_client_ip_mode()) {
    case Site::Network::TrueClientIP_ModeStandard: header->set_value("$standard_x_forwarded_for"); break;
    case Site::Network::TrueClientIP_ModeRandom: header->set_value("$random_x_forwarded_for"); break;
    case Site::Network::TrueClientIP_ModeTransparentProxy: header->set_value("$transparent_x_forwarded_for"); break;
    case Site::Network::TrueClientIP_ModeFixedFiled: header->set_value(n.true_client_ip_value()); break;
    case Site::Network::TrueClientIP_ModeDisable:
      header->set_enable(false);
      header->set_value("");
      return {};
    default:
      return Illegal("网络配置，trueclientip错误", "mode", Site::Network::TrueClientIP_Mode_descriptor(),
                     n.true_client_ip_mode());
  }
  header->set_enable(true);
  return {};
}

// One option to one setting; a setting without a type is dropped.
xerrors::Error MakePageRuleTransformSettings(const Option& o, Record::Rule::PageRule::Settings* s) {
  switch (o.Setting_case()) {
    case Option::kAlwaysHttps: s->set_type("always_https"); s->set_enable(o.always_https()); break;
    case Option::kAutoMinify:
      s->set_type("auto_minify");
      // The order here is js, css, html, while the speed section lists css first, so the same two
      // flags give "js:css" here and "css:js" there.
      s->set_suffix(Words({{o.auto_minify().js(), "js"}, {o.auto_minify().css(), "css"}, {o.auto_minify().html(), "html"}}));
      break;
    case Option::kAutoHttpsRewrite: s->set_type("auto_https_rewrites"); s->set_enable(o.auto_https_rewrite()); break;
    case Option::kBrowserTtl: s->set_type("browser_ttl"); s->set_ttl(o.browser_ttl()); break;
    case Option::kCacheLevel:
      // An option explicitly set to 0 still selects this case, so the lower bound refuses it
      // instead of letting -1 be written below.
      if (o.cache_level() < 1 || o.cache_level() > 5)
        return Illegal("无效的页面缓存等级配置", "cache_level", Option::CacheLevel_descriptor(), o.cache_level());
      s->set_type("cache_level");
      s->set_level(o.cache_level() - 1);
      break;
    case Option::kDisablePerf: s->set_type("disable_perf"); s->set_enable(o.disable_perf()); break;
    case Option::kDisableSecurity: s->set_type("disable_security"); s->set_enable(o.disable_security()); break;
    case Option::kForwardingUrl:
      s->set_type("forwarding_url");
      s->set_redirect_type(o.forwarding_url().status_code());
      s->set_redirect_url(o.forwarding_url().destination_url());
      break;
    case Option::kIpGeolocationHeader: s->set_type("ip_country_header"); s->set_enable(o.ip_geolocation_header()); break;
    case Option::kOriginCacheControl: s->set_type("origin_cache_control"); s->set_enable(o.origin_cache_control()); break;
    case Option::kSecurityLevel:
      if (o.security_level() < 1 || o.security_level() > 5)
        return Illegal("页面配置安全等级无效", "level", Option::SecurityLevel_descriptor(), o.security_level());
      s->set_type("security_level");
      s->set_level(o.security_level() - 1);
      break;
    case Option::kServerSideExclude: s->set_type("server_side_excludes"); s->set_enable(o.server_side_exclude()); break;
    case Option::kTrueClientIp: s->set_type("true_client_ip_header"); s->set_enable(o.true_client_ip()); break;
    default: break;  // edge_cache_ttl (a cache.config rule) and nothing set
  }
  return {};
}

// Unlike EnabledByProperty this keeps disabled rules and passes their state on in enable. A rule
// is built in a local entry and added only once its options have converted.
xerrors::Error MakePageRule(Record* r, const Site::PageRules& rules) {
  std::vector<const Site::PageRule*> sorted;
  for (const auto& rule : rules.data()) sorted.push_back(&rule);
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) { return a->property() < b->property(); });
  for (const auto* rule : sorted) {
    Record::Rule::PageRule entry;
    entry.set_enable(rule->is_enabled());
    entry.set_url_pattern(rule->url());
    for (const auto& o : rule->options()) {
      Record::Rule::PageRule::Settings s;
      if (auto err = MakePageRuleTransformSettings(o, &s); err) return err;
      // Options with no counterpart here leave the type empty and are skipped. The rule itself is
      // added even when no setting is left.
      if (!s.type().empty()) *entry.add_settings() = std::move(s);
    }
    *r->mutable_rules()->add_pagerules() = std::move(entry);
  }
  return {};
}

// "path"/"query" and their action from one path rule.
std::pair<std::string, std::string> PathRewrite(const Site::TransformRuleConfig::UrlRewriteRule::PathRule& p) {
  // Anything but a static or dynamic rewrite, an absent rule included, gives two empty strings,
  // which the record carries as "no rewrite of this part".
  if (p.rule_case() != p.kRewrite) return {"", ""};
  const auto& w = p.rewrite();
  if (w.rewritePath_case() == w.kStatic) return {w.static_(), "static"};
  if (w.rewritePath_case() == w.kDynamic) return {w.dynamic(), "dynamic"};
  return {"", ""};
}

// Serves request and response rules alike: the two entry types differ in the name of their header
// list, so the caller passes addHeader to append to the right one.
template <typename Entry, typename Rule>
void HeaderRules(const Rule& rule, Entry* entry, auto addHeader) {
  entry->set_enable(true);
  entry->set_expression(rule.match_rule());
  for (const auto& h : rule.rewrites()) {
    // Appended before the strategy is known, so a header rule with no strategy set still yields an
    // entry with empty header, value and action.
    auto* out = addHeader(entry);
    using HR = Site::TransformRuleConfig::HeaderRule;
    const HR::HeaderStrategy* s = nullptr;
    if (h.rule_case() == HR::kSetStatic) {
      s = &h.set_static();
      out->set_action("static");
    } else if (h.rule_case() == HR::kSetDynamic) {
      s = &h.set_dynamic();
      out->set_action("dynamic");
    } else if (h.rule_case() == HR::kRemove) {
      s = &h.remove();
      out->set_action("remove");
    }
    if (s) {
      out->set_header(s->name());
      out->set_value(s->value());
    }
  }
}

// Each of the three lists is filtered and sorted on its own, so property orders rules within a
// list and not across lists.
void MakeTransform(Record* r, const Site::TransformRuleConfig& t) {
  auto* rules = r->mutable_rules();
  for (const auto* u : EnabledByProperty(t.url_rewrites())) {
    auto* e = rules->add_urlrewriterules();
    // Constant, because EnabledByProperty has already removed the disabled rules.
    e->set_enable(true);
    e->set_expression(u->match_rule());
    auto [path, pathAction] = PathRewrite(u->rewrites().path_rewrite());
    auto [query, queryAction] = PathRewrite(u->rewrites().query_rewrite());
    e->set_path(path);
    e->set_query(query);
    e->set_path_action(pathAction);
    e->set_query_action(queryAction);
  }
  for (const auto* q : EnabledByProperty(t.request_rewrites()))
    HeaderRules(*q, rules->add_requestheaderrules(), [](auto* e) { return e->add_request_headers(); });
  for (const auto* p : EnabledByProperty(t.response_rewrites()))
    HeaderRules(*p, rules->add_responseheaderrules(), [](auto* e) { return e->add_response_headers(); });
}

// Writes one entry per page type in a fixed order, with empty text for a page the site leaves
// unset, so the list has nine entries whatever the site sets.
void MakePage(Record* r, const Site::ErrPageConfig& e) {
  auto* pages = r->mutable_custompages();
  pages->set_enable_origin_error_pages(e.err_from_origin());
  const std::pair<const char*, const std::string*> list[] = {
      {"ip_country_block", &e.reject_since_ip_location()}, {"waf_block", &e.reject_waf()},
      {"500_class_errors", &e.err_code_500()},             {"1000_class_errors", &e.err_1000()},
      {"always_online_error", &e.always_online()},         {"captcha_challenge", &e.captcha_challenge()},
      {"managed_challenge", &e.managed_challenge()},       {"rate_limiting_error", &e.rate_limiting()},
      {"proxy_in_arrears", &e.proxy_in_arrears()},
  };
  for (const auto& [type, page] : list) {
    auto* p = pages->add_pages();
    p->set_type(type);
    p->set_page(*page);
  }
}

}  // namespace

// The bare mutable_ calls are made for their side effect: they mark the submessage present
// although no field in it is set.
void SetDefault(model::ExtraSiteConfig* r) {
  r->set_origin_connect_timeout(30);
  r->mutable_cache();
  r->mutable_speedoptimization()->mutable_compression();
  r->mutable_network()->mutable_trueclientipheader();
  r->mutable_rules();
  r->mutable_custompages();
  r->mutable_security();
}

xerrors::Result<model::ExtraSiteConfig> MakeExtraProtoConfig(const Site& site) {
  Record r;
  SetDefault(&r);
  r.set_in_arrears(site.in_arrears());
  // Presence matters: an absent cache config keeps the defaults, while an empty one is refused for
  // its level 0.
  if (site.has_cache_config()) {
    if (auto err = MakeCacheConfig(&r, site.cache_config()); err) return err;
    r.set_bandwidth_limiting(site.cache_config().bandwidth_limiting());
  }
  if (site.has_optimize_speed_config()) MakeOptimizeSpeed(&r, site.optimize_speed_config());
  if (site.has_network_config()) {
    if (auto err = MakeNetwork(&r, site.network_config()); err) return err;
  }
  // Written outside the cache branch: without a cache config the accessor gives the default
  // message, and the flag becomes false.
  r.mutable_network()->set_enable_redirect(site.cache_config().follow_origin());
  // Created unconditionally, so a site without websocket settings gets enable false and ttl 0
  // instead of no record.
  auto* ws = r.mutable_websocket();
  ws->set_enable(site.websocket().enable());
  ws->set_ttl(site.websocket().ttl());
  if (site.page_rule_config().data_size() > 0) {
    if (auto err = MakePageRule(&r, site.page_rule_config()); err) return err;
  }
  auto* rules = r.mutable_rules();
  rules->set_add_visitor_location(site.managed_rule().add_visitor_location_header());
  rules->set_remove_visitor_ip(site.managed_rule().remove_visitor_ip_header());
  rules->set_remove_x_powered_by(site.managed_rule().remove_x_powered_by_header());
  rules->set_add_security_headers(site.managed_rule().add_security_header());
  if (site.has_transform_rule_config()) MakeTransform(&r, site.transform_rule_config());
  // Counts the entries actually written: disabled page rules are included, disabled transform
  // rules are not.
  rules->set_page_rules_count(rules->pagerules_size());
  rules->set_url_rewrite_rules_count(rules->urlrewriterules_size());
  rules->set_request_headers_count(rules->requestheaderrules_size());
  rules->set_response_headers_count(rules->responseheaderrules_size());
  if (site.has_err_page_config()) MakePage(&r, site.err_page_config());
  return r;
}

}  // namespace atscfggen::exact
