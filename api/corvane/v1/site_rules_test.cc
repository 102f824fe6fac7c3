/*
 * Runs the site rules over tables of small cases. Sites are written as JSON; a whole-site case
 * takes a base site that passes, breaks one part of it by a merged patch or an edit function, and
 * compares the refusal's reason, text and metadata with its row. Patch cases first go through
 * ApplyPatch, then hand its changed paths, together with a copy of the site taken beforehand, to
 * ValidatePatchedSite. Naming, path and version rules are checked on plain values. Cases build or
 * reset their own site, so an edit in one row does not reach the next.
 */
#include "api/corvane/v1/site_rules.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <map>
#include <string>

#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>

#include "internal/global/errors.h"

namespace corvane::v1 {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Parsing rejects unknown keys, so a misspelt field name in a case fails the test instead of
// silently leaving the site unchanged. An empty object such as "cacheConfig": {} still makes the
// message present, which several cases depend on.
Site SiteFromJson(const std::string& json) {
  Site s;
  auto st = google::protobuf::util::JsonStringToMessage(json, &s);
  // A non-fatal check, because a fatal assertion cannot be used in a function that returns a
  // value. The test goes on with whatever was parsed, so look at this failure first when others
  // follow it.
  EXPECT_TRUE(st.ok()) << st.ToString() << " in " << json;
  return s;
}

// A site every rule accepts; cases change one part of it.
constexpr const char* kValidSite = R"({
  "id": "s1", "userId": "u1", "regionId": "r1", "domain": "example.com", "version": 4,
  "subdomain": {"data": [{"Type": "A", "name": "www", "value": "10.0.0.1", "originProtocol": {"protocol": "http"}}]},
  "protocolConfig": {"ty": "ProtocolForceHTTPS", "httpsJumpPort": 8443},
  "securitySetting": {"level": "Low"},
  "antiStealingLinkConfig": {"emptyRefererStrategy": "EmptyRefererStrategyRightful"}
})";

// Parses the text anew on each call, so the caller owns the result and may edit it freely.
Site ValidSite() { return SiteFromJson(kValidSite); }

// Merges `patch_json` (a partial site) into the valid site.
Site ValidSiteWith(const std::string& patch_json) {
  Site s = ValidSite();
  Site p = SiteFromJson(patch_json);
  // Protobuf merging goes inside nested messages: {"protocolConfig": {"httpsJumpPort": 9000}}
  // keeps the base site's force-HTTPS mode. List entries are appended, so a patched host record
  // stands after "www". A plain scalar of zero does not overwrite a set one, which is why clearing
  // a field needs an edit function. Merge2 behaves differently and replaces nested messages whole.
  s.MergeFrom(p);
  return s;
}

// The base site's jump port 8443 must stay out of this list, or the unmodified site would already
// be refused under force-HTTPS.
const uint16_t kReserved[] = {8080, 9000};

// One expected result. An empty reason means the site must be accepted, and describe and meta are
// then not looked at. The meta entries are a subset: further metadata on the error does not fail
// the case.
struct RuleCase {
  const char* what;
  std::string patch;  // merged into the valid site with MergeFrom
  std::string reason;
  std::string describe;
  std::map<std::string, std::string> meta;
};

// Compares one validation result with its row. It returns void so that the fatal assertion below
// may be used.
void ExpectRefusal(const xerrors::Error& err, const RuleCase& c) {
  if (c.reason.empty()) {
    EXPECT_FALSE(err) << err.ToString();
    return;
  }
  // On failure this leaves the helper but not the calling loop, so the remaining rows still run.
  ASSERT_TRUE(err);
  EXPECT_EQ(err.reason(), c.reason);
  EXPECT_EQ(err.Meta("describe"), c.describe);
  for (const auto& [k, v] : c.meta) EXPECT_EQ(err.Meta(k), v) << "metadata " << k;
  // The catalogue errors themselves never gain metadata.
  EXPECT_EQ(global::ConfigSiteIllegal().metadata(), nullptr);
}

