// Which change triggers run for which order, and in which order.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "internal/atscfggen/testing_ops.h"
#include "internal/global/errors.h"

namespace atscfggen {
namespace {

using testing::ValidSite;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Drives a generator through add, patch, remove and replace orders and compares the trigger names
// it reports with expected lists. Start hooks a recorder into the generator's options, the
// recorder appends each name to a list, and Ran takes that list and empties it, so an expectation
// covers only what ran since the previous call. Start has to come before any use of gen_. The last
// test needs no generator and checks the path rules alone.
class TriggersTest : public testing::OpsFixture {
 protected:
  void Start(Derivations derive = {}) {
    GeneratorOptions options;
    options.on_trigger = [this](const std::string& name) {
      std::lock_guard l(mu_);
      ran_.push_back(name);
    };
    // Only a set with extraSiteConfig filled counts as given; the default argument leaves
    // options.derive as GeneratorOptions made it.
    if (derive.extraSiteConfig) options.derive = std::move(derive);
    OpsFixture::Start(std::move(options));
  }
  std::vector<std::string> Ran() {
    std::lock_guard l(mu_);
    auto out = std::move(ran_);
    // A moved-from vector has no guaranteed content, so clear makes the next recording start from
    // empty.
    ran_.clear();
    return out;
  }
  std::mutex mu_;
  std::vector<std::string> ran_;
};

// Table order matters here: the tests also use this list reversed and cut to a prefix.
const std::vector<std::string> kAll = {"raw-site",   "remap",        "parentID",     "ssl-multi-card",
                                       "globalDomain", "global-listen-port", "raw-cache2", "extra-config",
                                       "raw-ssl-cert", "extra-security"};

corvane::v1::Site Example() { return ValidSite({.hosts = {{"www", "192.0.2.10", 1}}}); }

// Overwriting with an identical site still runs the full table, so a whole-site order is not
// narrowed to what changed. ReplaceSiteConfig comes after the removal, when no old site is left
// whose triggers would add names to the list.
TEST_F(TriggersTest, WholeSitesRunAllTenAndARemovalRunsThemBackwards) {
  Start();
  ASSERT_FALSE(gen_->AddOrOverSite("s1", Example()));
  EXPECT_EQ(Ran(), kAll);
  ASSERT_FALSE(gen_->AddOrOverSite("s1", Example()));
  EXPECT_EQ(Ran(), kAll);
  ASSERT_FALSE(gen_->RemoveSite("s1"));
  std::vector<std::string> reversed(kAll.rbegin(), kAll.rend());
  EXPECT_EQ(Ran(), reversed);
  ASSERT_FALSE(gen_->ReplaceSiteConfig({Example()}));
  EXPECT_EQ(Ran(), kAll);
}

TEST_F(TriggersTest, APartialSiteRunsTheTriggersItsPathsSelect) {
  Start();
  ASSERT_FALSE(gen_->AddOrOverSite("s1", Example()));
  // Discards the ten names of the add, which would otherwise show up in the first case.
  Ran();
  using Site = corvane::v1::Site;
  struct Case {
    const char* what;
    std::function<void(Site&)> fill;
    std::vector<std::string> ran;
  };
  // These three run in every case below; a case with a longer list adds the triggers its own
  // section selects.
  const std::vector<std::string> basic = {"raw-site", "extra-config", "raw-ssl-cert"};
  const std::vector<Case> cases = {
      {"cache", [](Site& s) { s.mutable_cache_config()->set_cache_level(static_cast<decltype(s.cache_config().cache_level())>(2)); },
       basic},
      {"ddos",
       [](Site& s) {
         auto* r = s.mutable_ddos_config()->add_data();
         r->set_hash("h");
         r->set_op(static_cast<decltype(r->op())>(1));
         r->set_sensitivity(static_cast<decltype(r->sensitivity())>(1));
         r->set_state(static_cast<decltype(r->state())>(1));
       },
       {"raw-site", "extra-config", "raw-ssl-cert", "extra-security"}},
      {"page rules", [](Site& s) { s.mutable_page_rule_config()->add_data()->set_property(1); },
       {"raw-site", "raw-cache2", "extra-config", "raw-ssl-cert"}},
      {"protocol", [](Site& s) { s.mutable_protocol_config()->set_ty(static_cast<decltype(s.protocol_config().ty())>(2)); }, basic},
      {"network",
       [](Site& s) {
         s.mutable_network_config()->set_enable_http_2(true);
         s.mutable_network_config()->set_true_client_ip_mode(
             static_cast<decltype(s.network_config().true_client_ip_mode())>(1));
       },
       basic},
      {"subdomain",
       [](Site& s) {
         auto* r = s.mutable_subdomain()->add_data();
         r->set__type("A");
         r->set_name("api");
         r->set_value("192.0.2.40");
         r->mutable_origin_protocol()->set_protocol(static_cast<decltype(r->origin_protocol().protocol())>(1));
       },
       kAll},
      {"domain", [](Site& s) { s.set_domain("other.example"); }, kAll},
  };
  // Incremented before use, so the seven cases send versions 2 to 8, each higher than the last.
  int32_t version = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh site per case keeps the fields of one patch out of the next.
    Site partial;
    c.fill(partial);
    auto v = gen_->UpdateSite("s1", ++version, partial);
    ASSERT_TRUE(v.ok()) << v.error().ToString();
    EXPECT_EQ(Ran(), c.ran);
  }
  // The stored domain stays; the arrears flag is cleared by any patch.
  EXPECT_EQ(gen_->GetSiteByDomainID("s1")->domain(), "example.com");
}

// extra-config stands eighth in the table, so seven triggers succeed before the error. The test
// then checks that their work is undone and that the last two never start.
TEST_F(TriggersTest, AFailingTriggerStopsTheRunAndTheOrderStoresNothing) {
  auto derive = testing::TestDerivations((store_.dir / "cache").string());
  // Replaces one derivation and keeps the rest; it is also the member Start looks at to accept the
  // set.
  derive.extraSiteConfig = [](const corvane::v1::Site&) -> xerrors::Result<model::ExtraSiteConfig> {
    return global::ErrorWithDescribe(global::OperationFailed(), "boom");
  };
  Start(std::move(derive));
  auto err = gen_->AddOrOverSite("s1", Example());
  // The caller sees the description of the whole order, not the "boom" of the trigger.
  EXPECT_EQ(err.Meta("describe"), "添加站点信息失败");
  // The failing trigger is in the list as well: the first eight names, raw-site to extra-config.
  EXPECT_EQ(Ran(), std::vector<std::string>(kAll.begin(), kAll.begin() + 8));
  auto failed = store_.observer.logs->FilterMessage("trigger失败");
  ASSERT_EQ(failed.size(), 1u);
  // raw-site ran before the failure, yet the site cannot be found afterwards.
  EXPECT_TRUE(global::IsResourceNotFound(gen_->GetSiteByDomainID("s1").error()));
  EXPECT_EQ(deliveries_.DomainCount(), 0u) << "a rolled-back order announces no host list";
}

// The final lookup is what proves the single claim: had the overwrite left a second one behind,
// 8080 would still be listed after the removal. With no claims left the answer is
// ResourceNotFound, not an empty list.
TEST_F(TriggersTest, ListenPortsAreClaimedAndReleased) {
  Start();
  auto site = ValidSite({.mode = 1, .http_ports = {8080}, .hosts = {{"www", "192.0.2.10", 1}}});
  ASSERT_FALSE(gen_->AddOrOverSite("s1", site));
  auto ports = gen_->GetGlobalListenPort();
  ASSERT_TRUE(ports.ok()) << ports.error().ToString();
  std::vector<int32_t> claimed;
  for (const auto& p : *ports) claimed.push_back(p.port());
  EXPECT_THAT(claimed, ::testing::Contains(8080));
  // Overwriting releases and claims again: still held once.
  ASSERT_FALSE(gen_->AddOrOverSite("s1", site));
  ASSERT_FALSE(gen_->RemoveSite("s1"));
  auto none = gen_->GetGlobalListenPort();
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(global::IsResourceNotFound(none.error()));
  EXPECT_EQ(none.error().Meta("describe"), "获取全局监听对象错误");
}

// A trailing "*" accepts whatever follows its prefix, while a rule without one must equal the
// whole path, so ".:Domain" refuses ".:DomainX". One matching path is enough. An empty path list
// selects nothing, even for the rule "*". The actions can be null because only watch is called.
TEST(TriggerRulesTest, Matching) {
  GeneralTrigger t("t", {"./CacheConfig:*", ".:Domain"}, nullptr, nullptr);
  EXPECT_TRUE(t.watch({"./CacheConfig:CacheTtl"}));
  EXPECT_TRUE(t.watch({"./Other:X", ".:Domain"}));
  EXPECT_FALSE(t.watch({".:DomainX"}));
  EXPECT_FALSE(t.watch({}));
  GeneralTrigger any("any", {"*"}, nullptr, nullptr);
  EXPECT_FALSE(any.watch({}));
  EXPECT_TRUE(any.watch({".:Id"}));
}

}  // namespace
}  // namespace atscfggen
