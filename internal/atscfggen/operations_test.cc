// The node and site orders on a real store: the files they reach through the
// triggers and render passes, the version rule, the locks, the kernel port
// range.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <map>

#include "internal/atscfggen/testing_ops.h"
#include "internal/global/errors.h"
#include "tests/support/wait.h"

namespace atscfggen {
namespace {

using testing::Host;
using testing::SiteOrder;
using testing::ValidSite;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
using testsupport::ReadText;

// The id "s1", the domain example.com and version 1 come from ValidSite's defaults, and the tests
// below rely on them: AddOrOverSite accepts this site under "s1" and refuses it under "s2", and a
// first patch must carry version 2. The "@" host stands for the bare domain, so its file is
// json/example.com.json.
corvane::v1::Site Example() {
  return ValidSite({.hosts = {{"www", "192.0.2.10", 1}, {"@", "192.0.2.11", 1}}});
}

// An acceptable node with a usable port range. Refusal tests start from it and change one part, so
// the error they see comes from that part.
model::NodeConfig Node() {
  model::NodeConfig node;
  node.set_id("node-1");
  node.set_port_begin(10000);
  node.set_port_end(60000);
  return node;
}

class OperationsTest : public testing::OpsFixture {};

// The start-up replays the stored sites many to a transaction. Every site
// ends as its own order would leave it: the files come back byte for byte,
// a stored site that no order would accept is logged and skipped, and a
// site whose replay fails inside a batch is replayed again on its own (the
// batch that failed left nothing behind), so no site is lost.
TEST_F(OperationsTest, StartUpReplaysStoredSitesInBatchesWithTheSameFiles) {
  // The fault is armed only after the restart, so the first run stores and renders b normally.
  // Both variables are atomic because the test body and the derivation callback share them.
  std::atomic<bool> restarted{false};
  std::atomic<int> refusals{0};
  GeneratorOptions options;
  options.derive = testing::TestDerivations((store_.dir / "cache").string());
  // The original derivation is saved before the member is replaced, and the wrapper holds its own
  // copy, so passing a call on reaches the original and not the wrapper itself.
  auto plain = options.derive.extraSiteConfig;
  // The order of the conditions matters: refusals counts calls for b after the restart and nothing
  // else. The first such call sees 0 and fails, the second sees 1 and passes through.
  options.derive.extraSiteConfig = [&, plain](const corvane::v1::Site& s) -> xerrors::Result<model::ExtraSiteConfig> {
    if (restarted && s.domain() == "b.example.com" && refusals++ == 0) return xerrors::Error::Plain("refused once");
    return plain(s);
  };
  Start(options);
  // Orders return an error object that converts to true when it holds an error, so ASSERT_FALSE
  // here means the order succeeded.
  ASSERT_FALSE(gen_->SetNodeConfig(Node()));
  std::vector<corvane::v1::Site> sites;
  for (const char* name : {"a", "b", "c"})
    sites.push_back(ValidSite({.id = name, .domain = std::string(name) + ".example.com",
                               .hosts = {{"www", "192.0.2.10", 1}}}));
  ASSERT_FALSE(gen_->ReplaceSiteConfig(sites));
  // Three files for each of the three sites plus the shared remap.config make ten paths to
  // compare.
  std::vector<std::string> files;
  for (const char* name : {"a", "b", "c"}) {
    std::string d = std::string(name) + ".example.com";
    files.push_back(Etc("json/www." + d + ".json"));
    files.push_back(Etc("json/www." + d + "_sec.json"));
    files.push_back(Save(d + ".config"));
  }
  files.push_back(Etc("remap.config"));
  // Existence is not enough for remap.config, since sites share it and an earlier pass may have
  // written it without c. Waiting for c's host name keeps the snapshot below from catching a
  // half-rendered state.
  ASSERT_TRUE(testsupport::WaitFor([&] {
    return std::all_of(files.begin(), files.end(), [](const auto& f) { return std::filesystem::exists(f); }) &&
           ReadText(Etc("remap.config")).find("www.c.example.com") != std::string::npos;
  }));
  std::map<std::string, std::string> before;
  for (const auto& f : files) before[f] = ReadText(f);
  Stop();

  // A stored site that no order would accept (no region), between them.
  corvane::v1::Site broken = ValidSite({.id = "bb", .domain = "bb.example.com", .hosts = {{"www", "192.0.2.10", 1}}});
  // The record goes in through the repository while no generator runs, because AddOrOverSite and
  // ReplaceSiteConfig both refuse a site without a region.
  broken.clear_region_id();
  store_.MustUpdate([&](const xsync::Context& tx) { return store_.repo->AppendSiteConfig(tx, broken); });
  // With the old files gone, a match after the restart can only come from files the replay wrote;
  // leftovers would pass the comparison even if nothing was rendered.
  for (const auto& f : files) std::filesystem::remove(f);

  // This must precede Start, as the replay belongs to the start and the refusal has to hit its
  // batch.
  restarted = true;
  // The delivery counters run on across Stop and Start, so the expectations for the second run are
  // offsets from the counts taken here, before it begins.
  const size_t flushes = deliveries_.FlushCount();
  const size_t domains = deliveries_.DomainCount();
  Start(options);
  deliveries_.Flush(flushes + 2);  // the start's announcement, then the first pass
  for (const auto& f : files) EXPECT_EQ(ReadText(f), before[f]) << f;
  EXPECT_EQ(refusals.load(), 2) << "b refused in its batch, then replayed alone";
  EXPECT_TRUE(store_.WaitLog("渲染站点错误"));
  // One announcement of the whole host list for the batches (b's own
  // replay announces its own).
  EXPECT_THAT(deliveries_.Domains(domains + 2),
              UnorderedElementsAre("www.a.example.com", "www.b.example.com", "www.c.example.com"));
}

// A start replays the stored sites unchanged; an order after it still
// reaches its files (the replay's writes of unchanged records leave nothing
// behind that would hold a later change back).
TEST_F(OperationsTest, AnOrderAfterAnUnchangedReplayReachesItsFiles) {
  Start();
  ASSERT_FALSE(gen_->SetNodeConfig(Node()));
  ASSERT_FALSE(gen_->AddOrOverSite("s1", Example()));
  // The order returns before its files are written. Stopping only once the mapping file exists
  // makes sure there is a file to remove, and its return then marks the end of the replay's
  // rendering.
  ASSERT_TRUE(testsupport::WaitFor([&] { return std::filesystem::exists(Save("example.com.config")); }));
  Stop();
  std::filesystem::remove(Save("example.com.config"));
  Start();
  ASSERT_TRUE(testsupport::WaitFor([&] { return std::filesystem::exists(Save("example.com.config")); }))
      << "the replay writes the missing file again";
  corvane::v1::Site patch;
  // The cast through decltype sets the enumeration by number without naming its generated type.
  patch.mutable_cache_config()->set_cache_level(static_cast<decltype(patch.cache_config().cache_level())>(2));
  // The stored site is still at version 1 after the replay, so 2 is the next version and the patch
  // is applied.
  auto v = gen_->UpdateSite("s1", 2, patch);
  ASSERT_TRUE(v.ok()) << v.error().ToString();
  EXPECT_TRUE(testsupport::WaitFor([&] {
    return ReadText(Save("example.com.config")).find("\"version\":2") != std::string::npos;
  }));
}

TEST_F(OperationsTest, AddPatchRemoveAndTlsReachExactlyTheirFiles) {
  Start();
  ASSERT_FALSE(gen_->AddOrOverSite("s1", Example()));
  const std::vector<std::string> siteFiles = {
      Etc("remap.config"),         Etc("parent.config"),         Etc("ssl_multicert.config"),
      Etc("cache.config"),         Etc("json/www.example.com.json"), Etc("json/example.com.json"),
      Etc("json/www.example.com_sec.json"), Etc("json/example.com_sec.json"), Save("example.com.config"),
      Etc("json/traffic_statistics.json")};
  // Flush numbers count from the start: 1 belongs to the start itself, then each order here adds
  // one, from 2 for the add to 5 for the removal. The matcher compares whole sets, so an
  // unexpected file fails the test just as a missing one does.
  EXPECT_THAT(deliveries_.Flush(2), ::testing::UnorderedElementsAreArray(siteFiles));
  // The bare domain is announced as "@.example.com", although its host files are named after
  // example.com without the "@".
  EXPECT_THAT(deliveries_.Domains(1), UnorderedElementsAre("www.example.com", "@.example.com"));
  EXPECT_NE(ReadText(Etc("remap.config")).find("www.example.com"), std::string::npos);

  // A cache change reaches the site's mapping file and its host files only.
  corvane::v1::Site patch;
  patch.mutable_cache_config()->set_cache_level(static_cast<decltype(patch.cache_config().cache_level())>(2));
  auto v = gen_->UpdateSite("s1", 2, patch);
  ASSERT_TRUE(v.ok()) << v.error().ToString();
  EXPECT_EQ(*v, 2);
  // The _sec.json files and the shared configuration files are absent from this set: a patch must
  // not rewrite outputs that do not depend on the changed part.
  EXPECT_THAT(deliveries_.Flush(3),
              UnorderedElementsAre(Save("example.com.config"), Etc("json/www.example.com.json"),
                                   Etc("json/example.com.json")));
  EXPECT_NE(ReadText(Save("example.com.config")).find("\"version\":2"), std::string::npos);
  EXPECT_EQ(deliveries_.DomainCount(), 1u) << "globalDomain does not watch the cache";

  ASSERT_FALSE(gen_->AppendCert("example.com", "CERT", "KEY"));
  EXPECT_THAT(deliveries_.Flush(4), UnorderedElementsAre(Etc("ssl/example.com.cert"), Etc("ssl/example.com.pri")));
  EXPECT_EQ(ReadText(Etc("ssl/example.com.cert")), "CERT");

  ASSERT_FALSE(gen_->RemoveSite("s1"));
  // A removal also reports the paths it deletes, so the expected set is everything the add wrote
  // plus the certificate and key that AppendCert added later.
  std::vector<std::string> removed = siteFiles;
  removed.push_back(Etc("ssl/example.com.cert"));
  removed.push_back(Etc("ssl/example.com.pri"));
  EXPECT_THAT(deliveries_.Flush(5), ::testing::UnorderedElementsAreArray(removed));
  EXPECT_THAT(deliveries_.Domains(2), ::testing::IsEmpty());
  for (const char* gone : {"json/www.example.com.json", "ssl/example.com.pri"})
    EXPECT_FALSE(std::filesystem::exists(Etc(gone))) << gone;
  EXPECT_FALSE(std::filesystem::exists(Save("example.com.config")));
  // The shared file has no lines left once the only site is gone, while the site's own files are
  // deleted.
  EXPECT_EQ(ReadText(Etc("remap.config")), "");
}

TEST_F(OperationsTest, ThePatchVersionRule) {
  Start();
  auto site = Example();
  // Starting at 5 leaves room on both sides: 4 is older, 5 is a repeat, 6 is the next version and
  // 7 skips one.
  site.set_version(5);
  ASSERT_FALSE(gen_->AddOrOverSite("s1", site));
  deliveries_.Flush(2);
  const std::string mapping = ReadText(Save("example.com.config"));
  corvane::v1::Site patch;
  patch.mutable_network_config()->set_true_client_ip_mode(
      static_cast<decltype(patch.network_config().true_client_ip_mode())>(1));
  // A repeat and a gap are both refused with the stored and the offered version attached, so the
  // caller can tell which of the two happened.
  for (int32_t bad : {5, 7}) {
    auto r = gen_->UpdateSite("s1", bad, patch);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().Is(global::ConfigVersionBreak()));
    EXPECT_EQ(r.error().Meta("old_version"), "5");
    EXPECT_EQ(r.error().Meta("new_version"), std::to_string(bad));
    EXPECT_EQ(r.error().Meta("describe"), "更新站点信息失败");
  }
  // An older version is not an error. The call succeeds and returns 0 in place of a version, which
  // tells the caller that nothing was applied.
  auto stale = gen_->UpdateSite("s1", 4, patch);
  ASSERT_TRUE(stale.ok());
  EXPECT_EQ(*stale, 0);
  // The version is right but the patch is empty, so the result is again 0. Version 6 is not used
  // up by this, which the last order of the test depends on.
  auto unchanged = gen_->UpdateSite("s1", 6, corvane::v1::Site());
  ASSERT_TRUE(unchanged.ok());
  EXPECT_EQ(*unchanged, 0);
  auto missing = gen_->UpdateSite("nope", 1, patch);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(global::IsResourceNotFound(missing.error()));
  EXPECT_EQ(missing.error().Meta("id"), "nope");
  // Nothing above was stored. (An older order still wakes the render loop,
  // which finds nothing to write.)
  EXPECT_EQ(gen_->GetSiteByDomainID("s1")->version(), 5);
  EXPECT_FALSE(gen_->GetSiteByDomainID("s1")->has_network_config());
  EXPECT_EQ(ReadText(Save("example.com.config")), mapping);
  // The same patch that was refused at 5 and 7 is accepted at 6, which shows that the version
  // alone decided those refusals.
  auto applied = gen_->UpdateSite("s1", 6, patch);
  ASSERT_TRUE(applied.ok());
  EXPECT_EQ(*applied, 6);
}

TEST_F(OperationsTest, ARefusedPatchLeavesSiteAndFilesAsTheyWere) {
  Start();
  ASSERT_FALSE(gen_->AddOrOverSite("s1", Example()));
  deliveries_.Flush(2);
  const std::string mapping = ReadText(Save("example.com.config"));
  corvane::v1::Site patch;
  // The version offered below is the correct next one, so the refusal comes from the value 9 and
  // is reported as an illegal site, not as a version break.
  patch.mutable_cache_config()->set_cache_level(static_cast<decltype(patch.cache_config().cache_level())>(9));
  auto r = gen_->UpdateSite("s1", 2, patch);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(global::ConfigSiteIllegal())) << r.error().ToString();
  EXPECT_EQ(gen_->GetSiteByDomainID("s1")->version(), 1);
  EXPECT_FALSE(gen_->GetSiteByDomainID("s1")->has_cache_config());
  EXPECT_EQ(ReadText(Save("example.com.config")), mapping);
  // Still the start's flush and the add's: the refused patch caused no delivery.
  EXPECT_EQ(deliveries_.FlushCount(), 2u);
}

