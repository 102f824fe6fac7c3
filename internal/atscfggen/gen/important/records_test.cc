/*
 * Checks the path from node settings to the finished texts of records.config and storage.config,
 * refusals included. A made-up host supplies the memory and partition sizes, so the expected cache
 * sizes follow from numbers in the tests, while the folder tests work on the real file system
 * inside a temporary directory. The builders' structures are checked first and then the text
 * rendered from them. A golden file pins records.config as a whole, and other tests match single
 * lines of it.
 */
#include "internal/atscfggen/gen/important/records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>

#include "internal/global/errors.h"
#include "tests/support/temp_dir.h"

namespace atscfggen::important {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Both lambdas capture their number by value, so the returned HostFacts stays valid after this
// call. The partition lookup ignores its path; a test that cares about the path replaces that
// function.
HostFacts Facts(uint64_t memory, uint64_t partition) {
  HostFacts h;
  h.totalMemory = [memory]() -> xerrors::Result<uint64_t> { return memory; };
  h.partitionSize = [partition](const std::string&) -> xerrors::Result<uint64_t> { return partition; };
  return h;
}

// Shares are in hundredths of a percent, so the default 8000 means 80 % of the partition.
model::NodeConfig Node(const std::string& cachePath, int64_t diskShare = 8000) {
  model::NodeConfig n;
  n.set_cache_path(cachePath);
  n.set_disk_cache_proportion(diskShare);
  return n;
}

// One path is relative and one absolute on purpose: both must end up below tsOriginConfigPath.
entity::ConfigurationOption Conf() {
  entity::ConfigurationOption c;
  c.tsOriginConfigPath = "/opt/ats/etc/trafficserver";
  c.certPath = "ssl";
  c.priPath = "/pri";
  return c;
}

// The first case has neither a path nor a share and expects the path message, which fixes the
// order of the checks. The newline case would otherwise put a second line into storage.config.
TEST(NodeArgsTest, Refusals) {
  struct Case {
    std::string path;
    int64_t share;
    const char* describe;
  };
  const Case cases[] = {
      {"", 0, "节点的磁盘缓存路径为空"},
      {"", 8000, "节点的磁盘缓存路径为空"},
      {"/data/cache", 0, "磁盘缓存使用率为空"},
      {"/data/my cache", 8000, "非法的磁盘缓存路径"},
      {"/data/cache\n/etc 1", 8000, "非法的磁盘缓存路径"},
  };
  for (const auto& c : cases) {
    auto r = IntoArgsForNode(Conf(), Node(c.path, c.share));
    ASSERT_FALSE(r.ok()) << c.path;
    EXPECT_TRUE(r.error().Is(global::ConfigNodeIllegal()));
    EXPECT_EQ(r.error().Meta("describe"), c.describe);
  }
  auto ok = IntoArgsForNode(Conf(), Node("/data/cache"));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->CertPath, "/opt/ats/etc/trafficserver/ssl");
  EXPECT_EQ(ok->PriPath, "/opt/ats/etc/trafficserver/pri");  // an absolute name stays under the folder
  // An empty name yields the folder itself, without a trailing slash.
  auto conf = Conf();
  conf.priPath = "";
  EXPECT_EQ(IntoArgsForNode(conf, Node("/data/cache"))->PriPath, "/opt/ats/etc/trafficserver");
}

