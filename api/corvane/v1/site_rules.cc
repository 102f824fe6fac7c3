/*
 * Decides whether a site order is acceptable and merges a partial site into a stored one.
 * ValidateSite runs the checks in a fixed order on a complete site; ValidatePatchedSite runs them
 * on a merged site and uses the changed paths to decide whether the protocol and security checks
 * are needed. Those paths have the form Merge2 returns, and ApplyPatch hands them on in its
 * outcome. In the checks an empty Error means accepted and the first refusal ends the run. Nothing
 * is kept between calls.
 */
#include "api/corvane/v1/site_rules.h"

#include <algorithm>
#include <cstddef>
#include <numeric>

#include "api/corvane/v1/site_names.h"
#include "internal/global/errors.h"

namespace corvane::v1 {
namespace {

using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

struct Meta {
  const char* key;
  std::string value;
};

// Works on a copy of base. The metadata goes in first, in list order, and the describe text last.
xerrors::Error Refuse(const xerrors::Error& base, const std::string& describe, std::initializer_list<Meta> meta) {
  xerrors::Error err = base;
  for (const auto& m : meta) err = global::AppendMetadata(err, m.key, m.value);
  return global::ErrorWithDescribe(err, describe);
}

// A proto3 enum field can hold a number its type does not declare, so the descriptor has to be
// asked. Zero is refused even when declared, because an unset field reads as zero.
bool IsDeclaredNonZero(const EnumDescriptor* type, int number) {
  return number != 0 && type->FindValueByNumber(number) != nullptr;
}

// Indices of `items` in ascending `key`, equal keys in list order.
template <typename Repeated, typename Key>
std::vector<int> SortedIndices(const Repeated& items, Key key) {
  // Sorts positions and not the items, which leaves the site untouched. Keys 5, 1, 5 give the
  // indices 1, 0, 2.
  std::vector<int> idx(static_cast<size_t>(items.size()));
  std::iota(idx.begin(), idx.end(), 0);
  std::stable_sort(idx.begin(), idx.end(), [&](int a, int b) { return key(items[a]) < key(items[b]); });
  return idx;
}

// Adds one path per set field, in the order of the descriptor. A colon precedes the field name and
// a slash precedes each message entered, as in ".:Domain" and "./Subdomain:Data".
void AppendFields(const Message& msg, const std::string& prefix, std::vector<std::string>* out) {
  const auto* desc = msg.GetDescriptor();
  const Reflection* refl = msg.GetReflection();
  for (int i = 0; i < desc->field_count(); ++i) {
    const FieldDescriptor* f = desc->field(i);
    // real_containing_oneof skips the hidden groups protobuf makes for optional fields, so those
    // are handled below as ordinary fields.
    if (const auto* oneof = f->real_containing_oneof()) {
      // A group is one generated field, placed where its first member is.
      if (oneof->field(0) != f) continue;
      // The path names the group and not the member that is set, for example
      // "./CacheConfig:CacheTtl" for each choice of cacheTtl.
      if (refl->HasOneof(msg, oneof)) out->push_back(prefix + ":" + GoFieldName(oneof->name()));
      continue;
    }
    // A list is reported as a whole and its elements are not entered. An empty list adds no path,
    // because on the wire it looks the same as an absent one.
    if (f->is_repeated()) {
      if (refl->FieldSize(msg, f) > 0) out->push_back(prefix + ":" + GoFieldName(f->name()));
      continue;
    }
    if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      // The message itself gets no path. One that is present but holds only zero values therefore
      // adds nothing.
      if (refl->HasField(msg, f)) AppendFields(refl->GetMessage(msg, f), prefix + "/" + GoFieldName(f->name()), out);
      continue;
    }
    // A proto3 scalar "has" a value exactly when it differs from its zero.
    if (refl->HasField(msg, f)) out->push_back(prefix + ":" + GoFieldName(f->name()));
  }
}

// These patterns are compared with the output of AppendFields, so they use the names GoFieldName
// produces and not the proto spelling.
constexpr std::string_view kProtocolRules[] = {".:Domain", "./Subdomain:*"};
constexpr std::string_view kSecurityRules[] = {
    ".:Domain",          "./Subdomain:*",          "./FirewallConfig:*",         "./SecuritySetting:*",
    "./SecurityManagedRules:*", "./DdosConfig:*", "./AntiStealingLinkConfig:*",
};

}  // namespace

