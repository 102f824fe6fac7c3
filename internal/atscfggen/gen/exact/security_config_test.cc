/*
 * Checks how a site order becomes a security record, and for some cases the JSON that the mapper
 * writes from that record. WithBase supplies a site that passes the checks, and a test merges in
 * the part it is about, so a refusal can be traced to that part. The tests cover levels and
 * referer settings, then rule order and action codes, then the refusals with their metadata.
 */
#include "internal/atscfggen/gen/exact/security_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <google/protobuf/util/json_util.h>
#include <nlohmann/json.hpp>

#include "internal/global/errors.h"
#include "internal/mapper/plugin_files.h"

namespace atscfggen::exact {
namespace {

using corvane::v1::Site;

// A site every check accepts, with `more` merged in.
Site WithBase(const std::string& more) {
  Site s;
  // captchaFresh is 2^32 + 1, chosen so that keeping the low 32 bits leaves 1.
  EXPECT_TRUE(google::protobuf::util::JsonStringToMessage(
                  R"({"id": "s1", "domain": "a.example", "securitySetting": {"level": "Middle", "captchaFresh": "4294967297"},
                      "antiStealingLinkConfig": {"emptyRefererStrategy": "EmptyRefererStrategyUnrightful",
                                                 "blackList": ["bad.example"]}})",
                  &s)
                  .ok());
  Site m;
  EXPECT_TRUE(google::protobuf::util::JsonStringToMessage(more, &m).ok()) << more;
  // Merging overwrites the scalars that `more` sets and appends to lists, so the base blackList
  // stays in place when a test adds a whiteList.
  s.MergeFrom(m);
  return s;
}

TEST(MakeExtraSecurityTest, LevelsRefererAndEmptyLists) {
  auto r = MakeExtraSecurity(WithBase("{}"));
  ASSERT_TRUE(r.ok()) << r.error().ToString();
  // Middle is 3 in the order and is stored one lower.
  EXPECT_EQ(r->security_level(), 2);
  EXPECT_EQ(r->challenge_ttl(), 1);  // the low 32 bits
  auto doc = nlohmann::json::parse(mapper::HostSecurityJsonFile(*r));
  // Protection off: the disabled form, whatever the lists say.
  EXPECT_EQ(doc["RefererACL"], nlohmann::json({{"enable", false},
                                               {"AllowList", nlohmann::json::array()},
                                               {"BlockList", nlohmann::json::array()},
                                               {"allow_empty", true}}));
  EXPECT_EQ(doc["DDos"]["L7"], nlohmann::json::array());
  EXPECT_EQ(doc["ManagedRules"], nlohmann::json::array());
  EXPECT_EQ(doc["CustomRules"], nlohmann::json::array());
  // Only the switch and the whiteList are new; the strategy and the blocked host come from the
  // base site.
  auto on = MakeExtraSecurity(WithBase(R"({"antiStealingLinkConfig": {"enableAntiStealingLink": true,
                                            "whiteList": ["ok.example"]}})"));
  EXPECT_TRUE(on->refereracl().enable());
  // The base strategy is the one that refuses empty referers, and it takes effect once protection
  // is on.
  EXPECT_FALSE(on->refereracl().allow_empty());
  EXPECT_THAT(on->refereracl().allowlist(), ::testing::ElementsAre("ok.example"));
  EXPECT_THAT(on->refereracl().blocklist(), ::testing::ElementsAre("bad.example"));
}

