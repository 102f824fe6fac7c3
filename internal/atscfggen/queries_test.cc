// The generator's queries on a real store and the reload fingerprint with
// the system's sed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/atscfggen/bbr.h"
#include "internal/atscfggen/testing_ops.h"
#include "internal/global/errors.h"
#include "pkg/xexec/xexec.h"

namespace atscfggen {
namespace {

using testing::ValidSite;
using ::testing::ElementsAre;
using testsupport::WriteText;

// Each test fills conf_ and the files it needs before it calls Start(), and from then on uses
// gen_. A test that tries several configurations calls Stop() before it changes conf_ for the next
// one.
class QueriesTest : public testing::OpsFixture {
 protected:
  // The names in unReloadableConf resolve to files in this folder, so the fingerprint tests write
  // their inputs here.
  QueriesTest() { std::filesystem::create_directories(store_.dir / "etc"); }
  // An ASSERT that fails in here returns from this helper only; the calling test still runs on,
  // with sites missing.
  void StartWithSites() {
    Start();
    // Apex, wildcard and www hosts; the wildcard host fetches over https.
    auto site = ValidSite({.hosts = {{"@", "192.0.2.10", 1}, {"*", "192.0.2.20", 2}, {"www", "192.0.2.10", 1}}});
    ASSERT_FALSE(gen_->AddOrOverSite("s1", site));
    auto net = ValidSite({.id = "s2", .domain = "example.net", .mode = 1, .hosts = {{"@", "192.0.2.30", 1}}});
    net.set_user_id("u2");
    net.set_region_id("r2");
    ASSERT_FALSE(gen_->AddOrOverSite("s2", net));
  }
};

// A host must first match a served name, and only then does the label walk find its site.
// foo.example.com passes through "*.example.com", but a.foo.example.com would need
// "*.foo.example.com" and is refused, although the walk alone would reach example.com. localhost
// has no dot, so no wildcard form is tried for it.
TEST_F(QueriesTest, UserIdsOfServedHostsInTheirThreeForms) {
  StartWithSites();
  struct Case {
    const char* host;
    const char* user;  // empty: refused with "没查询到该域名"
  };
  for (const Case& c : {Case{"www.example.com", "u1"}, Case{"example.com", "u1"}, Case{"foo.example.com", "u1"},
                        Case{"example.net", "u2"}, Case{"a.foo.example.com", ""}, Case{"www.example.net", ""},
                        Case{"example.org", ""}, Case{"localhost", ""}}) {
    SCOPED_TRACE(c.host);
    auto user = gen_->GetUserIDByDomain(c.host);
    if (*c.user) {
      ASSERT_TRUE(user.ok()) << user.error().ToString();
      EXPECT_EQ(*user, c.user);
    } else {
      ASSERT_FALSE(user.ok());
      EXPECT_TRUE(global::IsResourceNotFound(user.error()));
      EXPECT_EQ(user.error().Meta("describe"), "没查询到该域名");
      // The refusal comes before the walk, so the error carries the host as asked, with no label
      // dropped.
      EXPECT_EQ(user.error().Meta("domain"), c.host);
    }
  }
}

// The served names play no part here, only the stored sites. a.b.example.com is tried, then
// b.example.com, then example.com, which is s1. A name with fewer than two dots is not shortened
// further, so x.example.org ends at example.org and org is tried once.
TEST_F(QueriesTest, TheLabelWalkOfWildcardHosts) {
  StartWithSites();
  struct Case {
    const char* host;
    const char* id;
    const char* last;  // the last name tried when nothing matches
  };
  for (const Case& c : {Case{"a.b.example.com", "s1", ""}, Case{"example.net", "s2", ""},
                        Case{"x.example.org", "", "example.org"}, Case{"org", "", "org"}}) {
    SCOPED_TRACE(c.host);
    auto id = gen_->GetDomainIDByWildcardDomain(c.host);
    if (*c.id) {
      ASSERT_TRUE(id.ok()) << id.error().ToString();
      EXPECT_EQ(*id, c.id);
    } else {
      ASSERT_FALSE(id.ok());
      EXPECT_EQ(id.error().Meta("domain"), c.last);
      EXPECT_EQ(id.error().Meta("describe"), "没有找到站点");
    }
  }
}

TEST_F(QueriesTest, ParentsAndOriginScheme) {
  StartWithSites();
  EXPECT_EQ(*gen_->GetParentBySubdomain("s1", "example.com"), "example.com");
  EXPECT_EQ(*gen_->GetParentBySubdomain("s1", "www.example.com"), "www.example.com");
  // The wildcard host does not answer for api.example.com: a remap record matches only by the
  // exact host or its "@." form.
  auto none = gen_->GetParentBySubdomain("s1", "api.example.com");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Meta("describe"), "没有查找到对应的remap记录");
  EXPECT_EQ(none.error().Meta("subdomain"), "api.example.com");
  auto parents = gen_->GetParentsByDomainID("s1");
  ASSERT_TRUE(parents.ok());
  // The apex and www share an origin address but count separately, because duplicates are dropped
  // by parent name.
  EXPECT_EQ(parents->size(), 3u);
  // One record with an https origin is enough, here the one of the wildcard host.
  EXPECT_TRUE(gen_->GetParentSourceIsHTTPS("s1").https);
  auto plain = gen_->GetParentSourceIsHTTPS("s2");
  EXPECT_FALSE(plain.err);
  EXPECT_FALSE(plain.https);
  auto missing = gen_->GetParentSourceIsHTTPS("nope");
  // On failure the answer is https = true together with the error, so a caller has to look at err
  // before it relies on the flag.
  EXPECT_TRUE(missing.https);
  EXPECT_TRUE(global::IsResourceNotFound(missing.err));
  EXPECT_EQ(missing.err.Meta("describe"), "获取remap失败");
  EXPECT_EQ(missing.err.Meta("id"), "nope");
  EXPECT_EQ(*gen_->GetRegionIDByDomainID("s2"), "r2");
  auto domains = gen_->GetDomains();
  ASSERT_TRUE(domains.ok());
  // Three hosts of s1 and one of s2.
  EXPECT_EQ(domains->size(), 4u);
  EXPECT_EQ(domains->back(), "@.example.net") << "site after site by domain";
}

TEST_F(QueriesTest, NoNodeStored) {
  Start();
  auto id = gen_->GetNodeID();
  ASSERT_FALSE(id.ok());
  // The description is added on top of the store's error, whose kind stays recognisable.
  EXPECT_TRUE(global::IsResourceNotFound(id.error()));
  EXPECT_EQ(id.error().Meta("describe"), "查询节点信息失败");
  // An absent domain list counts as an empty one, unlike the absent node above.
  EXPECT_THAT(*gen_->GetDomains(), ::testing::IsEmpty());
}

TEST_F(QueriesTest, TheFingerprintHashesTrimmedOutputsSortedByName) {
  WriteText(store_.dir / "etc" / "records.config", "CONFIG a 1\n  CONFIG keep 2  \nother\n");
  WriteText(store_.dir / "etc" / "b.config", "x\n");
  // The two commands are joined to "/keep/p;/zzz/p" and run as one script. The second matches no
  // line and adds nothing.
  conf_.unReloadableConf = {{"records.config", {"/keep/p", "/zzz/p"}},
                            {"b.config", {"p"}},
                            {"missing.config", {"p"}},
                            {"empty.config", {}}};
  Start();
  auto md5 = gen_->CalculateUnReloadableMd5();
  ASSERT_TRUE(md5.ok()) << md5.error().ToString();
  // The blanks around "CONFIG keep 2" are trimmed, and b.config comes first by name whatever the
  // configured order.
  EXPECT_EQ(*md5, Md5Hex("b.config:x\nrecords.config:CONFIG keep 2\n"));
  EXPECT_FALSE(store_.observer.logs->FilterMessage("不能重载配置").empty());
}

TEST_F(QueriesTest, NothingToFingerprintIsTheEmptyText) {
  conf_.unReloadableConf = {{"missing.config", {"p"}}};
  Start();
  // A skipped file leaves not even its name in the hashed text.
  EXPECT_EQ(*gen_->CalculateUnReloadableMd5(), "d41d8cd98f00b204e9800998ecf8427e");
}

// A configured file that is missing is left out; one that exists but cannot
// be read (a folder in its place fails even for root) fails the fingerprint
// as a file that cannot be opened.
TEST_F(QueriesTest, MissingFilesAreLeftOutAndUnreadableOnesFail) {
  std::filesystem::create_directories(store_.dir / "etc" / "folder.config");
  struct Case {
    std::string name;
    std::string describe;  // empty: no error
  };
  for (const Case& c : {Case{"missing.config", ""}, Case{"folder.config", "打开文件失败"}}) {
    SCOPED_TRACE(c.name);
    conf_.unReloadableConf = {{c.name, {"p"}}};
    Start();
    auto md5 = gen_->CalculateUnReloadableMd5();
    if (c.describe.empty()) {
      ASSERT_TRUE(md5.ok()) << md5.error().ToString();
      EXPECT_EQ(*md5, "d41d8cd98f00b204e9800998ecf8427e");
    } else {
      ASSERT_FALSE(md5.ok());
      EXPECT_TRUE(md5.error().Is(global::OperationFailed()));
      EXPECT_EQ(md5.error().Meta("describe"), c.describe);
      EXPECT_EQ(md5.error().Meta("file"), c.name);
    }
    Stop();
  }
}

TEST_F(QueriesTest, ScriptsThatDoNotCompileOrWouldWriteFail) {
  WriteText(store_.dir / "etc" / "records.config", "x\n");
  const std::string written = (store_.dir / "written").string();
  // The first script is an s command with no closing delimiter. The w and e commands are refused
  // by sed's sandbox mode while it compiles the script, so the check over /dev/null fails as well
  // and the error counts as a compile failure.
  for (const std::string& script : {std::string("s/a\\\\\\\\b"), "w " + written, "e touch " + written}) {
    SCOPED_TRACE(script);
    conf_.unReloadableConf = {{"records.config", {script}}};
    Start();
    auto md5 = gen_->CalculateUnReloadableMd5();
    ASSERT_FALSE(md5.ok());
    EXPECT_TRUE(md5.error().Is(global::OperationFailed()));
    EXPECT_EQ(md5.error().Meta("describe"), "编译pattern失败");
    EXPECT_EQ(md5.error().Meta("pattern"), script);
    EXPECT_FALSE(std::filesystem::exists(written));
    Stop();
  }
  conf_.unReloadableConf = {{"records.config", {"s/a\\\\\\\\b"}}};
  Start();
  // The literal holds four backslashes in a row, counted as two pairs that do not overlap, not
  // three.
  EXPECT_EQ(gen_->CalculateUnReloadableMd5().error().Meta("clash_count"), "2");
}

// A script that compiles but fails on the file's text: one that ends sed
// with a non-zero status while it runs (also status 1, which sed gives a
// script it cannot compile too) and one that prints more than the runner
// keeps.
TEST_F(QueriesTest, ScriptsThatFailWhileTheyRunGiveSedFileFailed) {
  WriteText(store_.dir / "etc" / "records.config", "x\n");
  // With the newline the file is one byte longer than the output the runner keeps.
  WriteText(store_.dir / "etc" / "big.config", std::string(xexec::kDefaultMaxOutput, 'y') + "\n");
  struct Case {
    std::string file;
    std::string script;
    std::string cause;
  };
  // q5 gives status 5, which needs no second run. "/x/q1" gives status 1 on the line x but
  // succeeds over /dev/null, where no line reaches it, so it counts as a failure at run time.
  for (const Case& c : {Case{"records.config", "q5", "exit status 5"}, Case{"records.config", "/x/q1", "exit status 1"},
                        Case{"big.config", "p", "sed output too large"}}) {
    SCOPED_TRACE(c.script);
    conf_.unReloadableConf = {{c.file, {c.script}}};
    Start();
    auto md5 = gen_->CalculateUnReloadableMd5();
    ASSERT_FALSE(md5.ok());
    EXPECT_TRUE(md5.error().Is(global::OperationFailed()));
    EXPECT_EQ(md5.error().Meta("describe"), "sed文件失败");
    EXPECT_EQ(md5.error().Meta("pattern"), c.script);
    // The file is named only for failures at run time; a compile failure concerns the script
    // alone.
    EXPECT_EQ(md5.error().Meta("file"), c.file);
    EXPECT_EQ(md5.error().Meta("clash_count"), "0");
    EXPECT_THAT(md5.error().ToString(), ::testing::HasSubstr(c.cause));
    Stop();
  }
}

}  // namespace
}  // namespace atscfggen