// An undeclared number comes back as decimal text, so a refusal can report any value: 9 gives "9"
// when no name belongs to it.
std::string EnumValueName(const EnumDescriptor* type, int number) {
  if (const auto* v = type->FindValueByNumber(number)) return v->name();
  return std::to_string(number);
}

// ---- Refusals ----------------------------------------------------------------

xerrors::Error CheckSiteRequired(const Site& site) {
  if (site.id().empty() || site.user_id().empty() || site.region_id().empty() || site.domain().empty())
    return global::ErrorWithDescribe(global::ConfigSiteIllegal(), "站点缺失必要参数");
  return {};
}

xerrors::Error CheckUpdateSiteId(std::string_view request_id, const Site& site) {
  if (request_id != site.id())
    return global::ErrorWithDescribe(global::ConfigSiteIllegal(), "要插入或者替换的站点id与参数的id不一致");
  return {};
}

xerrors::Error CheckRequestCarriesSite(bool has_data) {
  if (!has_data) return global::ErrorWithDescribe(global::RequestBodyInvalid(), "缺少站点数据");
  return {};
}

xerrors::Error CheckSitePorts(const Site& site) {
  auto bad = [&](int64_t port) {
    return Refuse(global::ConfigSiteIllegal(), "端口超出范围", {{"id", site.id()}, {"port", std::to_string(port)}});
  };
  const auto& pc = site.protocol_config();
  // A listed port must be a real one, so 0 is refused here. The jump port and the origin ports
  // below accept 0, which is what an unset field reads as.
  for (const auto* list : {&pc.http_listen_port(), &pc.https_listen_port()})
    for (int32_t p : *list)
      if (p < 1 || p > 65535) return bad(p);
  if (pc.https_jump_port() < 0 || pc.https_jump_port() > 65535) return bad(pc.https_jump_port());
  for (const auto& host : site.subdomain().data()) {
    // Without an origin_protocol message this reads the default instance, whose port 0 passes.
    const int32_t p = host.origin_protocol().port();
    if (p < 0 || p > 65535) return bad(p);
  }
  return {};
}

xerrors::Error CheckSiteProtocol(const Site& site, std::span<const uint16_t> reserved_ports) {
  // The range check comes first because the cast to 16 bits further down relies on it: 73616 would
  // otherwise wrap to 8080.
  if (auto err = CheckSitePorts(site); err) return err;
  // Without host records nothing is served, so nothing listens.
  if (site.subdomain().data().empty()) return {};
  const auto mode = site.protocol_config().ty();
  if (mode != Site::ProtocolConfig::ProtocolForceHTTP && mode != Site::ProtocolConfig::ProtocolForceHTTPS &&
      mode != Site::ProtocolConfig::ProtocolHTTPOrHTTPS) {
    return Refuse(global::ConfigSiteIllegal(), "无效协议模式配置",
                  {{"id", site.id()},
                   {"domain", site.domain()},
                   {"mode", EnumValueName(Site::ProtocolConfig::Protocol_descriptor(), mode)}});
  }
  auto plainHttpOnly = [&] {
    return Refuse(global::ConfigPortProtocolConflict(), "80端口只能用于HTTP", {{"id", site.id()}, {"port", "80"}});
  };
  // With forced HTTP the HTTPS list is not examined for port 80.
  if (mode != Site::ProtocolConfig::ProtocolForceHTTP) {
    for (int32_t p : site.protocol_config().https_listen_port())
      if (p == 80) return plainHttpOnly();
  }
  if (mode == Site::ProtocolConfig::ProtocolForceHTTPS && site.protocol_config().https_jump_port() == 80)
    return plainHttpOnly();
  if (mode == Site::ProtocolConfig::ProtocolForceHTTPS) {
    const int32_t jump = site.protocol_config().https_jump_port();
    // 0 and 443 skip the reserved-port lookup, so 443 is accepted as jump port even when the
    // caller lists it as reserved.
    if (jump != 0 && jump != 443) {
      const auto port16 = static_cast<uint16_t>(jump);
      if (std::find(reserved_ports.begin(), reserved_ports.end(), port16) != reserved_ports.end())
        return Refuse(global::ConfigSiteIllegal(), "使用了保留端口",
                      {{"port", std::to_string(jump)}, {"site_id", site.id()}});
    }
  }
  return {};
}