TEST(MakeExtraSecurityTest, RulesInOrderWithTheirCodes) {
  // The lists are deliberately out of order, so the expected positions prove the sort: priorities
  // 5, 1, 3 must come out as d1, d3, d5. Disabled f1 carries operation 0, which would be refused
  // if the rule were enabled.
  auto r = MakeExtraSecurity(WithBase(R"({
    "ddosConfig": {"data": [
      {"hash": "d5", "priority": 5, "op": "ActionDynamic", "state": "StateEnable", "sensitivity": "SensitivityLow"},
      {"hash": "d1", "priority": 1, "op": "ActionDft", "state": "StateDisable", "sensitivity": "SensitivityDefault"},
      {"hash": "d3", "priority": 3, "op": "ActionAllow", "state": "StateEnable", "sensitivity": "SensitivityHigh"}]},
    "securityManagedRules": {"data": [
      {"hash": "m2", "priority": 2, "op": "ActionBlock", "state": "StateDefault"},
      {"hash": "m1", "priority": 1, "op": "ActionDft", "state": "StateEnable"}]},
    "firewallConfig": {"data": [
      {"id": "f2", "property": 2, "expression": "ip.src eq 1.2.3.4", "operation": "FirewallMatchOperationChallenge", "isEnabled": true},
      {"id": "f1", "property": 1, "expression": "x", "operation": 0, "isEnabled": false},
      {"id": "f0", "property": 0, "expression": "y", "operation": "FirewallMatchOperationAllow", "isEnabled": true}]}
  })"));
  ASSERT_TRUE(r.ok()) << r.error().ToString();
  const auto& l7 = r->ddos().l7();
  ASSERT_EQ(l7.size(), 3);
  EXPECT_EQ(l7[0].rule_id(), "d1");
  EXPECT_TRUE(l7[0].use_dft_action());
  EXPECT_TRUE(l7[0].use_dft_sensitivity());
  EXPECT_FALSE(l7[0].enable());
  EXPECT_EQ(l7[1].rule_id(), "d3");
  // Allow is 1 in the order and 0 in the record. The value equals an unset field, so this line
  // does not show that the action was written.
  EXPECT_EQ(l7[1].action(), 0);
  EXPECT_EQ(l7[1].sensitivity(), 2);
  // ActionDynamic keeps its number, unlike Allow and Block, which move down by one.
  EXPECT_EQ(l7[2].action(), 7);
  EXPECT_EQ(l7[2].sensitivity(), 0);
  EXPECT_THAT(l7[2].sensitivity_limit(), ::testing::ElementsAre(10000, 5000, 3000));
  const auto& managed = r->managedrules();
  ASSERT_EQ(managed.size(), 2);
  EXPECT_EQ(managed[0].rule_id(), "m1");
  EXPECT_TRUE(managed[0].enable());
  EXPECT_TRUE(managed[0].use_dft_action());
  // m2 leaves its state to the node but names its own action, so the default mark and action code
  // 1 stand side by side.
  EXPECT_TRUE(managed[1].use_dft_enable());
  EXPECT_EQ(managed[1].action(), 1);
  const auto& custom = r->customrules();
  ASSERT_EQ(custom.size(), 2);  // the disabled rule is not written (nor checked)
  EXPECT_EQ(custom[0].rule_id(), "f0");
  EXPECT_EQ(custom[0].action(), 0);
  // Challenge is translated to 4 by the firewall table, not by the mapping that DDoS and managed
  // rules use.
  EXPECT_EQ(custom[1].action(), 4);
  EXPECT_TRUE(custom[1].enable());
  auto doc = nlohmann::json::parse(mapper::HostSecurityJsonFile(*r));
  // m2 holds just the default mark and no enable value, yet the file shows its status as true.
  EXPECT_EQ(doc["ManagedRules"][1]["status"], true);
}

// Runs a table of sites that each break one check and compares the error kind, the description and
// the metadata listed for the case.
TEST(MakeExtraSecurityTest, Refusals) {
  struct Case {
    const char* more;
    // Ask for a part of the base site to be removed, which leaves its enum at zero.
    bool clearSetting, clearLink;
    const char* describe;
    // Holds the entries to look for; further metadata on the error is not reported.
    xerrors::Metadata meta;
  };
  // Zero values appear as "_" plus the enum's name. The first DDoS case omits the sensitivity, so
  // it fails on zero; the second uses op 8, a number without a declared name.
  const Case cases[] = {
      {"{}", true, false, "不合法的安全等级", {{"level", "_SecurityLevel"}, {"id", "s1"}, {"domain", "a.example"}}},
      {"{}", false, true, "不合法的防盗链策略", {{"enum", "_EmptyRefererStrategy"}, {"id", "s1"}}},
      {R"({"ddosConfig": {"data": [{"hash": "d", "op": 1, "state": 1}]}})", false, false, "不合法的DDOS枚举值",
       {{"id", "d"}, {"site_id", "s1"}, {"domain", "a.example"}}},
      {R"({"ddosConfig": {"data": [{"hash": "d", "op": 8, "state": 1, "sensitivity": 1}]}})", false, false,
       "不合法的DDOS枚举值", {{"id", "d"}}},
      {R"({"securityManagedRules": {"data": [{"hash": "m", "op": 7, "state": 1}]}})", false, false,
       "不合法的托管规则枚举值", {{"id", "m"}}},
      {R"({"firewallConfig": {"data": [{"id": "f", "operation": 0, "isEnabled": true}]}})", false, false,
       "不合法的防火墙操作", {{"op", "_FirewallMatchOperation"}, {"id", "f"}}},
  };
  for (const auto& c : cases) {
    Site s = WithBase(c.more);
    // Clearing has to follow the merge, because merging cannot unset a field that the base site
    // filled in.
    if (c.clearSetting) s.clear_security_setting();
    if (c.clearLink) s.clear_anti_stealing_link_config();
    auto r = MakeExtraSecurity(s);
    ASSERT_FALSE(r.ok()) << c.describe;
    EXPECT_TRUE(r.error().Is(global::ConfigSiteIllegal()));
    EXPECT_EQ(r.error().Meta("describe"), c.describe);
    for (const auto& [k, v] : c.meta) EXPECT_EQ(r.error().Meta(k), v) << c.describe << " " << k;
  }
}

}  // namespace
}  // namespace atscfggen::exact