// The baseline for the tables below: a refused base site would make the accepted rows fail and
// could hide the rule that a refused row is meant to reach.
TEST(SiteRulesTest, ValidSiteIsAccepted) { EXPECT_FALSE(ValidateSite(ValidSite(), kReserved)); }

TEST(SiteRulesTest, WholeSiteRefusals) {
  // Numbers without a schema name appear in decimal in the metadata, so mode 6 gives "6", while an
  // unset mode gives the name of value 0. An explicit zero inside a page-rule option counts as a
  // setting and is refused, whereas the empty option {} is accepted. In the property-order row the
  // second entry has property 1 and is therefore reported before the first, which has property 5.
  // The unsafe-name row also breaks the cache rule, and its different reason shows which check ran
  // first.
  const RuleCase cases[] = {
      {"jump port reserved", R"({"protocolConfig": {"httpsJumpPort": 9000}})", "ConfigSiteIllegal", "使用了保留端口",
       {{"port", "9000"}, {"site_id", "s1"}}},
      // A port is never cut to its low 16 bits (74536 would be the
      // reserved 9000); it is refused as out of range.
      {"jump port beyond 16 bits", R"({"protocolConfig": {"httpsJumpPort": 74536}})", "ConfigSiteIllegal",
       "端口超出范围", {{"port", "74536"}}},
      {"network without mode", R"({"networkConfig": {"enableHttp2": true}})", "ConfigSiteIllegal",
       "网络配置，trueclientip错误", {{"mode", "_TrueClientIP_Mode"}}},
      {"network mode 6", R"({"networkConfig": {"trueClientIpMode": 6}})", "ConfigSiteIllegal",
       "网络配置，trueclientip错误", {{"mode", "6"}}},
      {"network mode disable", R"({"networkConfig": {"trueClientIpMode": "TrueClientIP_ModeDisable"}})", "", "", {}},
      {"present empty cache config", R"({"cacheConfig": {}})", "ConfigSiteIllegal", "无效的缓存等级",
       {{"level", "_CacheLevel"}}},
      {"cache config without level", R"({"cacheConfig": {"alwaysOnline": true}})", "ConfigSiteIllegal",
       "无效的缓存等级", {{"level", "_CacheLevel"}}},
      {"cache level 3", R"({"cacheConfig": {"cacheLevel": 3}})", "", "", {}},
      {"page rule security level 0",
       R"({"pageRuleConfig": {"data": [{"url": "e.com/*", "options": [{"securityLevel": 0}]}]}})", "ConfigSiteIllegal",
       "页面配置安全等级无效", {{"level", "_SecurityLevel"}}},
      {"page rule cache level 9",
       R"({"pageRuleConfig": {"data": [{"url": "e.com/*", "options": [{"cacheLevel": 9}]}]}})", "ConfigSiteIllegal",
       "无效的页面缓存等级配置", {{"cache_level", "9"}}},
      {"page rule edge ttl only", R"({"pageRuleConfig": {"data": [{"options": [{"edgeCacheTtl": "3600"}, {}]}]}})", "",
       "", {}},
      {"page rules checked in property order",
       R"({"pageRuleConfig": {"data": [{"property": 5, "options": [{"cacheLevel": 0}]},
                                        {"property": 1, "options": [{"securityLevel": 0}]}]}})",
       "ConfigSiteIllegal", "页面配置安全等级无效", {}},
      {"ddos rule without sensitivity",
       R"({"ddosConfig": {"data": [{"hash": "d1", "op": "ActionDft", "state": "StateEnable"}]}})", "ConfigSiteIllegal",
       "不合法的DDOS枚举值", {{"id", "d1"}, {"site_id", "s1"}, {"domain", "example.com"}}},
      {"ddos rule with an undeclared action",
       R"({"ddosConfig": {"data": [{"hash": "d2", "op": 8, "state": 1, "sensitivity": 100}]}})", "ConfigSiteIllegal",
       "不合法的DDOS枚举值", {{"id", "d2"}}},
      {"ddos rule complete", R"({"ddosConfig": {"data": [{"hash": "d3", "op": 7, "state": 2, "sensitivity": 100}]}})",
       "", "", {}},
      {"managed rule state default", R"({"securityManagedRules": {"data": [{"hash": "m1", "op": 100, "state": 100}]}})",
       "", "", {}},
      {"managed rule without op", R"({"securityManagedRules": {"data": [{"hash": "m1", "state": "StateEnable"}]}})",
       "ConfigSiteIllegal", "不合法的托管规则枚举值", {{"id", "m1"}}},
      {"disabled firewall rule without operation", R"({"firewallConfig": {"data": [{"id": "f1"}]}})", "", "", {}},
      {"enabled firewall rule without operation",
       R"({"firewallConfig": {"data": [{"id": "f1", "isEnabled": true}]}})", "ConfigSiteIllegal", "不合法的防火墙操作",
       {{"op", "_FirewallMatchOperation"}, {"id", "f1"}}},
      {"enabled firewall rule with operation 6",
       R"({"firewallConfig": {"data": [{"id": "f1", "isEnabled": true, "operation": "FirewallMatchOperationCaptcha"}]}})",
       "", "", {}},
      {"unsafe record name refused before the other rules",
       R"({"subdomain": {"data": [{"Type": "A", "name": "a/b"}]}, "cacheConfig": {}})", "RequestBodyInvalid",
       "无效的域名", {{"domain", "a/b"}}},
  };
  for (const auto& c : cases) {
    // Rows share the same assertion lines, so the label is what tells which row failed.
    SCOPED_TRACE(c.what);
    ExpectRefusal(ValidateSite(ValidSiteWith(c.patch), kReserved), c);
  }
}

// Rules whose case needs a field cleared rather than merged.
TEST(SiteRulesTest, RequiredPartsAndModes) {
  // Pairs an edit of the base site with the expected result. The edits are lambdas without
  // captures, which convert to plain function pointers. The label and patch inside expect stay
  // empty because this table does not use them.
  struct Case {
    const char* what;
    void (*edit)(Site*);
    RuleCase expect;
  };
  // A row whose expectation is {} has an empty reason and so expects acceptance. The row without a
  // security setting expects the same text as level 0: a missing message reads as its default
  // value.
  const Case cases[] = {
      {"no user id", [](Site* s) { s->clear_user_id(); }, {"", "", "ConfigSiteIllegal", "站点缺失必要参数", {}}},
      {"no region", [](Site* s) { s->clear_region_id(); }, {"", "", "ConfigSiteIllegal", "站点缺失必要参数", {}}},
      {"no id", [](Site* s) { s->clear_id(); }, {"", "", "ConfigSiteIllegal", "站点缺失必要参数", {}}},
      {"no domain", [](Site* s) { s->clear_domain(); }, {"", "", "ConfigSiteIllegal", "站点缺失必要参数", {}}},
      {"host records without protocol", [](Site* s) { s->clear_protocol_config(); },
       {"", "", "ConfigSiteIllegal", "无效协议模式配置", {{"id", "s1"}, {"domain", "example.com"}, {"mode", "_Protocol"}}}},
      {"host records with mode 4", [](Site* s) { s->mutable_protocol_config()->set_ty(Site::ProtocolConfig::Protocol(4)); },
       {"", "", "ConfigSiteIllegal", "无效协议模式配置", {{"mode", "4"}}}},
      {"no host records, no protocol",
       [](Site* s) {
         // Both parts have to go: with a host record left, the missing mode would be refused, as
         // the row for host records without protocol shows.
         s->clear_subdomain();
         s->clear_protocol_config();
       },
       {"", "", "", "", {}}},
      {"only CNAME records still count as host records",
       [](Site* s) {
         // Changes the type of the base site's single record in place. The list stays non-empty,
         // so a listening mode is still required.
         s->mutable_subdomain()->mutable_data(0)->set__type("CNAME");
         s->clear_protocol_config();
       },
       {"", "", "ConfigSiteIllegal", "无效协议模式配置", {}}},
      {"reserved jump port ignored outside force-HTTPS",
       [](Site* s) { s->mutable_protocol_config()->set_ty(Site::ProtocolConfig::ProtocolHTTPOrHTTPS); }, {}},
      {"jump port 443 never reserved", [](Site* s) { s->mutable_protocol_config()->set_https_jump_port(443); }, {}},
      {"no security setting", [](Site* s) { s->clear_security_setting(); },
       {"", "", "ConfigSiteIllegal", "不合法的安全等级", {{"level", "_SecurityLevel"}, {"id", "s1"}, {"domain", "example.com"}}}},
      {"security level 0", [](Site* s) { s->mutable_security_setting()->clear_level(); },
       {"", "", "ConfigSiteIllegal", "不合法的安全等级", {{"level", "_SecurityLevel"}}}},
      {"no referer control", [](Site* s) { s->clear_anti_stealing_link_config(); },
       {"", "", "ConfigSiteIllegal", "不合法的防盗链策略", {{"enum", "_EmptyRefererStrategy"}, {"id", "s1"}}}},
      {"referer control off still needs a strategy",
       [](Site* s) { s->mutable_anti_stealing_link_config()->set_empty_referer_strategy(
                         Site::AntiStealingLinkConfig::EmptyRefererStrategy(3)); },
       {"", "", "ConfigSiteIllegal", "不合法的防盗链策略", {{"enum", "3"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts from an unpatched site for each row, so a field cleared by an earlier edit is back.
    Site s = ValidSite();
    c.edit(&s);
    ExpectRefusal(ValidateSite(s, kReserved), c.expect);
  }
}

// Covers the two request-level checks, which need no reserved ports and no stored site.
TEST(SiteRulesTest, UpdateSiteIdAndCarriedSite) {
  EXPECT_FALSE(CheckUpdateSiteId("s1", ValidSite()));
  auto err = CheckUpdateSiteId("s2", ValidSite());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.reason(), "ConfigSiteIllegal");
  EXPECT_EQ(err.Meta("describe"), "要插入或者替换的站点id与参数的id不一致");
  // The flag states whether the request has a site, so true is the accepted case.
  EXPECT_FALSE(CheckRequestCarriesSite(true));
  EXPECT_EQ(CheckRequestCarriesSite(false).reason(), "RequestBodyInvalid");
}

TEST(SiteRulesTest, GoFieldNames) {
  // An underscore before a lower-case letter is dropped and the letter raised: "ddos_config" gives
  // "DdosConfig". Before a digit it stays, so "enable_tls_1_3" gives "EnableTls_1_3". A leading
  // underscore becomes "X", and capitals already present are kept, as in "cacheTtl".
  const std::pair<const char*, const char*> cases[] = {
      {"domain", "Domain"},           {"ddos_config", "DdosConfig"},     {"page_rule_config", "PageRuleConfig"},
      {"enable_http_2", "EnableHttp_2"}, {"enable_tls_1_3", "EnableTls_1_3"}, {"_type", "XType"},
      {"err_code_500", "ErrCode_500"}, {"cacheTtl", "CacheTtl"},          {"in_arrears", "InArrears"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(GoFieldName(in), out) << in;
}

TEST(SiteRulesTest, FieldsFromStruct) {
  // The scalar at the top gets the prefix "." and the one inside cache_config gets
  // "./CacheConfig", each followed by ":" and the field's own name.
  EXPECT_THAT(FieldsFromStruct(SiteFromJson(R"({"domain": "a.example", "cacheConfig": {"cacheLevel": 2}})")),
              ElementsAre(".:Domain", "./CacheConfig:CacheLevel"));
  // A present but empty message yields nothing; lists are leaves.
  EXPECT_THAT(FieldsFromStruct(SiteFromJson(R"({"subdomain": {}, "protocolConfig": {"httpListenPort": [81]}})")),
              ElementsAre("./ProtocolConfig:HttpListenPort"));
  // A set one-of group is one path, whatever its member's value.
  EXPECT_THAT(FieldsFromStruct(SiteFromJson(R"({"cacheConfig": {"followHead": false, "refresh": "3"}})")),
              ElementsAre("./CacheConfig:CacheTtl", "./CacheConfig:Refresh"));
  // Declaration order, not number order: websocket (32) comes first.
  EXPECT_THAT(FieldsFromStruct(SiteFromJson(R"({"id": "x", "websocket": {"ttl": 3}, "inArrears": false})")),
              ElementsAre("./Websocket:Ttl", ".:Id"));
  // JSON spells this field enableHttp2, but the path is made from the schema name enable_http_2,
  // so the underscore before the digit comes back.
  EXPECT_THAT(FieldsFromStruct(SiteFromJson(R"({"networkConfig": {"enableHttp2": true}})")),
              ElementsAre("./NetworkConfig:EnableHttp_2"));
  EXPECT_THAT(FieldsFromStruct(Site()), IsEmpty());
}

TEST(SiteRulesTest, PathRules) {
  // For "./CacheConfig:*" the colon is cut off along with the star, leaving the prefix
  // "./CacheConfig". The bare path "./CacheConfig" therefore matches, while "./CacheConfi" is one
  // character too short. A rule without a star must equal the path, so ".:DomainX" does not match
  // ".:Domain".
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"*", ".:Domain", true},
      {"./CacheConfig:*", "./CacheConfig:CacheTtl", true},
      {"./CacheConfig:*", "./CacheConfig", true},
      {"./CacheConfig:*", "./CacheConfi", false},
      {"./Subdomain:*", "./Subdomain:Data", true},
      {".:Domain", ".:Domain", true},
      {".:Domain", ".:DomainX", false},
      {"./FirewallConfig:*", "./CacheConfig:CacheLevel", false},
  };
  for (const auto& [rule, path, match] : cases) EXPECT_EQ(PathRuleMatches(rule, path), match) << rule << " " << path;
  const std::string_view any[] = {"*"};
  // Even the rule "*" needs a path to match, so an empty change list selects nothing.
  EXPECT_FALSE(AnyPathMatches(any, {}));
}

TEST(SiteRulesTest, Merge2ReplacesPresentMessagesWhole) {
  // The stored cache config gets fields that the partial site will not mention, so that a merge
  // inside the message could be told apart from a replacement.
  Site stored = ValidSiteWith(
      R"({"inArrears": true, "cacheConfig": {"cacheLevel": 3, "refresh": "60", "followOrigin": true},
          "websocket": {"enable": true, "ttl": 5}})");
  Site partial = SiteFromJson(R"({"id": "other", "domain": "other.example", "userId": "u9", "version": 99,
      "regionId": "r2", "cacheConfig": {"cacheLevel": 2, "alwaysOnline": true}})");
  auto paths = Merge2(&stored, partial);
  // The paths describe what the partial site carries, not what the merge took: id, version, user
  // id and domain are listed although the stored values stay. Conversely, in_arrears drops from
  // true to false here without a path, because an unset flag in the partial site is not reported.
  EXPECT_THAT(paths, ElementsAre(".:Id", ".:Version", ".:RegionId", ".:UserId", ".:Domain",
                                 "./CacheConfig:CacheLevel", "./CacheConfig:AlwaysOnline"));
  // The identity of the stored site survives a partial site that names another one. Version 99 is
  // not taken either; ApplyPatch is the function that raises the version.
  EXPECT_EQ(stored.id(), "s1");
  EXPECT_EQ(stored.domain(), "example.com");
  EXPECT_EQ(stored.user_id(), "u1");
  EXPECT_EQ(stored.version(), 4);
  EXPECT_EQ(stored.region_id(), "r2");
  EXPECT_FALSE(stored.in_arrears());  // always taken from the partial site
  EXPECT_EQ(stored.cache_config().cache_level(), Site::CacheConfig::CacheLevelIgnoreQuery);
  EXPECT_TRUE(stored.cache_config().always_online());
  EXPECT_EQ(stored.cache_config().refresh(), 0);  // nothing merged inside the message
  EXPECT_FALSE(stored.cache_config().follow_origin());
  EXPECT_TRUE(stored.websocket().enable());  // absent in the partial site: kept
  // The partial site has no subdomain message, so the stored host record remains.
  EXPECT_EQ(stored.subdomain().data_size(), 1);
}

TEST(SiteRulesTest, Merge2KeepsRegionWhenPartialHasNone) {
  Site stored = ValidSite();
  Merge2(&stored, SiteFromJson(R"({"protocolConfig": {"ty": 1}})"));
  EXPECT_EQ(stored.region_id(), "r1");
  EXPECT_EQ(stored.protocol_config().ty(), Site::ProtocolConfig::ProtocolForceHTTP);
  // The base site had jump port 8443. Sending a protocol_config with the mode alone resets it to
  // 0, so a caller who wants to change one field must send the whole message.
  EXPECT_EQ(stored.protocol_config().https_jump_port(), 0);
}

TEST(SiteRulesTest, PatchVersionRule) {
  // The verdict is compared for accepted rows alone; refused rows leave it value-initialised.
  struct Case {
    int32_t stored, requested;
    bool refused;
    PatchVersionVerdict verdict;
  };
  // With 4 stored, 5 proceeds, 3 is stale, and both 4 and 7 are refused. The INT32_MAX rows guard
  // the arithmetic: stored + 1 or requested - stored computed in 32 bits would overflow, yet the
  // lowest value must still count as stale and an equal one as a break.
  const Case cases[] = {
      {4, 5, false, PatchVersionVerdict::kProceed}, {4, 3, false, PatchVersionVerdict::kStale},
      {4, 4, true, {}},                             {4, 7, true, {}},
      {0, 1, false, PatchVersionVerdict::kProceed}, {INT32_MAX, INT32_MIN, false, PatchVersionVerdict::kStale},
      {INT32_MAX, INT32_MAX, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.stored) + " -> " + std::to_string(c.requested));
    auto r = CheckPatchVersion(c.stored, c.requested, "s1");
    // Fatal, because the lines below read either the error or the value, and the wrong one would
    // be missing if the outcome differed.
    ASSERT_EQ(!r.ok(), c.refused);
    if (c.refused) {
      EXPECT_EQ(r.error().reason(), "ConfigVersionBreak");
      EXPECT_EQ(r.error().Meta("old_version"), std::to_string(c.stored));
      EXPECT_EQ(r.error().Meta("new_version"), std::to_string(c.requested));
      EXPECT_EQ(r.error().Meta("id"), "s1");
      // A version break carries its numbers as metadata but no describe text.
      EXPECT_EQ(r.error().Meta("describe"), "");
    } else {
      EXPECT_EQ(*r, c.verdict);
    }
  }
}

TEST(SiteRulesTest, ApplyPatch) {
  // Holds version 4 and in_arrears true. Being const, it serves both to reset the site between the
  // steps and as the reference for the untouched comparisons.
  const Site original = ValidSiteWith(R"({"inArrears": true})");

  // Next version with a change: merged, version raised.
  Site s = original;
  // The partial site repeats in_arrears because the merge always takes that flag; leaving it out
  // would clear it, as the last step shows.
  auto r = ApplyPatch(&s, "s1", 5, SiteFromJson(R"({"inArrears": true, "websocket": {"enable": true}})"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->current_version, 5);
  EXPECT_THAT(r->paths, ElementsAre("./Websocket:Enable", ".:InArrears"));
  EXPECT_EQ(s.version(), 5);
  EXPECT_TRUE(s.websocket().enable());
  // The same request again breaks the version chain.
  EXPECT_EQ(ApplyPatch(&s, "s1", 5, SiteFromJson(R"({"websocket": {}})")).error().reason(), "ConfigVersionBreak");

  // Next version, nothing changed (in_arrears false only): stored site untouched.
  s = original;
  // A false flag and an empty message yield no paths, so the patch counts as no change. The stored
  // flag stays true and the version stays 4, although the version itself was the right next one.
  r = ApplyPatch(&s, "s1", 5, SiteFromJson(R"({"inArrears": false, "cacheConfig": {}})"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->current_version, 0);
  EXPECT_THAT(r->paths, IsEmpty());
  // Compares the whole message, so a raised version or a cleared flag would be noticed as well.
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(s, original));

  // Lower version: ignored.
  s = original;
  // Version 3 is below the stored 4. This is a successful outcome with version 0 rather than an
  // error, so callers must look at current_version and not just at ok().
  r = ApplyPatch(&s, "s1", 3, SiteFromJson(R"({"domain": "x.example"})"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->current_version, 0);
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(s, original));

  // A patch that does not carry in_arrears clears it.
  s = original;
  r = ApplyPatch(&s, "s1", 5, SiteFromJson(R"({"regionId": "r7"})"));
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(s.in_arrears());
  EXPECT_EQ(s.region_id(), "r7");
}

TEST(SiteRulesTest, PatchedSiteRulesFollowTheChangedPaths) {
  const Site old = ValidSite();
  // Here edit_old damages the stored site before the patch, so a rule fails only if the changed
  // paths bring it in. A null edit_old leaves the stored site valid.
  struct Case {
    const char* what;
    const char* partial;
    void (*edit_old)(Site*);
    std::string describe;  // empty: accepted
  };
  // The domain row triggers the security rules by its path alone, since the merge never takes the
  // domain. The DDoS row sends a complete rule, yet the refusal names the security level, which is
  // checked first. The cache row without a level is refused because the cache rule runs whatever
  // the path.
  const Case cases[] = {
      // The stored site's security setting is broken; only a change the
      // security record depends on brings that rule in.
      {"websocket only: security not checked", R"({"websocket": {"enable": true}})",
       [](Site* s) { s->clear_security_setting(); }, ""},
      {"ddos change: security checked",
       R"({"ddosConfig": {"data": [{"hash": "d", "op": 1, "state": 1, "sensitivity": 1}]}})",
       [](Site* s) { s->clear_security_setting(); }, "不合法的安全等级"},
      {"domain carried: security checked", R"({"domain": "x.example"})", [](Site* s) { s->clear_security_setting(); },
       "不合法的安全等级"},
      {"cache change: protocol not checked", R"({"cacheConfig": {"cacheLevel": 1}})",
       [](Site* s) { s->clear_protocol_config(); }, ""},
      {"subdomain change: protocol checked", R"({"subdomain": {"data": [{"Type": "A", "name": "w"}]}})",
       [](Site* s) { s->clear_protocol_config(); }, "无效协议模式配置"},
      {"cache config without level fails any patch", R"({"cacheConfig": {"alwaysOnline": true}})", nullptr,
       "无效的缓存等级"},
      {"stored site without region", R"({"websocket": {"enable": true}})", [](Site* s) { s->clear_region_id(); },
       "站点缺失必要参数"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Site stored = old;
    if (c.edit_old) c.edit_old(&stored);
    // ApplyPatch changes its site in place, so the earlier state has to be copied first; the
    // required-fields rule looks at both.
    Site before = stored;
    // Version 5 follows the base site's 4. Any other number would end in a refusal or an empty
    // outcome, and the validation below would have no merged site to judge.
    auto r = ApplyPatch(&stored, "s1", 5, SiteFromJson(c.partial));
    ASSERT_TRUE(r.ok());
    auto err = ValidatePatchedSite(before, stored, r->paths, kReserved);
    if (c.describe.empty()) {
      EXPECT_FALSE(err) << err.ToString();
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Meta("describe"), c.describe);
    }
  }
}

// Every port the site names is 1 to 65535 (0 meaning "none" where
// the schema allows it), and port 80 stays plain HTTP.
TEST(SiteRulesTest, PortsAreCheckedAtTheEntrance) {
  // The port 65616 is 65536 + 80, so its low 16 bits alone would look like a valid port 80; the
  // full value is what gets refused and reported. 65536 is the first number past the range. A 0 in
  // a listen list is refused, while an origin port 0 passes. The force-HTTP row keeps 80 among its
  // HTTPS ports and is accepted, because that list matters just in the modes that use TLS.
  const RuleCase cases[] = {
      {"listen port 0", R"({"protocolConfig": {"httpListenPort": [0]}})", "ConfigSiteIllegal", "端口超出范围",
       {{"id", "s1"}, {"port", "0"}}},
      {"listen port cut to 16 bits would be 80", R"({"protocolConfig": {"httpListenPort": [65616]}})",
       "ConfigSiteIllegal", "端口超出范围", {{"port", "65616"}}},
      {"negative TLS port", R"({"protocolConfig": {"httpsListenPort": [-1]}})", "ConfigSiteIllegal", "端口超出范围",
       {{"port", "-1"}}},
      {"jump port out of range", R"({"protocolConfig": {"httpsJumpPort": 70000}})", "ConfigSiteIllegal",
       "端口超出范围", {{"port", "70000"}}},
      {"origin port out of range",
       R"({"subdomain": {"data": [{"Type": "A", "name": "x", "value": "10.0.0.2", "originProtocol": {"port": 65536}}]}})",
       "ConfigSiteIllegal", "端口超出范围", {{"port", "65536"}}},
      {"origin port 0 takes the preceding one",
       R"({"subdomain": {"data": [{"Type": "A", "name": "x", "value": "10.0.0.2", "originProtocol": {"port": 0}}]}})",
       "", "", {}},
      {"TLS on port 80", R"({"protocolConfig": {"httpsListenPort": [80]}})", "ConfigPortProtocolConflict",
       "80端口只能用于HTTP", {{"id", "s1"}, {"port", "80"}}},
      {"jump port 80", R"({"protocolConfig": {"httpsJumpPort": 80}})", "ConfigPortProtocolConflict",
       "80端口只能用于HTTP", {{"port", "80"}}},
      {"TLS ports are ignored under force-HTTP",
       R"({"protocolConfig": {"ty": "ProtocolForceHTTP", "httpsListenPort": [80]}})", "", "", {}},
      {"TLS on port 80 under HTTP-or-HTTPS",
       R"({"protocolConfig": {"ty": "ProtocolHTTPOrHTTPS", "httpsListenPort": [80]}})", "ConfigPortProtocolConflict",
       "80端口只能用于HTTP", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ExpectRefusal(ValidateSite(ValidSiteWith(c.patch), kReserved), c);
  }
  // Without host records the ports are still checked.
  Site bare = ValidSiteWith(R"({"protocolConfig": {"httpListenPort": [0]}})");
  // Calls the protocol check directly on a site without host records: the listening mode is then
  // not examined, but the port check that comes first still refuses port 0.
  bare.clear_subdomain();
  EXPECT_EQ(CheckSiteProtocol(bare, kReserved).Meta("describe"), "端口超出范围");
  // A patch of the protocol alone is checked before the store is touched.
  Site stored = ValidSite();
  const Site before = stored;
  // The changed paths all lie under "./ProtocolConfig", which does not select the protocol rule.
  // The refusal below thus comes from the port check that runs for any change.
  auto r = ApplyPatch(&stored, "s1", 5, SiteFromJson(R"({"protocolConfig": {"ty": 3, "httpListenPort": [65616]}})"));
  ASSERT_TRUE(r.ok());
  auto err = ValidatePatchedSite(before, stored, r->paths, kReserved);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Meta("describe"), "端口超出范围");
}

TEST(SiteRulesTest, SiteLookupErrorKeepsTheStoresReason) {
  // A catalogue error from the store keeps its reason and its code 404, and gains the text and the
  // id on top.
  auto not_found = SiteLookupError(global::ResourceNotFound(), "s9");
  EXPECT_EQ(not_found.reason(), "ResourceNotFound");
  EXPECT_EQ(not_found.code(), 404);
  EXPECT_EQ(not_found.Meta("describe"), "查询站点失败");
  EXPECT_EQ(not_found.Meta("id"), "s9");
  // The metadata must be added to a copy, so the catalogue's own error still has none afterwards.
  EXPECT_EQ(global::ResourceNotFound().metadata(), nullptr);

  // An error without a catalogue reason is replaced by OperationFailed, and the original text
  // stays readable through cause().
  auto foreign = SiteLookupError(xerrors::Error::Plain("disk on fire"), "s9");
  EXPECT_EQ(foreign.reason(), "OperationFailed");
  EXPECT_EQ(foreign.cause().Text(), "disk on fire");
  EXPECT_EQ(foreign.Meta("id"), "s9");
}

}  // namespace
}  // namespace corvane::v1