xerrors::Error CheckSiteNetwork(const Site& site) {
  // The block may be missing, but once present it needs a mode from 1 to 5. A block that leaves
  // the mode unset reads 0 and is refused.
  if (!site.has_network_config()) return {};
  const int mode = site.network_config().true_client_ip_mode();
  if (mode < 1 || mode > 5)
    return Refuse(global::ConfigSiteIllegal(), "网络配置，trueclientip错误",
                  {{"mode", EnumValueName(Site::Network::TrueClientIP_Mode_descriptor(), mode)}});
  return {};
}

xerrors::Error CheckSiteCache(const Site& site) {
  // As with the network block, absence is accepted while a present block with an unset level is
  // refused.
  if (!site.has_cache_config()) return {};
  const int level = site.cache_config().cache_level();
  if (level < 1 || level > 3)
    return Refuse(global::ConfigSiteIllegal(), "无效的缓存等级",
                  {{"level", EnumValueName(Site::CacheConfig::CacheLevel_descriptor(), level)}});
  return {};
}

xerrors::Error CheckSitePageRules(const Site& site) {
  const auto& rules = site.page_rule_config().data();
  // The order matters only for the answer: with several bad rules, the one with the lowest
  // property is reported.
  for (int i : SortedIndices(rules, [](const Site::PageRule& r) { return r.property(); })) {
    for (const auto& opt : rules[i].options()) {
      // Tests presence and not the value, so a level explicitly set to 0 is seen and refused,
      // while an option without one is left alone.
      if (opt.has_security_level()) {
        const int level = opt.security_level();
        if (level < 1 || level > 5)
          return Refuse(global::ConfigSiteIllegal(), "页面配置安全等级无效",
                        {{"level", EnumValueName(Site::PageRule::Option::SecurityLevel_descriptor(), level)}});
      }
      if (opt.has_cache_level()) {
        // Page rules accept levels 1 to 5; the site-wide cache setting stops at 3.
        const int level = opt.cache_level();
        if (level < 1 || level > 5)
          return Refuse(global::ConfigSiteIllegal(), "无效的页面缓存等级配置",
                        {{"cache_level", EnumValueName(Site::PageRule::Option::CacheLevel_descriptor(), level)}});
      }
    }
  }
  return {};
}

xerrors::Error CheckSiteSecurity(const Site& site) {
  // Reading through a missing message gives level 0, so the refusal has a value to print. Unlike
  // the network and cache blocks, this one and the anti-stealing block below must be present.
  const int level = site.security_setting().level();
  if (!site.has_security_setting() || level < 1 || level > 5)
    return Refuse(global::ConfigSiteIllegal(), "不合法的安全等级",
                  {{"level", EnumValueName(Site::SecuritySetting::SecurityLevel_descriptor(), level)},
                   {"id", site.id()},
                   {"domain", site.domain()}});

  const int strategy = site.anti_stealing_link_config().empty_referer_strategy();
  if (!site.has_anti_stealing_link_config() || (strategy != 1 && strategy != 2))
    return Refuse(global::ConfigSiteIllegal(), "不合法的防盗链策略",
                  {{"enum", EnumValueName(Site::AntiStealingLinkConfig::EmptyRefererStrategy_descriptor(), strategy)},
                   {"id", site.id()},
                   {"domain", site.domain()}});

  const auto& ddos = site.ddos_config().data();
  // Rules are examined by ascending priority, ties in list order, which fixes the rule that gets
  // reported. Its hash goes into "id" and the site's id into "site_id".
  for (int i : SortedIndices(ddos, [](const Site::DDosRule& r) { return r.priority(); })) {
    const auto& r = ddos[i];
    if (!IsDeclaredNonZero(Site::DDosRule::Action_descriptor(), r.op()) ||
        !IsDeclaredNonZero(Site::DDosRule::Sensitivity_descriptor(), r.sensitivity()) ||
        !IsDeclaredNonZero(Site::DDosRule::State_descriptor(), r.state()))
      return Refuse(global::ConfigSiteIllegal(), "不合法的DDOS枚举值",
                    {{"id", r.hash()}, {"site_id", site.id()}, {"domain", site.domain()}});
  }

  const auto& managed = site.security_managed_rules().data();
  for (int i : SortedIndices(managed, [](const Site::SecurityManagedRule& r) { return r.priority(); })) {
    const auto& r = managed[i];
    if (!IsDeclaredNonZero(Site::SecurityManagedRule::State_descriptor(), r.state()) ||
        !IsDeclaredNonZero(Site::SecurityManagedRule::Action_descriptor(), r.op()))
      return Refuse(global::ConfigSiteIllegal(), "不合法的托管规则枚举值", {{"id", r.hash()}});
  }

  const auto& firewall = site.firewall_config().data();
  for (int i : SortedIndices(firewall, [](const Site::FirewallConfig& r) { return r.property(); })) {
    const auto& r = firewall[i];
    // Disabled rules are skipped before the operation is looked at, so they may hold any number
    // there.
    if (!r.is_enabled()) continue;
    const int op = r.operation();
    if (op < 1 || op > 6)
      return Refuse(global::ConfigSiteIllegal(), "不合法的防火墙操作",
                    {{"op", EnumValueName(Site::FirewallConfig::FirewallMatchOperation_descriptor(), op)},
                     {"id", r.id()}});
  }
  return {};
}