TEST_F(OperationsTest, SiteRefusals) {
  Start();
  auto other = Example();
  // The site carries id "s1", and an order whose id argument disagrees with the record is refused.
  auto err = gen_->AddOrOverSite("s2", other);
  EXPECT_TRUE(err.Is(global::ConfigSiteIllegal()));
  EXPECT_EQ(err.Meta("describe"), "要插入或者替换的站点id与参数的id不一致");
  auto noRegion = Example();
  noRegion.clear_region_id();
  err = gen_->AddOrOverSite("s1", noRegion);
  EXPECT_TRUE(err.Is(global::ConfigSiteIllegal()));
  EXPECT_EQ(err.Meta("describe"), "添加站点信息失败");
  // Unknown ids change nothing and succeed.
  EXPECT_FALSE(gen_->RemoveSite("nope"));
  EXPECT_FALSE(gen_->SuspendSite("nope"));
  EXPECT_FALSE(gen_->RecoverySite("nope"));
  // A replacement with one bad site keeps every stored site.
  ASSERT_FALSE(gen_->AddOrOverSite("s1", Example()));
  // The good site comes first in the list and its id is new. If sites were stored one by one, s2
  // would remain after the second one failed, so its absence shows that the replacement is all or
  // nothing.
  auto net = ValidSite({.id = "s2", .domain = "example.net", .mode = 1, .hosts = {{"@", "192.0.2.30"}}});
  err = gen_->ReplaceSiteConfig({net, noRegion});
  EXPECT_EQ(err.Meta("describe"), "替换站点信息失败");
  EXPECT_TRUE(gen_->GetSiteByDomainID("s1").ok());
  EXPECT_FALSE(gen_->GetSiteByDomainID("s2").ok());
}

