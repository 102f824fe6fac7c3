/*
 * Tests the JSON builders in two ways: comparing exact bytes with golden files, and passing the
 * parsed text to the plugin_check readers, which stand for what the plug-in accepts. Helper
 * functions build well-filled records for the golden comparisons, while smaller cases state the
 * expected JSON in place. Traffic statistics are also run through a table of inputs and checked
 * against a regular expression for host names. A last test fills the site and security records by
 * protobuf reflection, so their fields don't have to be listed by hand.
 */
#include "internal/mapper/plugin_files.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>

#include "internal/global/errors.h"
#include "internal/mapper/plugin_reader_check.h"

namespace {

namespace model = corvane::atscfggen::model::v1;
using Site = model::ExtraSiteConfig;
using Sec = model::ExtraSecurityConfig;
using Node = model::NodeConfig;

// Reads a golden file whole, from the folder that the build passes in as MAPPER_TESTDATA. Binary
// mode keeps line ends as stored, which matters because callers compare bytes.
std::string Golden(const std::string& name) {
  std::ifstream in(std::string(MAPPER_TESTDATA) + "/" + name, std::ios::binary);
  // Doesn't stop the test: an unreadable file is reported by name, and the empty string returned
  // then fails the caller's comparison too.
  EXPECT_TRUE(in.good()) << name;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The edge plug-in refuses a null anywhere but in a page rule's "settings".
void ExpectNoNullOutsideSettings(const nlohmann::json& v, const std::string& key = "") {
  // Walks the document down to its leaves, with key holding the name of the nearest enclosing
  // member.
  if (v.is_null()) {
    EXPECT_EQ(key, "settings") << "null under " << key;
  } else if (v.is_object()) {
    for (const auto& [k, e] : v.items()) ExpectNoNullOutsideSettings(e, k);
  } else if (v.is_array()) {
    // List elements have no name of their own and inherit the list's, so a failure inside
    // "AllowList" is reported under that name. It also means that a null element within "settings"
    // is accepted.
    for (const auto& e : v) ExpectNoNullOutsideSettings(e, key);
  }
}

// Fills most of a site record for the golden comparison. Development mode, the country flag and
// the response header rules are among the parts left unset, so the golden file also covers how
// defaults are printed beside filled members.
Site FullSite() {
  Site s;
  s.set_origin_host("parent_a.example");
  s.set_origin_connect_timeout(30);
  s.set_bandwidth_limiting(100);
  s.set_in_arrears(true);
  auto* cache = s.mutable_cache();
  cache->set_ttl(3600);
  cache->set_browser_ttl(300);
  cache->set_level(3);
  cache->set_max_size(1024);
  cache->set_always_online(true);
  auto* speed = s.mutable_speedoptimization();
  speed->set_prefetch(true);
  speed->set_autominify("css:html");
  auto* gz = speed->mutable_compression();
  gz->set_enable(true);
  gz->set_encoding_type("gzip");
  gz->set_level(6);
  gz->set_min(1);
  gz->set_max(4096);
  gz->add_content_types("text/html");
  gz->add_content_types("text/css");
  auto* net = s.mutable_network();
  net->set_enable_redirect(true);
  net->mutable_trueclientipheader()->set_enable(true);
  net->mutable_trueclientipheader()->set_value("$standard_x_forwarded_for");
  s.mutable_websocket()->set_enable(true);
  s.mutable_websocket()->set_ttl(60);

  auto* rules = s.mutable_rules();
  // Matches the two page rules added below by hand; the converter copies this number and doesn't
  // count the list.
  rules->set_page_rules_count(2);
  rules->set_url_rewrite_rules_count(1);
  rules->set_request_headers_count(1);
  rules->set_add_visitor_location(true);
  rules->set_remove_x_powered_by(true);
  auto* page = rules->add_pagerules();
  page->set_enable(true);
  page->set_url_pattern("*a.example/static/*");
  auto* fwd = page->add_settings();
  fwd->set_type("forwarding_url");
  fwd->set_redirect_type(301);
  // Contains &, < and >, so the golden file fixes how the host layout prints characters that some
  // JSON writers escape.
  fwd->set_redirect_url("https://a.example/new?a=1&b=<2>");
  fwd->set_enable(true);  // not a key of this type
  auto* https = page->add_settings();
  https->set_type("always_https");
  https->set_enable(true);
  auto* ttl = page->add_settings();
  ttl->set_type("browser_ttl");
  // 1 << 33 is 8589934592, more than 32 bits can hold, so a narrowing anywhere on the way to the
  // file would change the text.
  ttl->set_ttl(int64_t{1} << 33);
  page->add_settings()->set_type("zzz");
  // Neither enabled nor given settings, so this rule shows that disabled rules are still written
  // and covers the null "settings" form.
  auto* off = rules->add_pagerules();
  off->set_url_pattern("*a.example/x");
  auto* rewrite = rules->add_urlrewriterules();
  rewrite->set_enable(true);
  rewrite->set_expression("http.request.uri.path eq \"/old\"");
  rewrite->set_path("/new");
  rewrite->set_path_action("static");
  auto* req = rules->add_requestheaderrules();
  req->set_enable(true);
  req->set_expression("true");
  auto* h1 = req->add_request_headers();
  h1->set_header("X-A");
  h1->set_value("<b>&c");
  h1->set_action("static");
  auto* h2 = req->add_request_headers();
  // Has no value set, so the file must show how a header that is just removed is printed.
  h2->set_header("X-Del");
  h2->set_action("remove");

  auto* pages = s.mutable_custompages();
  // The order matters: pages are filled in by index after the loop.
  for (const char* type : {"ip_country_block", "waf_block", "500_class_errors", "1000_class_errors",
                           "always_online_error", "captcha_challenge", "managed_challenge", "rate_limiting_error",
                           "proxy_in_arrears"}) {
    auto* p = pages->add_pages();
    p->set_type(type);
  }
  // Index 1 is "waf_block", the second type in the list. The line break at the end must be escaped
  // inside a JSON string.
  pages->mutable_pages(1)->set_page("<html>blocked</html>\n");
  // Index 8 is the last type, "proxy_in_arrears". Its text is not ASCII, so the golden file also
  // fixes how such characters are written.
  pages->mutable_pages(8)->set_page("欠费");
  // Creates the nested security record, which the conversion to the host file doesn't read; the
  // output must be the same with it present.
  s.mutable_security();
  return s;
}

// The byte comparison covers key order, spacing and the final newline, which are lost once the
// text is parsed. The parsed form then goes to the null check and the reader.
TEST(HostJsonFile, MatchesGolden) {
  std::string bytes = mapper::HostJsonFile(FullSite());
  EXPECT_EQ(bytes, Golden("host.json"));
  ExpectNoNullOutsideSettings(nlohmann::json::parse(bytes));
  plugin_check::HostFile(nlohmann::json::parse(bytes));
}

TEST(HostJsonFile, RecordWithoutNestedRecordsStillHasEveryObjectAndList) {
  Site bare;
  // Has to equal the timeout in localhost.json, because the whole text is compared with that file
  // below.
  bare.set_origin_connect_timeout(30);
  std::string bytes = mapper::HostJsonFile(bare);
  // Same content as the default record, but with the host file's layout.
  std::string want = Golden("localhost.json") + "\n";
  // Holds while the two layouts differ for this content by the final newline alone.
  EXPECT_EQ(bytes, want);
  auto doc = nlohmann::json::parse(bytes);
  ExpectNoNullOutsideSettings(doc);
  plugin_check::HostFile(doc);
  EXPECT_TRUE(doc["SpeedOptimization"]["Compression"]["content_types"].is_array());
  EXPECT_TRUE(doc["Network"]["TrueClientIpHeader"].is_object());
  EXPECT_TRUE(doc["Rules"]["PageRules"].is_array());
  EXPECT_TRUE(doc["CustomPages"]["pages"].is_array());
}

// Each parent record is present but its child is not, so the outer presence test in the converter
// passes and the inner one fails. The children must still come out as objects with zero values.
TEST(HostJsonFile, SpeedAndNetworkWithoutTheirSubRecords) {
  Site s;
  s.mutable_speedoptimization()->set_prefetch(true);
  s.mutable_network()->set_enable_redirect(true);
  s.mutable_rules()->add_pagerules()->set_enable(true);
  s.mutable_custompages()->set_enable_origin_error_pages(true);
  auto doc = nlohmann::json::parse(mapper::HostJsonFile(s));
  ExpectNoNullOutsideSettings(doc);
  plugin_check::HostFile(doc);
  EXPECT_EQ(doc["SpeedOptimization"]["Compression"],
            nlohmann::json::parse(
                R"({"enable":false,"encoding_type":"","level":0,"min":0,"max":0,"content_types":[]})"));
  EXPECT_EQ(doc["Network"]["TrueClientIpHeader"], nlohmann::json::parse(R"({"enable":false,"value":""})"));
  // The rule was added without settings; this is the null that ExpectNoNullOutsideSettings lets
  // through.
  EXPECT_TRUE(doc["Rules"]["PageRules"][0]["settings"].is_null());
  EXPECT_EQ(doc["CustomPages"]["pages"], nlohmann::json::array());
}

// Pairs a rule that stores its limits with one that stores none, and sets use_dft_ flags that the
// converter drops, so the golden file covers both the completion of limits and the missing keys.
TEST(HostSecurityJsonFile, MatchesGolden) {
  Sec s;
  s.set_security_level(2);
  s.set_challenge_ttl(1800);
  auto* acl = s.mutable_refereracl();
  acl->set_enable(true);
  acl->add_allowlist("*.a.example");
  acl->add_allowlist("b.example");
  auto* d1 = s.mutable_ddos()->add_l7();
  d1->set_enable(true);
  d1->set_rule_id("d41d8cd98f00b204e9800998ecf8427e");
  d1->set_action(7);
  d1->set_use_dft_action(true);
  d1->set_sensitivity(1);
  d1->set_use_dft_sensitivity(true);
  // Stores the standard limits in full, so nothing is added for this rule. The second rule gets
  // the same three from the converter, and both lists must come out alike.
  for (int32_t v : model::kSensitivityLimits) d1->add_sensitivity_limit(v);
  auto* d2 = s.mutable_ddos()->add_l7();
  d2->set_rule_id("r2");
  d2->set_action(1);
  d2->set_sensitivity(2);  // no limits stored: the file still carries three
  auto* m = s.add_managedrules();
  m->set_enable(true);
  m->set_use_dft_enable(true);
  m->set_rule_id("m1");
  m->set_action(4);
  m->set_use_dft_action(true);
  auto* c = s.add_customrules();
  c->set_enable(true);
  c->set_rule_id("c1");
  c->set_expression("ip.src in {1.2.3.4} && http.host eq \"a.example\"");
  c->set_action(1);

  std::string bytes = mapper::HostSecurityJsonFile(s);
  EXPECT_EQ(bytes, Golden("host_sec.json"));
  ExpectNoNullOutsideSettings(nlohmann::json::parse(bytes));
  plugin_check::SecurityFile(nlohmann::json::parse(bytes));
}

// Neither the referer nor the DDoS record is present here, yet both must appear as objects.
// Comparing parsed documents leaves layout and key order out of this test.
TEST(HostSecurityJsonFile, EmptyRecordWritesEmptyLists) {
  auto doc = nlohmann::json::parse(mapper::HostSecurityJsonFile(Sec()));
  ExpectNoNullOutsideSettings(doc);
  plugin_check::SecurityFile(doc);
  EXPECT_EQ(doc, nlohmann::json::parse(R"({"security_level":0,"challenge_ttl":0,
      "RefererACL":{"enable":false,"AllowList":[],"BlockList":[],"allow_empty":false},
      "DDos":{"L7":[]},"ManagedRules":[],"CustomRules":[]})"));
}

// The referer record is present but switched off: allow_empty must still be copied, as the
// converter doesn't look at enable before taking the other members.
TEST(HostSecurityJsonFile, RefererControlOff) {
  Sec s;
  s.set_security_level(1);
  s.mutable_refereracl()->set_allow_empty(true);
  auto doc = nlohmann::json::parse(mapper::HostSecurityJsonFile(s));
  EXPECT_EQ(doc["RefererACL"], nlohmann::json::parse(
                                   R"({"enable":false,"AllowList":[],"BlockList":[],"allow_empty":true})"));
}

TEST(DefaultSiteJsonFile, MatchesGoldenAndEndsWithTheBrace) {
  std::string bytes = mapper::DefaultSiteJsonFile();
  EXPECT_EQ(bytes, Golden("localhost.json"));
  // Tells the two layouts apart: a host file would end with a newline here.
  EXPECT_EQ(bytes.back(), '}');
  plugin_check::HostFile(nlohmann::json::parse(bytes));
}

// Adds property 5 before property 1, so the output is in the right order only if the rules are
// sorted. The second rule is disabled and has no name, but its expression and operation keep it
// from counting as a placeholder.
Node NodeWithRules() {
  Node node;
  node.set_enable_guard_node(true);
  auto* five = node.add_waf_rules();
  five->set_id("w5");
  five->set_name("five");
  five->set_expression("http.host eq \"<x>\"");
  five->set_operation(Node::WAFRule::FirewallMatchOperationAllow);
  five->set_property(5);
  five->set_is_enabled(true);
  auto* one = node.add_waf_rules();
  one->set_id("w1");
  one->set_expression("true");
  one->set_operation(Node::WAFRule::FirewallMatchOperationChallenge);
  one->set_property(1);
  return node;
}

TEST(NodeJsonFile, MatchesGolden) {
  Node node = NodeWithRules();
  auto bytes = mapper::NodeJsonFile(&node);
  ASSERT_TRUE(bytes.ok()) << bytes.error().ToString();
  EXPECT_EQ(*bytes, Golden("node.json"));
  plugin_check::NodeFile(nlohmann::json::parse(*bytes));
}

// Three inputs must give the same bytes: no node, a node without rules, and a node with a lone
// placeholder rule. The firewall flag stays true in each of them.
TEST(NodeJsonFile, NoRules) {
  const std::string empty =
      "{\n\t\"enable_guard_node\": false,\n\t\"enable_bandwidth_limit_node\": false,\n"
      "\t\"enable_firewall_node\": true,\n\t\"WafNodeRules\": []\n}\n";
  auto absent = mapper::NodeJsonFile(nullptr);
  ASSERT_TRUE(absent.ok());
  EXPECT_EQ(*absent, empty);

  Node node;
  auto none = mapper::NodeJsonFile(&node);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, empty);

  // Reuses the node from the step above, so this is its sole rule, as the placeholder check
  // requires.
  node.add_waf_rules()->set_id("only-an-id");
  auto placeholder = mapper::NodeJsonFile(&node);
  ASSERT_TRUE(placeholder.ok());
  EXPECT_EQ(*placeholder, empty);
}

// Each case sets nothing but the operation. That is enough to make it a real rule, because these
// operations are non-zero and a placeholder has operation 0.
TEST(NodeJsonFile, ActionCodesOfEveryOperation) {
  using W = Node::WAFRule;
  // Allow has code 0, so a zero code is a valid result and must not be mistaken for a missing one.
  const std::pair<W::FirewallMatchOperation, int> cases[] = {
      {W::FirewallMatchOperationAllow, 0},     {W::FirewallMatchOperationBlock, 1},
      {W::FirewallMatchOperationBypass, 3},    {W::FirewallMatchOperationChallenge, 4},
      {W::FirewallMatchOperationJS, 5},        {W::FirewallMatchOperationCaptcha, 6},
  };
  for (auto [op, code] : cases) {
    Node node;
    auto* rule = node.add_waf_rules();
    rule->set_operation(op);
    auto record = mapper::NodeFirewallJsonFrom(&node);
    ASSERT_TRUE(record.ok());
    // Stops the test before the index below could read past an empty list.
    ASSERT_EQ(record->WafNodeRules.size(), 1u);
    EXPECT_EQ(record->WafNodeRules[0].Action, code) << op;
  }
}

// Two valid rules and one without a code: the whole file must be refused rather than written
// without that rule.
TEST(NodeJsonFile, OperationWithoutCodeIsRefused) {
  Node node = NodeWithRules();
  // Its property is 0, so it sorts in front of the other two and is met first. With three rules in
  // the node the placeholder check doesn't apply.
  node.add_waf_rules()->set_expression("x");  // operation 0
  auto bytes = mapper::NodeJsonFile(&node);
  ASSERT_FALSE(bytes.ok());
  EXPECT_EQ(bytes.error().reason(), global::ConfigNodeIllegal().reason());
  EXPECT_EQ(bytes.error().Meta("describe"), "不合法的防火墙操作");
  // 0 is declared in the enum, so its name is reported.
  EXPECT_EQ(bytes.error().Meta("op"), "_FirewallMatchOperation");

  Node unknown;
  // No enum entry has this number, so the name lookup finds nothing and the metadata carries the
  // digits.
  unknown.add_waf_rules()->set_operation(static_cast<Node::WAFRule::FirewallMatchOperation>(42));
  auto err = mapper::NodeJsonFile(&unknown);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error().Meta("op"), "42");
}

