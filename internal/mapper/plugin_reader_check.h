/*
 * Checks parsed JSON documents key by key and reports mismatches as gtest failures instead of a
 * return value. One function per kind of document walks it from the outer object inwards and
 * leaves single keys to a shared helper, which tests presence first and JSON type second. Keys
 * that the walk does not ask for are ignored, except in the traffic document, where every
 * top-level key besides ListenPorts must hold an object.
 */
#pragma once
// Test helper: what the edge plug-in requires of each JSON file when it loads
// it (every key present with its JSON type, three sensitivity limits, dotted
// IPv4 keys, domain names of two labels or more, at least one host name).
// A file that passes here is one the plug-in does not refuse.

#include <gtest/gtest.h>

#include <re2/re2.h>

#include <nlohmann/json.hpp>
#include <string>

namespace plugin_check {

using nlohmann::json;

// A missing key is fatal, a wrong type is not: obj.at throws when the key is absent, so the ASSERT
// lines must come before it. A fatal failure ends only this helper, not its caller, and the ASSERT
// macros need a function that returns void.
inline void Has(const json& obj, const std::string& key, json::value_t type, const std::string& where) {
  ASSERT_TRUE(obj.is_object()) << where;
  ASSERT_TRUE(obj.contains(key)) << where << " lacks " << key;
  const json& v = obj.at(key);
  // number_integer stands here for any number: the parser stores 5, -5 and 5.0 under three
  // different types (unsigned, signed, float), and a strict comparison would turn down two of
  // them.
  if (type == json::value_t::number_integer) {
    EXPECT_TRUE(v.is_number()) << where << "." << key << " is " << v.type_name();
  } else {
    // null has a type of its own, so a key that is present with null fails here.
    EXPECT_EQ(v.type(), type) << where << "." << key << " is " << v.type_name();
  }
}

constexpr auto kNum = json::value_t::number_integer;
constexpr auto kBool = json::value_t::boolean;
constexpr auto kStr = json::value_t::string;
constexpr auto kArr = json::value_t::array;
constexpr auto kObj = json::value_t::object;

inline void Strings(const json& arr, const std::string& where) {
  ASSERT_TRUE(arr.is_array()) << where;
  for (const auto& e : arr) EXPECT_TRUE(e.is_string()) << where;
}

inline void CustomRule(const json& r, const std::string& where) {
  Has(r, "enable", kBool, where);
  Has(r, "rule_id", kStr, where);
  Has(r, "expression", kStr, where);
  Has(r, "action", kNum, where);
}

inline void NodeFile(const json& doc) {
  Has(doc, "enable_bandwidth_limit_node", kBool, "node");
  Has(doc, "enable_guard_node", kBool, "node");
  Has(doc, "enable_firewall_node", kBool, "node");
  Has(doc, "WafNodeRules", kArr, "node");
  for (const auto& r : doc["WafNodeRules"]) CustomRule(r, "WafNodeRules");
}

inline void HostFile(const json& doc) {
  Has(doc, "origin_connect_timeout", kNum, "host");
  Has(doc, "in_arrears", kBool, "host");
  Has(doc, "bandwidth_limiting", kNum, "host");
  Has(doc, "Cache", kObj, "host");
  for (const char* k : {"ttl", "browser_ttl", "level", "max_size"}) Has(doc["Cache"], k, kNum, "Cache");
  for (const char* k : {"always_online", "development_mode"}) Has(doc["Cache"], k, kBool, "Cache");
  const json& speed = doc["SpeedOptimization"];
  Has(speed, "prefetch", kBool, "SpeedOptimization");
  Has(speed, "AutoMinify", kStr, "SpeedOptimization");
  Has(speed, "Compression", kObj, "SpeedOptimization");
  Has(speed["Compression"], "enable", kBool, "Compression");
  Has(speed["Compression"], "encoding_type", kStr, "Compression");
  for (const char* k : {"level", "min", "max"}) Has(speed["Compression"], k, kNum, "Compression");
  Strings(speed["Compression"]["content_types"], "content_types");
  const json& net = doc["Network"];
  Has(net, "enable_redirect", kBool, "Network");
  Has(net, "enable_ipcountry", kBool, "Network");
  Has(net, "TrueClientIpHeader", kObj, "Network");
  Has(net["TrueClientIpHeader"], "enable", kBool, "TrueClientIpHeader");
  Has(net["TrueClientIpHeader"], "value", kStr, "TrueClientIpHeader");
  Has(doc["Websocket"], "enable", kBool, "Websocket");
  Has(doc["Websocket"], "ttl", kNum, "Websocket");

  const json& rules = doc["Rules"];
  for (const char* k : {"page_rules_count", "url_rewrite_rules_count", "request_headers_count",
                        "response_headers_count"}) {
    Has(rules, k, kNum, "Rules");
  }
  for (const char* k : {"add_visitor_location", "remove_visitor_ip", "remove_x_powered_by", "add_security_headers"}) {
    Has(rules, k, kBool, "Rules");
  }
  for (const char* k : {"PageRules", "UrlRewriteRules", "RequestHeaderRules", "ResponseHeaderRules"}) {
    Has(rules, k, kArr, "Rules");
  }
  for (const auto& p : rules["PageRules"]) {
    Has(p, "enable", kBool, "PageRule");
    Has(p, "url_pattern", kStr, "PageRule");
    ASSERT_TRUE(p.contains("settings"));
    const json& settings = p["settings"];
    // Null counts as a page rule without settings, and the loop moves on to the next rule. Any
    // other value that is not an array ends the whole host check, so the sections after it are not
    // examined.
    ASSERT_TRUE(settings.is_null() || settings.is_array()) << settings.type_name();
    if (settings.is_null()) continue;
    for (const auto& s : settings) {
      Has(s, "type", kStr, "setting");
      const std::string type = s["type"];
      // The further keys a setting needs depend on its type: forwarding_url needs redirect_type
      // and redirect_url, for example, while a type that matches none of these comparisons needs
      // nothing more.
      if (type == "auto_minify") Has(s, "suffix", kStr, type);
      if (type == "browser_ttl") Has(s, "ttl", kNum, type);
      if (type == "cache_level" || type == "security_level") Has(s, "level", kNum, type);
      if (type == "forwarding_url") {
        Has(s, "redirect_type", kNum, type);
        Has(s, "redirect_url", kStr, type);
      }
      for (const char* sw : {"always_https", "auto_https_rewrites", "disable_perf", "disable_security",
                             "ip_country_header", "true_client_ip_header", "origin_cache_control",
                             "server_side_excludes"}) {
        if (type == sw) Has(s, "enable", kBool, type);
      }
    }
  }
  for (const auto& r : rules["UrlRewriteRules"]) {
    Has(r, "enable", kBool, "UrlRewriteRule");
    for (const char* k : {"expression", "path_action", "path", "query_action", "query"}) {
      Has(r, k, kStr, "UrlRewriteRule");
    }
  }
  // Both header lists have the same shape and differ only in the name of the array inside each
  // rule, so one loop takes the names in pairs.
  for (const auto& [list, key] : {std::pair{"RequestHeaderRules", "request_headers"},
                                  std::pair{"ResponseHeaderRules", "response_headers"}}) {
    for (const auto& r : rules[list]) {
      Has(r, "enable", kBool, list);
      Has(r, "expression", kStr, list);
      Has(r, key, kArr, list);
      for (const auto& h : r[key]) {
        for (const char* k : {"header", "value", "action"}) Has(h, k, kStr, key);
      }
    }
  }
  Has(doc["CustomPages"], "enable_origin_error_pages", kBool, "CustomPages");
  Has(doc["CustomPages"], "pages", kArr, "CustomPages");
  for (const auto& p : doc["CustomPages"]["pages"]) {
    Has(p, "type", kStr, "page");
    Has(p, "page", kStr, "page");
  }
}

inline void SecurityFile(const json& doc) {
  Has(doc, "security_level", kNum, "sec");
  Has(doc, "challenge_ttl", kNum, "sec");
  const json& acl = doc["RefererACL"];
  Has(acl, "enable", kBool, "RefererACL");
  Has(acl, "allow_empty", kBool, "RefererACL");
  Has(acl, "AllowList", kArr, "RefererACL");
  Has(acl, "BlockList", kArr, "RefererACL");
  Strings(acl["AllowList"], "AllowList");
  Strings(acl["BlockList"], "BlockList");
  ASSERT_TRUE(doc.contains("DDos"));
  // DDos must be present but may be null; items() on null yields nothing, so the loop below is
  // then skipped.
  ASSERT_TRUE(doc["DDos"].is_object() || doc["DDos"].is_null());
  for (const auto& [name, list] : doc["DDos"].items()) {
    ASSERT_TRUE(list.is_array()) << "DDos." << name;
    for (const auto& r : list) {
      Has(r, "enable", kBool, "L7");
      Has(r, "rule_id", kStr, "L7");
      Has(r, "action", kNum, "L7");
      Has(r, "sensitivity", kNum, "L7");
      Has(r, "sensitivity_limit", kArr, "L7");
      // Three is a minimum: longer arrays pass too, and each element still has to be a number.
      EXPECT_GE(r["sensitivity_limit"].size(), 3u);
      for (const auto& n : r["sensitivity_limit"]) EXPECT_TRUE(n.is_number());
    }
  }
  Has(doc, "ManagedRules", kArr, "sec");
  for (const auto& r : doc["ManagedRules"]) {
    Has(r, "enable", kBool, "ManagedRule");
    Has(r, "rule_id", kStr, "ManagedRule");
    Has(r, "action", kNum, "ManagedRule");
  }
  Has(doc, "CustomRules", kArr, "sec");
  for (const auto& r : doc["CustomRules"]) CustomRule(r, "CustomRules");
}

inline void TrafficStatisticsFile(const json& doc) {
  static const RE2 kIp(R"(((25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\.){3}(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?))");
  // A label has 1 to 63 characters, may contain * and does not start with a hyphen. The repeated
  // group asks for at least one more label: a.example and *.example pass, localhost does not. A
  // final dot is optional.
  static const RE2 kDomain(R"([a-zA-Z0-9*][-a-zA-Z0-9*]{0,62}(\.[a-zA-Z0-9*][-a-zA-Z0-9*]{0,62})+\.?)");
  ASSERT_TRUE(doc.is_object());
  Has(doc, "ListenPorts", kArr, "traffic");
  EXPECT_FALSE(doc["ListenPorts"].empty());
  for (const auto& p : doc["ListenPorts"]) {
    ASSERT_TRUE(p.is_number());
    // The value is narrowed to 16 bits before the comparison, so 65536 becomes 0 and fails like 0
    // itself.
    EXPECT_NE(p.get<uint16_t>(), 0);
  }
  // Counted over all nics and addresses together: an address with an empty list is accepted as
  // long as another one has a name.
  size_t domains = 0;
  for (const auto& [nic, addresses] : doc.items()) {
    // ListenPorts sits at the same level as the nic keys but holds an array, so it would fail the
    // object check below.
    if (nic == "ListenPorts") continue;
    ASSERT_TRUE(addresses.is_object()) << nic;
    for (const auto& [ip, names] : addresses.items()) {
      EXPECT_TRUE(RE2::FullMatch(ip, kIp)) << ip;
      Strings(names, ip);
      for (const auto& n : names) {
        EXPECT_TRUE(RE2::FullMatch(n.get<std::string>(), kDomain)) << n;
        ++domains;
      }
    }
  }
  EXPECT_GT(domains, 0u);
}

}  // namespace plugin_check