TEST_F(OperationsTest, SuspendAndRecoverFlipTheHostFilesArrearsFlag) {
  Start();
  ASSERT_FALSE(gen_->AddOrOverSite("s1", Example()));
  deliveries_.Flush(2);
  ASSERT_FALSE(gen_->SuspendSite("s1"));
  // The host file has to be delivered again on suspension, and recovery has to cause a further
  // flush of its own.
  auto files = deliveries_.Flush(3);
  EXPECT_THAT(files, ::testing::Contains(Etc("json/www.example.com.json")));
  ASSERT_FALSE(gen_->RecoverySite("s1"));
  deliveries_.Flush(4);
}

TEST_F(OperationsTest, ClearSiteKeepsTheNode) {
  Start();
  EXPECT_FALSE(gen_->ClearSite()) << "an empty store is cleared";
  ASSERT_FALSE(gen_->SetNodeConfig(Node()));
  ASSERT_FALSE(gen_->AddOrOverSite("s1", Example()));
  ASSERT_FALSE(gen_->ClearSite());
  EXPECT_TRUE(global::IsResourceNotFound(gen_->GetSiteByDomainID("s1").error()));
  // Clearing takes the sites and their domains, but the node record stays.
  EXPECT_EQ(*gen_->GetNodeID(), "node-1");
  auto domains = gen_->GetDomains();
  ASSERT_TRUE(domains.ok());
  EXPECT_THAT(*domains, ::testing::IsEmpty());
}