// Ports, hosts and addresses are given out of order, one host is repeated and one has the "@."
// prefix; the golden file shows them sorted and cleaned up.
TEST(TrafficStatistics, MatchesGolden) {
  model::TrafficStatistic stat;
  for (int p : {443, 80, 8080}) stat.add_ports(p);
  for (const char* d : {"b.example", "@.a.example", "b.example"}) stat.add_domains(d);
  for (const char* ip : {"10.0.0.2", "10.0.0.1", "192.168.9.9"}) stat.add_ips(ip);
  std::vector<mapper::NetInterface> nics = {
      {"eth0", {"10.0.0.1", "fe80::1"}},
      {"lo", {"127.0.0.1", "::1"}},
      {"Bond0", {"10.0.0.2"}},
  };
  auto stats = mapper::BuildTrafficStatistics(stat, nics);
  EXPECT_FALSE(stats.no_matched_address);
  EXPECT_FALSE(stats.no_host_names);
  EXPECT_TRUE(stats.dropped.empty());
  auto bytes = mapper::TrafficStatisticsJsonFile(stats);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(*bytes, Golden("traffic_statistics.json"));
  plugin_check::TrafficStatisticsFile(nlohmann::json::parse(*bytes));
}

// Each row gives the inputs, the expected record and whether a file may be written. The record is
// checked even where no file results, so a row can show what was built before the refusal.
TEST(TrafficStatistics, PortsHostsAndAddresses) {
  struct Case {
    const char* name;
    std::vector<int32_t> ports;
    std::vector<std::string> domains;
    std::vector<std::string> ips;
    std::vector<mapper::NetInterface> nics;
    std::string want;  // compact form of the record
    bool writable;
  };
  const std::vector<mapper::NetInterface> eth0 = {{"eth0", {"10.0.0.1"}}};
  // In the mapped IPv4 row both listen addresses match eth0, but neither is dotted text, so no
  // interface key appears and the file is withheld. In the row with 65536, 0 and 443, the first
  // two become 0 as 16-bit values and just 443 is left.
  const Case cases[] = {
      {"no ports give 80", {}, {"a.example"}, {"10.0.0.1"}, eth0,
       R"({"ListenPorts":[80],"eth0":{"10.0.0.1":["a.example"]}})", true},
      {"port 0 and 65536 are left out", {65536, 0, 443}, {"a.example"}, {"10.0.0.1"}, eth0,
       R"({"ListenPorts":[443],"eth0":{"10.0.0.1":["a.example"]}})", true},
      {"ports modulo 65536", {65617}, {"a.example"}, {"10.0.0.1"}, eth0,
       R"({"ListenPorts":[81],"eth0":{"10.0.0.1":["a.example"]}})", true},
      {"apex and plain name once", {80}, {"@.a.example", "a.example", "@.z.example", "b.example"}, {"10.0.0.1"},
       eth0, R"({"ListenPorts":[80],"eth0":{"10.0.0.1":["a.example","b.example","z.example"]}})", true},
      {"names the plug-in refuses", {80}, {"localhost", "", "a_b.example", "-a.example", "*.a.example", "ok.example."},
       {"10.0.0.1"}, eth0, R"({"ListenPorts":[80],"eth0":{"10.0.0.1":["*.a.example","ok.example."]}})", true},
      {"no matching address", {80}, {"a.example"}, {"10.9.9.9"}, eth0, R"({"ListenPorts":[80]})", false},
      {"no host names", {80}, {}, {"10.0.0.1"}, eth0, R"({"ListenPorts":[80],"eth0":{"10.0.0.1":[]}})", false},
      {"mapped IPv4 matches, but only dotted text is written", {80}, {"a.example"},
       {"::ffff:10.0.0.1", "2001:db8::1"}, {{"eth0", {"10.0.0.1", "2001:db8::1"}}}, R"({"ListenPorts":[80]})",
       false},
      {"an address on two interfaces", {80}, {"a.example"}, {"10.0.0.1"},
       {{"lo", {"10.0.0.1"}}, {"eth0", {"10.0.0.1"}}},
       R"({"ListenPorts":[80],"eth0":{"10.0.0.1":["a.example"]},"lo":{"10.0.0.1":["a.example"]}})", true},
      {"texts that are no address never match", {80}, {"a.example"}, {"eth0", "", "10.0.0.1"}, eth0,
       R"({"ListenPorts":[80],"eth0":{"10.0.0.1":["a.example"]}})", true},
  };
  for (const auto& c : cases) {
    model::TrafficStatistic stat;
    for (int32_t p : c.ports) stat.add_ports(p);
    for (const auto& d : c.domains) stat.add_domains(d);
    for (const auto& ip : c.ips) stat.add_ips(ip);
    auto stats = mapper::BuildTrafficStatistics(stat, c.nics);
    // Prints the record directly, past the check in TrafficStatisticsJsonFile, so rows that are
    // not writable can be compared too.
    std::string compact = model::ToJson(stats.record);
    EXPECT_EQ(nlohmann::json::parse(compact), nlohmann::json::parse(c.want)) << c.name;
    auto file = mapper::TrafficStatisticsJsonFile(stats);
    EXPECT_EQ(file.has_value(), c.writable) << c.name;
    // The reader sees just the files that would be written; a withheld one has no bytes to check.
    if (file) plugin_check::TrafficStatisticsFile(nlohmann::json::parse(*file));
  }
}