xerrors::Error ValidateSite(const Site& site, std::span<const uint16_t> reserved_ports) {
  // Comes first because ValidateSiteNames lets an empty domain pass, and later refusals quote the
  // id and domain. Port ranges need no call of their own here, since CheckSiteProtocol begins with
  // them.
  if (auto err = CheckSiteRequired(site); err) return err;
  if (auto err = ValidateSiteNames(site); err) return err;
  if (auto err = CheckSiteProtocol(site, reserved_ports); err) return err;
  if (auto err = CheckSiteCache(site); err) return err;
  if (auto err = CheckSiteNetwork(site); err) return err;
  if (auto err = CheckSitePageRules(site); err) return err;
  return CheckSiteSecurity(site);
}

xerrors::Error ValidatePatchedSite(const Site& old, const Site& merged, const std::vector<std::string>& paths,
                                   std::span<const uint16_t> reserved_ports) {
  if (auto err = CheckSiteRequired(merged); err) return err;
  if (auto err = CheckSiteRequired(old); err) return err;
  if (auto err = ValidateSiteNames(merged); err) return err;
  // No paths means the patch set no field, so the remaining checks are skipped. The required
  // fields and the names have been checked by then.
  if (paths.empty()) return {};
  // Called directly because CheckSiteProtocol, which includes it, runs only when a path matches.
  if (auto err = CheckSitePorts(merged); err) return err;
  if (AnyPathMatches(kProtocolRules, paths)) {
    if (auto err = CheckSiteProtocol(merged, reserved_ports); err) return err;
  }
  if (auto err = CheckSiteCache(merged); err) return err;
  if (auto err = CheckSiteNetwork(merged); err) return err;
  if (auto err = CheckSitePageRules(merged); err) return err;
  // The security blocks are examined only if the patch touched one of them, the domain or the host
  // records.
  if (AnyPathMatches(kSecurityRules, paths)) return CheckSiteSecurity(merged);
  return {};
}

// ---- Paths and merge -------------------------------------------------------------

std::string GoFieldName(std::string_view s) {
  // Each word starts with a capital and the underscore before a lower-case letter disappears:
  // cache_config becomes CacheConfig. An underscore before a digit stays, so enable_http_2 becomes
  // EnableHttp_2, and a leading one turns into X, so _type becomes XType.
  auto is_lower = [](char c) { return c >= 'a' && c <= 'z'; };
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  std::string out;
  out.reserve(s.size() + 1);
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '.' && i + 1 < s.size() && is_lower(s[i + 1])) {
      continue;
    } else if (c == '.') {
      out.push_back('_');
    } else if (c == '_' && (i == 0 || s[i - 1] == '.')) {
      out.push_back('X');
    } else if (c == '_' && i + 1 < s.size() && is_lower(s[i + 1])) {
      // Dropping the underscore leaves the next letter to the last branch, which capitalises it.
      continue;
    } else if (is_digit(c)) {
      // A digit does not take the letters after it along, so the next letter starts a new word:
      // http2x gives Http2X.
      out.push_back(c);
    } else {
      if (is_lower(c)) c = static_cast<char>(c - 'a' + 'A');
      out.push_back(c);
      while (i + 1 < s.size() && is_lower(s[i + 1])) out.push_back(s[++i]);
    }
  }
  return out;
}

std::vector<std::string> FieldsFromStruct(const Message& record) {
  std::vector<std::string> out;
  AppendFields(record, ".", &out);
  return out;
}