TEST_F(OperationsTest, OfTwoConcurrentNodeOrdersOneIsRefused) {
  Start(HoldFirstLockedOrder());
  auto first = std::async(std::launch::async, [&] { return gen_->SetNodeConfig(Node()); });
  // Waiting until the first order is inside its lock fixes who wins; without it, either order
  // could be the refused one.
  inside.Wait();
  auto second = gen_->SetNodeConfig(Node());
  EXPECT_TRUE(second.Is(global::ConfigSetConflict()));
  EXPECT_EQ(second.Meta("describe"), "设置节点配置速度过快");
  // The second order has already returned while the first still holds the lock, so a conflict is
  // refused at once and not queued. The release must come before get(), which would otherwise wait
  // forever.
  release.Set();
  EXPECT_FALSE(first.get());
}

TEST_F(OperationsTest, AReplacementIsRefusedWhileASingleSiteOrderRuns) {
  Start(HoldFirstLockedOrder());
  auto add = std::async(std::launch::async, [&] { return gen_->AddOrOverSite("s1", Example()); });
  inside.Wait();
  auto err = gen_->ReplaceSiteConfig({});
  EXPECT_TRUE(err.Is(global::ConfigSetConflict()));
  EXPECT_EQ(err.Meta("describe"), "替换站点配置速度过快");
  // ClearSite is refused with the same text as ReplaceSiteConfig, so callers see one conflict for
  // both. Once the add has finished, the clear at the end succeeds.
  EXPECT_EQ(gen_->ClearSite().Meta("describe"), "替换站点配置速度过快");
  release.Set();
  EXPECT_FALSE(add.get());
  EXPECT_FALSE(gen_->ClearSite());
}