// Compares the hand-written label scan with a regular expression of the same rule, so a mistake in
// one of them shows up as a disagreement on some name.
TEST(TrafficStatistics, HostNamesKeptExactlyWhenThePluginAcceptsThem) {
  // A first character other than "-" and up to 62 more give the limit of 63 per label; the + asks
  // for at least a second label, and the end allows one dot.
  static const RE2 kDomain(R"([a-zA-Z0-9*][-a-zA-Z0-9*]{0,62}(\.[a-zA-Z0-9*][-a-zA-Z0-9*]{0,62})+\.?)");
  // Used on both sides of the limit: l63 + ".b" has a first label of 63 characters and passes,
  // while l63 + "a.b" has 64 and fails. The same is tried for the last label.
  const std::string l63(63, 'a');
  const std::string names[] = {"a.b", "a.b.", "a..b", ".a.b", "a.b..", "-a.b", "a-.b", "a.-b", "*.b", "a.*",
                               "*", "a", "a.", "A9.Z0", "a_b.c", "a b.c", "xn--fiq228c.example", "\xe4\xb8\xad.cn",
                               l63 + ".b", l63 + "a.b", "b." + l63, "b." + l63 + "a", "a.b/c", "a.b:80"};
  for (const std::string& name : names) {
    model::TrafficStatistic stat;
    stat.add_domains(name);
    stat.add_ips("10.0.0.1");
    auto stats = mapper::BuildTrafficStatistics(stat, {{"eth0", {"10.0.0.1"}}});
    // There is one host name and its address matches, so a file exists exactly when that name was
    // kept.
    bool kept = mapper::TrafficStatisticsJsonFile(stats).has_value();
    EXPECT_EQ(kept, RE2::FullMatch(name, kDomain)) << name;
  }
}