std::vector<std::string> Merge2(Site* stored, const Site& partial) {
  // Copied without a presence test, so a partial site that leaves it out sets the default value.
  stored->set_in_arrears(partial.in_arrears());
  // An empty region never overwrites the stored one, which CheckSiteRequired needs to be filled.
  if (!partial.region_id().empty()) stored->set_region_id(partial.region_id());
// Replaces the whole block instead of merging into it: a patch with one host record leaves exactly
// that record. id, user_id and domain are not in the list below and keep their stored values.
#define CORVANE_TAKE_WHOLE(field) \
  if (partial.has_##field()) *stored->mutable_##field() = partial.field();
  CORVANE_TAKE_WHOLE(subdomain)
  CORVANE_TAKE_WHOLE(firewall_config)
  CORVANE_TAKE_WHOLE(access_rate_limit_config)
  CORVANE_TAKE_WHOLE(security_managed_rules)
  CORVANE_TAKE_WHOLE(ddos_config)
  CORVANE_TAKE_WHOLE(anti_stealing_link_config)
  CORVANE_TAKE_WHOLE(security_setting)
  CORVANE_TAKE_WHOLE(optimize_speed_config)
  CORVANE_TAKE_WHOLE(cache_config)
  CORVANE_TAKE_WHOLE(page_rule_config)
  CORVANE_TAKE_WHOLE(transform_rule_config)
  CORVANE_TAKE_WHOLE(err_page_config)
  CORVANE_TAKE_WHOLE(network_config)
  CORVANE_TAKE_WHOLE(protocol_config)
  CORVANE_TAKE_WHOLE(managed_rule)
  CORVANE_TAKE_WHOLE(websocket)
#undef CORVANE_TAKE_WHOLE
  return FieldsFromStruct(partial);
}

bool PathRuleMatches(std::string_view rule, std::string_view path) {
  if (rule == "*") return true;
  if (rule.size() > 1 && rule.back() == '*') {
    // Drops the star and the separator before it. "./Subdomain:*" compares "./Subdomain", which
    // matches "./Subdomain:Data" as well as paths of messages nested deeper.
    const size_t n = rule.size() - 2;
    return path.size() >= n && path.substr(0, n) == rule.substr(0, n);
  }
  return rule == path;
}

// One match of any rule with any path is enough; an empty list on either side gives false.
bool AnyPathMatches(std::span<const std::string_view> rules, const std::vector<std::string>& paths) {
  for (auto rule : rules)
    for (const auto& path : paths)
      if (PathRuleMatches(rule, path)) return true;
  return false;
}

// ---- Patch -----------------------------------------------------------------------

xerrors::Result<PatchVersionVerdict> CheckPatchVersion(int32_t stored_version, int32_t requested_version,
                                                       std::string_view id) {
  // 64-bit so that a stored INT32_MAX cannot wrap into "next version".
  const int64_t next = int64_t{stored_version} + 1;
  // With 7 stored, 8 proceeds, 6 or lower is stale, and 7 again or 9 is refused with both versions
  // in the metadata.
  if (requested_version == next) return PatchVersionVerdict::kProceed;
  // Stale is a verdict and not an error; ApplyPatch answers it with an empty outcome.
  if (requested_version < stored_version) return PatchVersionVerdict::kStale;
  // This refusal carries no describe text: the versions say it all.
  auto err = global::AppendMetadata(global::ConfigVersionBreak(), "old_version", std::to_string(stored_version));
  err = global::AppendMetadata(err, "new_version", std::to_string(requested_version));
  return global::AppendMetadata(err, "id", std::string(id));
}

xerrors::Result<PatchOutcome> ApplyPatch(Site* stored, std::string_view id, int32_t requested_version,
                                         const Site& partial) {
  auto verdict = CheckPatchVersion(stored->version(), requested_version, id);
  if (!verdict.ok()) return verdict.error();
  if (*verdict == PatchVersionVerdict::kStale) return PatchOutcome{};
  // The merge works on a copy, so the return below leaves the stored site as it was.
  Site merged = *stored;
  PatchOutcome out;
  out.paths = Merge2(&merged, partial);
  // When the patch sets no field the copy is dropped and the version does not advance.
  if (out.paths.empty()) return PatchOutcome{};
  // The version check let only the stored version plus one through, so this moves it up by exactly
  // one.
  merged.set_version(requested_version);
  *stored = std::move(merged);
  out.current_version = requested_version;
  return out;
}

xerrors::Error SiteLookupError(const xerrors::Error& store_err, std::string_view id) {
  auto err = global::OrElse(store_err, global::OperationFailed());
  err = global::AppendMetadata(err, "id", std::string(id));
  return global::ErrorWithDescribe(err, "查询站点失败");
}

}  // namespace corvane::v1