TEST_F(OperationsTest, TheKernelPortRange) {
  // The file is seeded before the start with a range that differs from Node()'s, so an unwanted
  // write would show.
  testsupport::WriteText(paths_.portRange, "32768\t60999");
  Start();
  struct Case {
    int32_t begin, end;
    bool ok;
  };
  // The cases are a zero begin, a begin above the end, and a zero end. After each, both the kernel
  // file and the store are checked, as a refused order must leave neither changed.
  for (const Case& c : {Case{0, 60000, false}, Case{60000, 10000, false}, Case{10000, 0, false}}) {
    auto node = Node();
    node.set_port_begin(c.begin);
    node.set_port_end(c.end);
    auto err = gen_->SetNodeConfig(node);
    EXPECT_TRUE(err.Is(global::ConfigNodeIllegal())) << c.begin << " " << c.end;
    EXPECT_EQ(err.Meta("describe"), "存储节点配置失败");
    EXPECT_EQ(ReadText(paths_.portRange), "32768\t60999") << "a refused order changes no kernel setting";
    EXPECT_FALSE(gen_->GetNodeID().ok()) << "nothing stored";
  }
  ASSERT_FALSE(gen_->SetNodeConfig(Node()));
  EXPECT_EQ(ReadText(paths_.portRange), "10000\t60000");

  ::setenv("corvane-qx-zorvik-disable-apply-sys-dial-port-range", "true", 1);
  // With the variable set to "true", a zero begin is accepted and the node is stored, but the
  // kernel file keeps the range of the earlier order. The new id proves that the second record
  // replaced the first.
  auto node = Node();
  node.set_port_begin(0);
  node.set_id("node-2");
  auto err = gen_->SetNodeConfig(node);
  ::unsetenv("corvane-qx-zorvik-disable-apply-sys-dial-port-range");
  EXPECT_FALSE(err) << err.ToString();
  EXPECT_EQ(*gen_->GetNodeID(), "node-2");
  EXPECT_EQ(ReadText(paths_.portRange), "10000\t60000");
}