TEST(TrafficStatistics, Warnings) {
  model::TrafficStatistic stat;
  stat.add_ips("10.0.0.1");
  // The interface carries another address and the record has no domains, so both warning flags
  // must be set at once.
  auto stats = mapper::BuildTrafficStatistics(stat, {{"eth0", {"10.0.0.2"}}});
  EXPECT_TRUE(stats.no_matched_address);
  EXPECT_TRUE(stats.no_host_names);
  EXPECT_FALSE(mapper::TrafficStatisticsJsonFile(stats).has_value());

  // Adds to the same record, which keeps its address. The new name has one label and the new port
  // is 0, so both are dropped.
  stat.add_domains("localhost");
  stat.add_ports(0);
  stats = mapper::BuildTrafficStatistics(stat, {{"eth0", {"10.0.0.1"}}});
  EXPECT_FALSE(stats.no_matched_address);
  // A name was given, although none survived the check; the flag reports missing input, not an
  // empty result.
  EXPECT_FALSE(stats.no_host_names);
  // The order is fixed: ports are checked before host names, and dropped addresses would come
  // last.
  EXPECT_EQ(stats.dropped, (std::vector<std::string>{"port 0", "host localhost"}));
  // The address now matches, but its host list is empty, and that is not enough for a file.
  EXPECT_FALSE(mapper::TrafficStatisticsJsonFile(stats).has_value());
}

