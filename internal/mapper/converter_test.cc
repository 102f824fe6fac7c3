/*
 * Checks the six conversions of the shared converter against hand-built records. Each conversion
 * is also called with nullptr, to pin down what an absent argument gives. Sources often hold
 * different values in sibling fields, so that two crossed assignments show up as a wrong value.
 * Independence of the result is tested by changing the copy and then reading the source again. The
 * tests build their own inputs and share only the stateless converter, so their order does not
 * matter.
 */
#include "internal/mapper/converter.h"

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

namespace {

namespace model = corvane::atscfggen::model::v1;
using google::protobuf::util::MessageDifferencer;
using Req = corvane::v1::SetConfigReq;

const mapper::Converter& C() { return mapper::DefaultConverter(); }

TEST(CloneConf, AbsentGivesAbsent) { EXPECT_FALSE(C().CloneConf(nullptr).has_value()); }

// Covers both sides of the reservedPort rule: absent becomes an empty list, while a list that is
// present keeps its contents.
TEST(CloneConf, DeepCopyWithAbsentListsMadeEmpty) {
  entity::Conf src;
  src.dbPath = "./data.db";
  src.confOption.unReloadableConf["records.config"] = {"a", "b"};
  src.tsMgrOption.keepalive.push_back({"x", "pgrep x", "start x"});
  src.tsMgrOption.AtsAccessLogNamedPipe = "/tmp/report.pipe";
  src.confOption.rabbitMqOption.queueName = "q";
  // Guards the premise of the test: without an absent list here, the empty list in the copy would
  // prove nothing.
  ASSERT_FALSE(src.confOption.reservedPort.has_value());

  auto copy = C().CloneConf(&src);
  ASSERT_TRUE(copy.has_value());
  ASSERT_TRUE(copy->confOption.reservedPort.has_value());
  EXPECT_TRUE(copy->confOption.reservedPort->empty());
  EXPECT_TRUE(copy->http.allowList.empty());
  // Undoes the one intended difference, absent against empty, so that a single comparison can
  // cover all the other fields that operator== looks at.
  copy->confOption.reservedPort = src.confOption.reservedPort;
  EXPECT_EQ(*copy, src);

  // Three kinds of nesting are changed in the copy: a vector inside a map, a record inside a
  // vector and a plain list. A shallow copy of one of them would show in the source below.
  copy->confOption.unReloadableConf["records.config"].push_back("c");
  copy->tsMgrOption.keepalive[0].name = "y";
  copy->http.allowList.push_back("1.2.3.4");
  EXPECT_EQ(src.confOption.unReloadableConf["records.config"].size(), 2u);
  EXPECT_EQ(src.tsMgrOption.keepalive[0].name, "x");
  EXPECT_TRUE(src.http.allowList.empty());

  src.confOption.reservedPort = std::vector<uint16_t>{8080};
  EXPECT_EQ(C().CloneConf(&src)->confOption.reservedPort, std::vector<uint16_t>{8080});
}

// Covers fields whose names differ between the two messages, such as memory_usage and
// mem_cache_proportion or disk_path and cache_path, along with those that keep their name.
TEST(NodeConfigFromApi, RenamedAndSameNamedFields) {
  EXPECT_FALSE(C().NodeConfigFromApi(nullptr).has_value());

  Req req;
  req.set_id("n1");
  req.set_memory_usage(40);
  req.set_disk_path("/data/cache");
  req.set_disk_ratio(80);
  // The two limits differ, 1048576 for disk and 1024 for memory, so taking one for the other
  // fails.
  req.set_max_single_file_cache_in_disk(1 << 20);
  req.set_max_single_file_cache_in_memory(1 << 10);
  // One public address against two private ones: crossed lists would fail on their sizes alone.
  req.add_public_ip_array("1.1.1.1");
  req.add_private_ip_array("10.0.0.1");
  req.add_private_ip_array("10.0.0.2");
  auto* m = req.add_managed_rules();
  m->set_priority(3);
  m->set_hash("mh");
  m->set_op(Req::WAFManagedStrategy::ActionCaptcha);
  m->set_dft_enable(true);
  auto* d = req.add_ddos_rules();
  d->set_priority(1);
  d->set_hash("dh");
  d->set_dft_op(Req::DDOSManagedStrategy::ActionDynamic);
  d->set_sensitivity(Req::DDOSManagedStrategy::SensitivityMiddle);
  auto* f = req.add_fixed_cache_config();
  f->add_file_type("jpg");
  f->add_file_type("png");
  f->set_cache_ttl(2);
  // The two rules differ in id, property (10, then 9) and is_enabled (true, then false), so a
  // lost, repeated or reordered element is noticed.
  for (int i = 0; i < 2; ++i) {
    auto* w = req.add_waf_rules();
    w->set_id("w" + std::to_string(i));
    w->set_name("n");
    w->set_expression("true");
    w->set_operation(Req::WAFRule::FirewallMatchOperationJS);
    w->set_property(10 - i);
    w->set_is_enabled(i == 0);
  }
  req.set_enable_bbr(true);
  req.set_port_begin(10000);
  req.set_port_end(60000);
  req.set_enable_guard_node(true);
  req.set_enable_bandwidth_limit_node(true);

  auto node = C().NodeConfigFromApi(&req);
  ASSERT_TRUE(node.has_value());
  EXPECT_EQ(node->id(), "n1");
  EXPECT_EQ(node->mem_cache_proportion(), 40);
  EXPECT_EQ(node->cache_path(), "/data/cache");
  EXPECT_EQ(node->disk_cache_proportion(), 80);
  EXPECT_EQ(node->max_single_file_cache_in_disk(), 1 << 20);
  EXPECT_EQ(node->max_single_file_cache_in_memory(), 1 << 10);
  ASSERT_EQ(node->public_ip_size(), 1);
  ASSERT_EQ(node->private_ip_size(), 2);
  EXPECT_EQ(node->private_ip(1), "10.0.0.2");
  // The request never set this option, yet the node record must have it. Presence and content are
  // checked apart, because a zero size alone cannot tell an empty message from an absent one.
  ASSERT_TRUE(node->has_compress_options());
  EXPECT_EQ(node->compress_options().ByteSizeLong(), 0u);
  ASSERT_EQ(node->managed_rules_size(), 1);
  EXPECT_EQ(node->managed_rules(0).priority(), 3);
  EXPECT_EQ(node->managed_rules(0).hash(), "mh");
  EXPECT_EQ(node->managed_rules(0).op(), model::NodeConfig::WAFManagedStrategy::ActionCaptcha);
  EXPECT_TRUE(node->managed_rules(0).dft_enable());
  EXPECT_EQ(node->ddos_rules(0).dft_op(), model::NodeConfig::DDOSManagedStrategy::ActionDynamic);
  EXPECT_EQ(node->ddos_rules(0).sensitivity(), model::NodeConfig::DDOSManagedStrategy::SensitivityMiddle);
  ASSERT_EQ(node->fixed_cache_config(0).file_type_size(), 2);
  EXPECT_EQ(node->fixed_cache_config(0).cache_ttl(), 2);
  ASSERT_EQ(node->waf_rules_size(), 2);
  EXPECT_EQ(node->waf_rules(0).id(), "w0");
  EXPECT_EQ(node->waf_rules(1).id(), "w1");
  EXPECT_EQ(node->waf_rules(1).property(), 9);
  EXPECT_FALSE(node->waf_rules(1).is_enabled());
  EXPECT_EQ(node->waf_rules(0).operation(), model::NodeConfig::WAFRule::FirewallMatchOperationJS);
  EXPECT_TRUE(node->enable_bbr());
  EXPECT_EQ(node->port_begin(), 10000);
  EXPECT_EQ(node->port_end(), 60000);
  EXPECT_TRUE(node->enable_guard_node());
  EXPECT_TRUE(node->enable_bandwidth_limit_node());

  // Same numbers on both sides: the wire forms agree field for field (the
  // compression option is always present in the node record).
  req.mutable_compress_options();
  // The wire form holds field numbers and values but no names, so renamed fields still match. A
  // field the converter forgot would be missing from one side, even if no check above names it.
  EXPECT_EQ(node->SerializeAsString(), req.SerializeAsString());
}

TEST(NodeConfigFromApi, CompressOptionsCopiedAndUnknownEnumNumbersKept) {
  Req req;
  auto* c = req.mutable_compress_options();
  c->add_compress_type("text/html");
  c->set_compress_level(6);
  c->set_min(1);
  c->set_max(99);
  // The cast puts a bare number into the field. The conversion has to pass it on as it is, not map
  // it to a known enumerator or to zero.
  req.add_waf_rules()->set_operation(static_cast<Req::WAFRule::FirewallMatchOperation>(42));
  auto node = C().NodeConfigFromApi(&req);
  ASSERT_TRUE(node.has_value());
  EXPECT_EQ(node->compress_options().compress_type(0), "text/html");
  EXPECT_EQ(node->compress_options().compress_level(), 6);
  EXPECT_EQ(node->compress_options().min(), 1);
  EXPECT_EQ(node->compress_options().max(), 99);
  EXPECT_EQ(node->waf_rules(0).operation(), 42);
  // Converting the same request a second time still gives one rule, so nothing piles up from the
  // earlier call.
  EXPECT_TRUE(C().NodeConfigFromApi(&req)->waf_rules_size() == 1);

  Req empty;
  // A request that exists but is empty has to give a record, unlike nullptr; the arrow relies on
  // that.
  EXPECT_EQ(C().NodeConfigFromApi(&empty)->waf_rules_size(), 0);
}

TEST(SetConnectionConfig, FromApiAndToRabbitMQ) {
  // These two return by value, so absence shows as a default record and not as an empty optional.
  EXPECT_EQ(C().SetConnectionConfigFromApi(nullptr), cmd::SetConnectionConfig{});
  EXPECT_EQ(C().RabbitMQConfigurationFromSetConnectionConfig(nullptr), entity::RabbitMQConfiguration{});

  corvane::v1::SetConnectionConfigReq req;
  // Twelve different texts, one for each setter, so a value that lands in the wrong member can be
  // traced back to its source.
  req.set_mgr_ip("1");
  req.set_rabbit_url("2");
  req.set_rabbit_exchange_name("3");
  req.set_exchange_type("4");
  req.set_routing_key("5");
  req.set_report_http_addr("6");
  req.set_report_upload_node_stat_addr("7");
  req.set_heart_addr("8");
  req.set_queue_name("9");
  req.set_access_token("10");
  req.set_bbr_ko_addr("11");
  req.set_bbr_ko_token("12");
  cmd::SetConnectionConfig command = C().SetConnectionConfigFromApi(&req);
  // Braces fill the members in declaration order, so reordering the struct's members breaks this
  // line even when the conversion is right.
  EXPECT_EQ(command, (cmd::SetConnectionConfig{"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12"}));

  entity::RabbitMQConfiguration rabbit = C().RabbitMQConfigurationFromSetConnectionConfig(&command);
  // Only five of the twelve values go on: URL, exchange name, exchange type, routing key and queue
  // name. The queue name is "9" because it was set ninth.
  EXPECT_EQ(rabbit, (entity::RabbitMQConfiguration{"2", "3", "4", "5", "9"}));
}

TEST(ExtraSiteConfigJsonFrom, AbsentAndBareRecords) {
  EXPECT_FALSE(C().ExtraSiteConfigJsonFrom(nullptr).has_value());

  // Sets only four scalar fields, so that the nested parts checked below are ones the source
  // lacks.
  model::ExtraSiteConfig bare;
  bare.set_origin_host("p");
  bare.set_origin_connect_timeout(30);
  bare.set_bandwidth_limiting(7);
  bare.set_in_arrears(true);
  auto json = C().ExtraSiteConfigJsonFrom(&bare);
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ(json->OriginHost, "p");
  EXPECT_EQ(json->Domain, "");
  EXPECT_EQ(json->OriginConnectTimeout, 30);
  EXPECT_EQ(json->BandwidthLimiting, 7);
  EXPECT_TRUE(json->InArrears);
  // Cache is still a protobuf message inside the JSON record; a size of zero means that no field
  // in it is set.
  EXPECT_EQ(json->Cache.ByteSizeLong(), 0u);
  EXPECT_EQ(json->SpeedOptimization.Compression.ByteSizeLong(), 0u);
  EXPECT_TRUE(json->Rules.PageRules.empty());
  EXPECT_EQ(json->CustomPages.pages_size(), 0);
}

TEST(ExtraSiteConfigJsonFrom, ResultSharesNothingWithTheSource) {
  model::ExtraSiteConfig src;
  src.mutable_speedoptimization()->mutable_compression()->add_content_types("text/html");
  src.mutable_rules()->add_requestheaderrules()->add_request_headers()->set_header("X");
  auto json = C().ExtraSiteConfigJsonFrom(&src);
  // Both edits go through nested repeated fields. The source must keep its single content type,
  // where the copy now has two, and its header "X".
  json->SpeedOptimization.Compression.add_content_types("text/css");
  json->Rules.RequestHeaderRules[0].mutable_request_headers(0)->set_header("Y");
  EXPECT_EQ(src.speedoptimization().compression().content_types_size(), 1);
  EXPECT_EQ(src.rules().requestheaderrules(0).request_headers(0).header(), "X");
}

TEST(ExtraSecurityJsonFrom, DropsDefaultMarksAndLeavesStatusFalse) {
  EXPECT_FALSE(C().ExtraSecurityJsonFrom(nullptr).has_value());

  model::ExtraSecurityConfig src;
  auto* m = src.add_managedrules();
  // Both enable marks are true on purpose: if either were copied into Status, the check for false
  // below would fail.
  m->set_enable(true);
  m->set_use_dft_enable(true);
  m->set_rule_id("m");
  m->set_action(6);
  auto* l7 = src.mutable_ddos()->add_l7();
  l7->set_action(7);
  // Appended one at a time in rising order; the plain vector in the result must keep that order.
  l7->add_sensitivity_limit(1);
  l7->add_sensitivity_limit(2);
  l7->add_sensitivity_limit(3);
  l7->add_sensitivity_limit(4);
  auto json = C().ExtraSecurityJsonFrom(&src);
  ASSERT_TRUE(json.has_value());
  ASSERT_EQ(json->ManagedRules.size(), 1u);
  EXPECT_FALSE(json->ManagedRules[0].Status);
  EXPECT_EQ(json->ManagedRules[0].Action, 6);
  ASSERT_EQ(json->DDos.L7.size(), 1u);
  EXPECT_EQ(json->DDos.L7[0].SensitivityLimit, (std::vector<int32_t>{1, 2, 3, 4}));
  // The source never touched these lists, so they have to come out empty.
  EXPECT_TRUE(json->RefererACL.AllowList.empty());
  EXPECT_TRUE(json->CustomRules.empty());
}

}  // namespace