TEST_F(OperationsTest, AKernelFileThatCannotBeOpenedRefusesTheOrder) {
  // The parent directories do not exist, so opening fails whatever the user's rights, even for
  // root and even in a mode that creates files.
  paths_.portRange = (store_.dir / "no" / "such" / "file").string();
  Start();
  auto err = gen_->SetNodeConfig(Node());
  EXPECT_TRUE(err.Is(global::ConfigStoreFailed())) << err.ToString();
  EXPECT_EQ(err.Meta("describe"), "存储节点配置失败");
  // The underlying failure is kept as the cause, and no node is stored: the order does not succeed
  // in part when the kernel setting cannot be written.
  EXPECT_TRUE(static_cast<bool>(err.cause()));
  EXPECT_FALSE(gen_->GetNodeID().ok());
}

TEST_F(OperationsTest, ANodeOrderWithAnEmptyWafRuleWritesNoRule) {
  Start();
  auto node = Node();
  // This appends a rule with no field set. The order is accepted and the rule is dropped from the
  // rendered list.
  node.add_waf_rules();
  ASSERT_FALSE(gen_->SetNodeConfig(node));
  deliveries_.Flush(2);
  const std::string json = ReadText(Etc("json/node.json"));
  EXPECT_NE(json.find("\"WafNodeRules\": []"), std::string::npos) << json;
}

TEST_F(OperationsTest, AnInvalidFirewallRuleRefusesTheNodeOrder) {
  Start();
  auto node = Node();
  auto* rule = node.add_waf_rules();
  rule->set_id("r1");
  rule->set_is_enabled(true);
  // The id and the enabled flag are filled in, so this is not the empty rule that gets dropped;
  // the operation 99 makes the whole order fail.
  rule->set_operation(static_cast<decltype(rule->operation())>(99));
  auto err = gen_->SetNodeConfig(node);
  EXPECT_TRUE(err.Is(global::ConfigNodeIllegal())) << err.ToString();
  EXPECT_FALSE(store_.observer.logs->FilterMessage("节点防火墙配置不合法").empty());
  EXPECT_FALSE(gen_->GetNodeID().ok());
}

}  // namespace
}  // namespace atscfggen