TEST(MakeRecordTest, MemoryShareWithItsFloor) {
  auto obs = logkit::NewObserver();
  NodeArgs a;
  a.MemCacheProportion = 1000;
  a.MaxSingleFileCacheInMemory = 1048576;
  a.MaxSingleFileCacheInDisk = 1073741824;
  // 1000 is 10 %: 8589934592 * 1000 / 10000 = 858993459.2, and the fraction is dropped.
  EXPECT_EQ(MakeRecord(a, Facts(8589934592, 0), obs.logger).memcachesize(), 858993459u);
  a.MemCacheProportion = 0;
  auto floor = MakeRecord(a, Facts(8589934592, 0), obs.logger);
  EXPECT_EQ(floor.memcachesize(), kMinCacheSize);
  // Never all defaults: an all-default record would read back as absent.
  EXPECT_GT(model::RecordData(floor).ByteSizeLong(), 0u);
  // The share is still 0 here, so the floor would be the result even with readable memory. The log
  // count below is what shows that the failure was noticed, and that the earlier calls logged
  // nothing.
  HostFacts broken = Facts(0, 0);
  broken.totalMemory = []() -> xerrors::Result<uint64_t> { return xerrors::Error::Plain("no /proc"); };
  EXPECT_EQ(MakeRecord(a, broken, obs.logger).memcachesize(), kMinCacheSize);
  EXPECT_EQ(obs.logs->FilterMessage("获取虚拟内存失败").size(), 1u);
  // The values are positional and follow the field order of NodeArgs: the disk file limit comes
  // before the memory file limit. Swapping them would still compile, but the two lines matched
  // below would trade values.
  const std::string text = RenderRecord(MakeRecord(NodeArgs{1000, "", 1, 1073741824, 1048576, "/c", ""},
                                                   Facts(8589934592, 0), obs.logger));
  // The line ends on both sides make each match cover a whole line, not a part of a longer one.
  EXPECT_THAT(text, HasSubstr("\nCONFIG proxy.config.cache.ram_cache_cutoff INT 1048576\n"));
  EXPECT_THAT(text, HasSubstr("\nCONFIG proxy.config.cache.max_doc_size INT 1073741824\n"));
  EXPECT_THAT(text, HasSubstr("\nCONFIG proxy.config.cache.ram_cache.size INT 858993459\n"));
  // With no ports given only the added 80 is left, and its trailing blank stays before the line
  // end.
  EXPECT_THAT(text, HasSubstr("\nCONFIG proxy.config.http.server_ports STRING 80 \n"));
  EXPECT_THAT(text, HasSubstr("\nCONFIG proxy.config.ssl.server.cert.path STRING /c\n"));
  EXPECT_THAT(text, Not(HasSubstr("private_key.path")));  // empty path: the line stays empty
  // A brace left in the text would mean a template field that was not filled.
  EXPECT_THAT(text, Not(HasSubstr("{")));
}

// records.config byte for byte (testdata/records.config; regenerate with
// CORVANE_WRITE_GOLDEN=1 after a deliberate change of the template).
TEST(RenderRecordTest, Golden) {
  // The ports are a TLS and an HTTP/2 one without port 80, so the golden text also covers the
  // entry that PortsText adds.
  model::RecordData r;
  for (auto [proto, port] : {std::pair{model::ListenPort::HTTPS, 443}, {model::ListenPort::HTTP2, 8443}}) {
    auto* p = r.add_ports();
    p->set_protocol(proto);
    p->set_port(port);
  }
  r.set_memcachesize(858993459);
  r.set_memsinglefilemaxsize(1048576);
  r.set_disksinglefilemaxsize(1073741824);
  r.set_certpath("/opt/ats/etc/trafficserver/ssl");
  r.set_pripath("/opt/ats/etc/trafficserver/pri");
  const std::string golden = std::string(ATSCFGGEN_IMPORTANT_TESTDATA) + "/records.config";
  // Writing comes before the comparison, so a run with the variable set compares the file with
  // what it has just written. Only a run without it tests anything.
  if (getenv("CORVANE_WRITE_GOLDEN")) testsupport::WriteText(golden, RenderRecord(r));
  EXPECT_EQ(RenderRecord(r), testsupport::ReadText(golden));
}

