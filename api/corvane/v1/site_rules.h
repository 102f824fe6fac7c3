#pragma once
// The rules of a site order: which sites are refused (catalogue errors, almost
// all with reason ConfigSiteIllegal), how a partial site is merged into the
// stored one, the changed-field paths that select the derived records to
// rebuild, and the version rule of a patch. The generator applies them inside
// its store transaction; the service layer may apply the request-level ones
// (CheckUpdateSiteId, CheckRequestCarriesSite) before it calls the generator.
//
// Every refusal is a catalogue error with the rule's text as "describe" and
// the rule's metadata; enumeration values in metadata are written by their
// schema name, or in decimal when the value has no name.
//
// Stateless; every function may be called from any thread. Functions that
// take a `Site*` change only that site.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "api/corvane/v1/node.pb.h"
#include "pkg/xerrors/error.h"

namespace corvane::v1 {

// ---- Refusals of a site -------------------------------------------------

// id, user_id, region_id and domain all non-empty; otherwise
// ConfigSiteIllegal "站点缺失必要参数" without metadata. Applies to the new
// site and to the stored site it replaces.
xerrors::Error CheckSiteRequired(const Site& site);

// UpdateSite: the request's id equals the site's id; otherwise
// ConfigSiteIllegal "要插入或者替换的站点id与参数的id不一致".
xerrors::Error CheckUpdateSiteId(std::string_view request_id, const Site& site);

// AddSite, UpdateSite and PatchSite must carry a site: RequestBodyInvalid
// "缺少站点数据" when they do not.
xerrors::Error CheckRequestCarriesSite(bool has_data);

// Every port the site names is a port: each HTTP and HTTPS listen port 1 to
// 65535, the jump port and each host's origin port 0 (none) or 1 to 65535;
// otherwise ConfigSiteIllegal "端口超出范围" ("id", "port"). The proxy would
// keep only the low 16 bits, and a port 0 stops the plug-in.
xerrors::Error CheckSitePorts(const Site& site);

// CheckSitePorts first. Then a site with host records needs listening mode
// 1, 2 or 3 ("无效协议模式配置"; "id", "domain", "mode"); under
// ProtocolForceHTTPS a jump port other than 0 and 443 must not be reserved
// ("使用了保留端口"; "port", "site_id"). The jump port is compared by its low
// 16 bits, as the listener uses it. Port 80 is plain HTTP only (the agent's
// local calls to the plug-in use it): under modes 2 and 3 an HTTPS listen
// port 80, and under mode 2 a jump port 80, fail with
// ConfigPortProtocolConflict "80端口只能用于HTTP" ("id", "port").
xerrors::Error CheckSiteProtocol(const Site& site, std::span<const uint16_t> reserved_ports);

// A present network_config needs a visitor-address mode 1 to 5
// ("网络配置，trueclientip错误"; "mode").
xerrors::Error CheckSiteNetwork(const Site& site);

// A present cache_config needs cache_level 1 to 3 ("无效的缓存等级"; "level").
xerrors::Error CheckSiteCache(const Site& site);

// Every page-rule security_level setting is 1 to 5 ("页面配置安全等级无效";
// "level") and every cache_level setting 1 to 5 ("无效的页面缓存等级配置";
// "cache_level"), rules taken in ascending property.
xerrors::Error CheckSitePageRules(const Site& site);

// The security rules, in the order the site's security record is built:
// security level 1 to 5 ("不合法的安全等级"; "level", "id", "domain"), a
// referer strategy 1 or 2 ("不合法的防盗链策略"; "enum", "id", "domain"), DDoS
// rules with declared non-zero op, sensitivity and state
// ("不合法的DDOS枚举值"; "id" = hash, "site_id", "domain"), managed rules with
// declared non-zero state and op ("不合法的托管规则枚举值"; "id" = hash), enabled
// firewall rules with operation 1 to 6 ("不合法的防火墙操作"; "op", "id").
// Both security_setting and anti_stealing_link_config are required.
xerrors::Error CheckSiteSecurity(const Site& site);

// Every rule for a whole site (AddSite, UpdateSite, BatchReplaceSite), in
// this order: required fields, safe names (site_names.h), protocol, cache,
// network, page rules, security. The first broken rule is returned.
xerrors::Error ValidateSite(const Site& site, std::span<const uint16_t> reserved_ports);

// The rules for a patched site: required fields of the stored (`old`) and the
// merged site, safe names of the merged site, the ports of the merged site
// (CheckSitePorts) for any change, and those rules whose derived records the
// changed paths select: protocol for ".:Domain" or "./Subdomain:*"; cache, network and page rules for any path; security for
// ".:Domain", "./Subdomain:*" and the five security records.
xerrors::Error ValidatePatchedSite(const Site& old, const Site& merged, const std::vector<std::string>& paths,
                                   std::span<const uint16_t> reserved_ports);

// ---- Changed-field paths and the partial merge --------------------------

// The generated (upper-camel) name of a schema field or one-of group, as the
// paths spell it: "enable_http_2" -> "EnableHttp_2", "_type" -> "XType".
std::string GoFieldName(std::string_view schema_name);

// Paths of the set fields of `record`: "." + ":" + name for a set scalar, a
// non-empty list or a set one-of group; nested present messages are walked
// with "/" + name added to the prefix ("./CacheConfig:CacheLevel"). A message
// without set fields yields nothing. Fields in declaration order.
std::vector<std::string> FieldsFromStruct(const google::protobuf::Message& record);

// Merges the partial site into `stored`: in_arrears always taken, region_id
// when not empty, each of the sixteen message fields replaced whole when
// present in `partial`; id, version, user_id and domain never taken. Returns
// the paths of `partial` (not of the merged site).
std::vector<std::string> Merge2(Site* stored, const Site& partial);

// Whether a trigger rule matches a path: "*" any path; a longer rule ending
// in "*" a path that starts with the rule minus its last two characters (so
// "./CacheConfig:*" matches "./CacheConfig:Refresh"); any other rule an equal
// path.
bool PathRuleMatches(std::string_view rule, std::string_view path);
bool AnyPathMatches(std::span<const std::string_view> rules, const std::vector<std::string>& paths);

// ---- Patch version rule --------------------------------------------------

enum class PatchVersionVerdict {
  kProceed,  // requested == stored + 1
  kStale,    // requested < stored: ignored, answered with version 0
};

// ConfigVersionBreak with "old_version", "new_version" and "id" (decimal)
// when the requested version equals the stored one or jumps ahead by more
// than one.
xerrors::Result<PatchVersionVerdict> CheckPatchVersion(int32_t stored_version, int32_t requested_version,
                                                       std::string_view id);

struct PatchOutcome {
  // The site's version after the patch; 0 when nothing is to be stored.
  int32_t current_version = 0;
  // Changed-field paths of the partial site; empty when nothing changed.
  std::vector<std::string> paths;
};

// The version rule and the merge of a patch. On a version to proceed with and
// a non-empty change list, `stored` becomes the merged site carrying the
// requested version; otherwise `stored` is left as it was and the outcome is
// {0, {}}. Refusals as CheckPatchVersion. Validation is ValidatePatchedSite's.
xerrors::Result<PatchOutcome> ApplyPatch(Site* stored, std::string_view id, int32_t requested_version,
                                         const Site& partial);

// The refusal when the site to patch cannot be read: the store's error keeps
// its reason (ResourceNotFound when no site has the id), any other failure
// becomes OperationFailed; describe "查询站点失败", metadata "id".
xerrors::Error SiteLookupError(const xerrors::Error& store_err, std::string_view id);

// ---- Helpers -------------------------------------------------------------

// The schema name of an enumeration value, or its decimal number.
std::string EnumValueName(const google::protobuf::EnumDescriptor* type, int number);

}  // namespace corvane::v1