// Every field of the record set (lists with two entries, nested records
// filled), so each member the converters copy shows up in the file.
void Populate(google::protobuf::Message* msg, int seed) {
  using google::protobuf::FieldDescriptor;
  const auto* d = msg->GetDescriptor();
  const auto* r = msg->GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    // Repeated fields get two entries, so a converter that copied just the first would be noticed;
    // singular fields get one.
    for (int k = 0; k < (f->is_repeated() ? 2 : 1); ++k) {
      // Gives neighbouring fields different numbers: with seed 1, field 3 gets 13, and a second
      // entry gets 14. Nested messages use a higher seed.
      int v = seed * 10 + f->number() + k;
      switch (f->cpp_type()) {
        case FieldDescriptor::CPPTYPE_INT32:
          f->is_repeated() ? r->AddInt32(msg, f, v) : r->SetInt32(msg, f, v);
          break;
        case FieldDescriptor::CPPTYPE_INT64:
          f->is_repeated() ? r->AddInt64(msg, f, v) : r->SetInt64(msg, f, v);
          break;
        case FieldDescriptor::CPPTYPE_BOOL:
          f->is_repeated() ? r->AddBool(msg, f, true) : r->SetBool(msg, f, true);
          break;
        case FieldDescriptor::CPPTYPE_STRING: {
          // A setting's "type" decides which keys are written for it, so it needs real type names.
          // Other strings carry their field's name, as in "value<&>", so a value copied to the
          // wrong member can be recognized.
          std::string text = f->name() == "type" ? (k == 0 ? "forwarding_url" : "browser_ttl") : f->name() + "<&>";
          f->is_repeated() ? r->AddString(msg, f, text) : r->SetString(msg, f, text);
          break;
        }
        case FieldDescriptor::CPPTYPE_MESSAGE:
          // The nested message is owned by msg. The recursion ends because the records don't
          // contain themselves; a self-containing message type would make it run without end.
          Populate(f->is_repeated() ? r->AddMessage(msg, f) : r->MutableMessage(msg, f), seed + 1);
          break;
        default:
          // A new field of another kind, such as double, fails here by name instead of being left
          // unfilled. FAIL returns from the function at once, which is why Populate has to return
          // void.
          FAIL() << f->full_name();
      }
    }
  }
}