// The generator refuses to start on a template that a render would choke on.
TEST(CheckRecordsTemplateTest, TheCompiledInTemplateParsesAndBrokenOnesAreNamed) {
  // An Error converts to true when it holds a failure, so false means the template was accepted.
  EXPECT_FALSE(CheckRecordsTemplate());
  struct Case {
    const char* what;
    const char* text;
    const char* fault;  // part of the error text; empty: accepted
  };
  // The last two cases have a known field and sound braces; they fail only if the check really
  // formats the value with its numeric type.
  const Case cases[] = {
      {"every field", "{ports}{memCacheSize}{memSingleFileMaxSize}{diskSingleFileMaxSize}{certPath}{priPath}", ""},
      {"no field", "# only fixed settings\n", ""},
      {"escaped braces", "{{literal}} {ports}", ""},
      {"unknown field", "CONFIG a INT {memCacheSizes}\n", "argument not found"},
      {"unclosed field", "CONFIG a STRING {ports\n", "records template: "},
      {"lone closing brace", "CONFIG a INT 1}\n", "records template: "},
      {"bad format spec", "{memCacheSize:q}", "records template: "},
      {"text spec on a number", "{memCacheSize:s}", "records template: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    xerrors::Error err = CheckRecordsTemplate(c.text);
    // An empty fault text marks a template that must be accepted; the checks of the error text
    // below do not apply to it.
    if (*c.fault == 0) {
      EXPECT_FALSE(err) << err.ToString();
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_EQ(err.reason(), global::OperationFailed().reason()) << err.ToString();
    EXPECT_THAT(err.ToString(), HasSubstr("records.config模板无法解析"));
    EXPECT_THAT(err.ToString(), HasSubstr(c.fault));
  }
}

// Whether 80 is present is decided by port number alone: in the last case "80:ssl" counts, and no
// second 80 is added. An added 80 goes to the end, not into port order.
TEST(PortsTextTest, AlwaysPlain80) {
  auto ports = [](std::vector<std::pair<model::ListenPort::Protocol, int>> list) {
    model::RecordData r;
    for (auto [proto, port] : list) {
      auto* p = r.add_ports();
      p->set_protocol(proto);
      p->set_port(port);
    }
    return PortsText(r);
  };
  using P = model::ListenPort;
  EXPECT_EQ(ports({}), "80 ");
  EXPECT_EQ(ports({{P::HTTPS, 443}, {P::HTTP2, 8443}}), "443:ssl 8443:proto=http2;http:ssl 80 ");
  EXPECT_EQ(ports({{P::HTTPS, 443}, {P::HTTP, 8080}}), "443:ssl 8080 80 ");
  EXPECT_EQ(ports({{P::HTTP, 80}, {P::HTTPS, 443}}), "80 443:ssl ");
  EXPECT_EQ(ports({{P::HTTPS, 80}}), "80:ssl ");
}

TEST(MakeStorageTest, TheCacheFolderAndItsPartition) {
  testsupport::TempDir dir("storage");
  NodeArgs a;
  a.DiskCacheProportion = 8000;
  // The trailing slash is deliberate: the partition lookup must get the path without it, while the
  // storage line keeps the path as configured.
  a.CachePath = (dir / "data" / "cache").string() + "/";
  std::string measured;
  HostFacts facts = Facts(0, 1099511627776);
  facts.partitionSize = [&](const std::string& p) -> xerrors::Result<uint64_t> {
    measured = p;
    return uint64_t{1099511627776};
  };
  auto s = MakeStorage(a, facts);
  ASSERT_TRUE(s.ok()) << s.error().ToString();
  EXPECT_EQ(measured, (dir / "data" / "cache").string());
  // 80 % of 1099511627776 is 879609302220.8, cut down to whole bytes.
  EXPECT_EQ(RenderStorage(*s), a.CachePath + " 879609302220");
  struct stat st {};
  ASSERT_EQ(::stat(measured.c_str(), &st), 0);
  // The full mode is expected whatever the umask; with a umask of 022, a plain mkdir would leave
  // 0755.
  EXPECT_EQ(st.st_mode & 0777, 0777u);  // made here
  // An existing folder keeps its mode.
  std::filesystem::create_directories(dir / "kept");
  ::chmod((dir / "kept").c_str(), 0750);
  a.CachePath = (dir / "kept").string();
  ASSERT_TRUE(MakeStorage(a, facts).ok());
  ASSERT_EQ(::stat((dir / "kept").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  // A small partition: the floor.
  EXPECT_EQ(MakeStorage(a, Facts(0, 1000))->usagesize(), kMinCacheSize);
}

TEST(MakeStorageTest, Refusals) {
  testsupport::TempDir dir("storage");
  NodeArgs a;
  a.DiskCacheProportion = 8000;
  a.CachePath = "cache";
  auto rel = MakeStorage(a, Facts(0, 1));
  EXPECT_EQ(rel.error().Meta("describe"), "不能使用相对路径");
  EXPECT_EQ(rel.error().Meta("path"), "cache");
  // A regular file stands where a parent folder is needed, so creating the folder fails for every
  // user, root included.
  testsupport::WriteText(dir / "file", "x");
  a.CachePath = (dir / "file" / "cache").string();
  auto mk = MakeStorage(a, Facts(0, 1));
  EXPECT_EQ(mk.error().Meta("describe"), "创建缓存目录失败");
  a.CachePath = (dir / "ok").string();
  HostFacts none = Facts(0, 1);
  none.partitionSize = [](const std::string&) -> xerrors::Result<uint64_t> {
    return xerrors::Error::Plain("[path: \"x\"]: 为查询到该文件的挂在设备");
  };
  auto part = MakeStorage(a, none);
  EXPECT_TRUE(part.error().Is(global::OperationFailed()));
  // The lookup's own error must survive as the cause, with its text unchanged.
  EXPECT_EQ(part.error().cause().Text(), "[path: \"x\"]: 为查询到该文件的挂在设备");
  // With the switch the folder is not made.
  ::setenv("corvane_qx_disable_auto_make_cache_dir", "true", 1);
  // The variable belongs to the whole process, so it is removed again at the end; otherwise later
  // tests would get no folders either.
  a.CachePath = (dir / "not-made").string();
  EXPECT_TRUE(MakeStorage(a, Facts(0, 1)).ok());
  EXPECT_FALSE(std::filesystem::exists(dir / "not-made"));
  ::unsetenv("corvane_qx_disable_auto_make_cache_dir");
}

}  // namespace
}  // namespace atscfggen::important
