/*
 * Pins what the edge plug-in gets from the model: file names, numeric codes and the exact JSON
 * text. Each test builds its own records in memory, hands them to the functions of the header and
 * compares the result, so the tests share no state and can run in any order. Layout counts as
 * well: the expected strings spell out tabs, line feeds and member order, so a change of
 * indentation or key order breaks them even where the JSON would mean the same.
 */
#include "internal/atscfggen/model/plugin_json.h"

#include <gtest/gtest.h>

namespace {

namespace m = corvane::atscfggen::model::v1;

TEST(PluginFileNames, ApexPrefixIsDropped) {
  struct Case {
    const char* host;
    const char* base;
    const char* sec;
  };
  // The "@." must stand at the very start to be dropped: "x@.a.example" has it further in and "@"
  // lacks the dot, so both keep their full name.
  const Case cases[] = {
      {"a.example", "a.example.json", "a.example_sec.json"},
      {"@.a.example", "a.example.json", "a.example_sec.json"},
      {"*.a.example", "*.a.example.json", "*.a.example_sec.json"},
      {"x@.a.example", "x@.a.example.json", "x@.a.example_sec.json"},
      {"@", "@.json", "@_sec.json"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(m::HostJsonFileName(c.host), c.base);
    EXPECT_EQ(m::HostSecurityJsonFileName(c.host), c.sec);
  }
}

TEST(PluginCodes, ActionAndSensitivityTables) {
  using W = m::NodeConfig::WAFManagedStrategy;
  using D = m::NodeConfig::DDOSManagedStrategy;
  // The placeholder has to yield nullopt and not 0, because 0 is the code for allow.
  EXPECT_EQ(m::ActionCode(W::_Action), std::nullopt);
  EXPECT_EQ(m::ActionCode(W::ActionAllow), 0);
  EXPECT_EQ(m::ActionCode(W::ActionBlock), 1);
  EXPECT_EQ(m::ActionCode(W::ActionBypass), 3);
  EXPECT_EQ(m::ActionCode(W::ActionChallenge), 4);
  EXPECT_EQ(m::ActionCode(W::ActionJS), 5);
  EXPECT_EQ(m::ActionCode(W::ActionCaptcha), 6);
  EXPECT_EQ(m::ActionCode(static_cast<W::Action>(7)), std::nullopt) << "dynamic is a DDoS action only";
  EXPECT_EQ(m::ActionCode(D::ActionDynamic), 7);
  EXPECT_EQ(m::ActionCode(D::ActionAllow), 0);
  EXPECT_EQ(m::ActionCode(D::_Action), std::nullopt);
  // Plug-in codes are not schema numbers: SensitivityLow is stored as 3 but goes out as 0.
  EXPECT_EQ(m::SensitivityCode(D::SensitivityHigh), 2);
  EXPECT_EQ(m::SensitivityCode(D::SensitivityMiddle), 1);
  EXPECT_EQ(m::SensitivityCode(D::SensitivityLow), 0);
  EXPECT_EQ(m::SensitivityCode(D::_Sensitivity), std::nullopt);
}

TEST(PluginJson, StylesDifferInEscapingAndTheFinalLineFeed) {
  m::ExtraNodeFirewallJson node;
  node.WafNodeRules.push_back({.Enable = true, .RuleId = "a&b", .Expression = "x < 1 && y > 2", .Action = 1});
  const std::string body =
      "{\n\t\"enable_guard_node\": false,\n\t\"enable_bandwidth_limit_node\": false,\n"
      "\t\"enable_firewall_node\": true,\n\t\"WafNodeRules\": [\n\t\t{\n\t\t\t\"enable\": true,\n"
      "\t\t\t\"rule_id\": \"a&b\",\n\t\t\t\"expression\": \"x < 1 && y > 2\",\n\t\t\t\"action\": 1\n\t\t}\n\t]\n}";
  EXPECT_EQ(m::ToJson(node), body + "\n");
  std::string escaped = m::ToJson(node, m::JsonFileStyle::kEscaped);
  EXPECT_EQ(escaped.back(), '}');
  EXPECT_NE(escaped.find(R"("x \u003c 1 \u0026\u0026 y \u003e 2")"), std::string::npos);
  EXPECT_NE(escaped.find(R"("a\u0026b")"), std::string::npos);
}

TEST(PluginJson, PageRuleSettingsAreSortedByKeyAndNullWhenAbsent) {
  m::ExtraSiteConfigJson site = m::DefaultExtraSiteConfigJson();
  m::ExtraSiteConfigRulePageRuleOptimizationJson rule;
  rule.Enable = true;
  rule.UrlPattern = "*";
  rule.Settings = std::vector<m::SettingsMap>{
      {{"type", "forwarding_url"}, {"redirect_url", "https://b/"}, {"redirect_type", int64_t{302}}},
      {{"type", "always_https"}, {"enable", false}},
      {{"type", "browser_ttl"}, {"ttl", int64_t{1} << 40}},
  };
  site.Rules.PageRules.push_back(rule);
  // Settings is left at nullopt, the one case that is written as null.
  site.Rules.PageRules.push_back({.Enable = false, .UrlPattern = "/x"});
  std::string out = m::ToJson(site);
  EXPECT_NE(out.find("\t\t\t\t\t{\n\t\t\t\t\t\t\"redirect_type\": 302,\n\t\t\t\t\t\t\"redirect_url\": \"https://b/\",\n"
                     "\t\t\t\t\t\t\"type\": \"forwarding_url\"\n\t\t\t\t\t}"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("\"enable\": false,\n\t\t\t\t\t\t\"type\": \"always_https\""), std::string::npos);
  // 1 << 40 needs more than 32 bits, so the digits come out whole only if the value stays 64-bit
  // all the way.
  EXPECT_NE(out.find("\"ttl\": 1099511627776,"), std::string::npos);
  EXPECT_NE(out.find("\"url_pattern\": \"/x\",\n\t\t\t\t\"settings\": null\n"), std::string::npos);
  // The search resumes one character after the first null, which the check above has already
  // found.
  EXPECT_EQ(out.find("null", out.find("null") + 1), std::string::npos) << "one null only";
}

TEST(PluginJson, TrafficStatisticsKeysInByteOrder) {
  m::TrafficStatisticsJson stats;
  stats.ListenPorts = {80, 443};
  stats.Interfaces["eth0"]["10.0.0.1"] = {"a.example"};
  stats.Interfaces["Bond0"]["10.0.0.2"] = {"b&c.example"};
  stats.Interfaces["Lo"]["127.0.0.1"] = {};
  // An interface named like the port list collides with its key. The expected text keeps the ports
  // and has no trace of x.example.
  stats.Interfaces["ListenPorts"]["1.1.1.1"] = {"x.example"};
  // Upper case sorts before lower case in bytes, and "Li" before "Lo", which gives Bond0,
  // ListenPorts, Lo, eth0.
  EXPECT_EQ(m::ToJson(stats),
            "{\n\t\"Bond0\": {\n\t\t\"10.0.0.2\": [\n\t\t\t\"b\\u0026c.example\"\n\t\t]\n\t},\n"
            "\t\"ListenPorts\": [\n\t\t80,\n\t\t443\n\t],\n"
            "\t\"Lo\": {\n\t\t\"127.0.0.1\": []\n\t},\n"
            "\t\"eth0\": {\n\t\t\"10.0.0.1\": [\n\t\t\t\"a.example\"\n\t\t]\n\t}\n}");

  m::TrafficStatisticsJson only_ports;
  only_ports.ListenPorts = {80};
  EXPECT_EQ(m::ToJson(only_ports), "{\n\t\"ListenPorts\": [\n\t\t80\n\t]\n}");
}

}  // namespace