TEST(PluginFiles, EveryFieldOfTheRecordsGivesReadableFiles) {
  Site site;
  Populate(&site, 1);
  auto host = nlohmann::json::parse(mapper::HostJsonFile(site));
  plugin_check::HostFile(host);
  EXPECT_EQ(host["Rules"]["PageRules"].size(), 2u);
  // Both settings survive because their types are known names set by Populate.
  EXPECT_EQ(host["Rules"]["PageRules"][0]["settings"].size(), 2u);
  // The text shows that the string came from the field named value and that <, & and > read back
  // unchanged after parsing.
  EXPECT_EQ(host["Network"]["TrueClientIpHeader"]["value"], "value<&>");
  EXPECT_EQ(host["Rules"]["RequestHeaderRules"][1]["request_headers"].size(), 2u);

  Sec sec;
  Populate(&sec, 1);
  auto doc = nlohmann::json::parse(mapper::HostSecurityJsonFile(sec));
  plugin_check::SecurityFile(doc);
  EXPECT_EQ(doc["DDos"]["L7"][0]["sensitivity_limit"].size(), 3u) << "two stored limits completed to three";
  // These flags were set to true by Populate, so their absence shows that the converter leaves
  // them out.
  EXPECT_FALSE(doc["DDos"]["L7"][0].contains("use_dft_action"));
  EXPECT_FALSE(doc["ManagedRules"][0].contains("use_dft_enable"));
  // The second rule is looked at, so setting the status on just the first one would not pass.
  EXPECT_EQ(doc["ManagedRules"][1]["status"], true);
}

}  // namespace
