// The BBR module: host facts, the watcher's file base, the fetch against a
// loopback module service, and the module file with "notify-bbr".
#include "internal/atscfggen/bbr.h"

#include <elf.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <thread>

#include "internal/atscfggen/testing_ops.h"

namespace atscfggen {
namespace {

using testsupport::ReadText;
using testsupport::WriteText;

// The value must be distinctive: TearDown searches every log line for it as a plain substring.
constexpr char kToken[] = "tok-secret-7f3a";

// A relocatable ELF object carrying a modinfo vermagic.
std::string Module(const std::string& release) {
  // A zero-filled 64-byte ELF header; only the magic, class and type are set below.
  std::string bytes(sizeof(Elf64_Ehdr), '\0');
  std::memcpy(bytes.data(), ELFMAG, SELFMAG);
  bytes[EI_CLASS] = ELFCLASS64;
  const uint16_t type = ET_REL;
  // The 16-bit object type directly follows the EI_NIDENT identification bytes, in the host's byte
  // order.
  std::memcpy(bytes.data() + EI_NIDENT, &type, sizeof(type));
  // The explicit length 21 (11 + NUL + 9) keeps the NUL inside the literal; without it the string
  // would end after "license=GPL" and carry no vermagic. The space after the release ends that
  // word, which the near-miss case "6.1.0-18-amd64x" relies on.
  bytes += std::string("license=GPL\0vermagic=", 21) + release + " SMP mod_unload modversions" + '\0';
  return bytes;
}

TEST(BbrHostTest, ReleaseFamilyAndKernelVersion) {
  testsupport::TempDir dir("bbr_host");
  const std::string path = (dir / "f").string();
  struct OsCase {
    const char* text;
    const char* family;
  };
  // The family follows the major release number, not the distribution's name: Rocky 8.6 gives
  // "cent8".
  for (const OsCase& c : {OsCase{"CentOS Linux release 7.9.2009 (Core)", "cent7"},
                          OsCase{"Rocky Linux release 8.6 (Green Obsidian)", "cent8"},
                          OsCase{"Debian 12", ""}}) {
    WriteText(path, c.text);
    EXPECT_EQ(TakeOs(path), c.family) << c.text;
  }
  EXPECT_EQ(TakeOs((dir / "missing").string()), "");

  struct KernelCase {
    const char* text;
    const char* version;  // empty: "invalid kernel version"
  };
  // The version stops before the distribution's suffix: "3.10.0-1160.el7.x86_64" gives
  // "3.10.0-1160" and "6.1.0-18-amd64" gives "6.1.0-18". A text without a build number, such as
  // "5.4", also counts.
  for (const KernelCase& c :
       {KernelCase{"Linux version 3.10.0-1160.el7.x86_64 (builder@x) (gcc 4.8.5) #1 SMP", "3.10.0-1160"},
        KernelCase{"Linux version 6.1.0-18-amd64 (debian-kernel@lists) #1 SMP", "6.1.0-18"},
        KernelCase{"Linux version 5.4 x", "5.4"}, KernelCase{"Linux version unknown", ""}}) {
    WriteText(path, c.text);
    auto v = TakeKernelVersion(path);
    if (*c.version) {
      ASSERT_TRUE(v.ok()) << c.text;
      EXPECT_EQ(*v, c.version);
    } else {
      ASSERT_FALSE(v.ok());
      EXPECT_EQ(v.error().Text(), "invalid kernel version");
    }
  }
  WriteText(path, "Linux version 6.1.0-18-amd64 (x) #1");
  // The release keeps the "-amd64" that the version drops, because a module's vermagic names the
  // full release.
  EXPECT_EQ(*TakeKernelRelease(path), "6.1.0-18-amd64");
}

TEST(BbrHostTest, OnlyAModuleForTheRunningKernelPasses) {
  // The returned error converts to true when set, so EXPECT_FALSE means the module was accepted.
  EXPECT_FALSE(CheckKernelModule(Module("6.1.0-18-amd64"), "6.1.0-18-amd64"));
  EXPECT_TRUE(CheckKernelModule(Module("6.1.0-17-amd64"), "6.1.0-18-amd64"));
  // The wanted release is a prefix of this one, so comparing only the leading characters would
  // wrongly accept it.
  EXPECT_TRUE(CheckKernelModule(Module("6.1.0-18-amd64x"), "6.1.0-18-amd64"));
  EXPECT_TRUE(CheckKernelModule("#!/bin/sh\nrm -rf /\n", "6.1.0-18-amd64"));
  std::string executable = Module("6.1.0-18-amd64");
  const uint16_t exec = ET_EXEC;
  // Only the type changes; the vermagic still matches, so the refusal must come from the object
  // type.
  std::memcpy(executable.data() + EI_NIDENT, &exec, sizeof(exec));
  EXPECT_TRUE(CheckKernelModule(executable, "6.1.0-18-amd64"));
  std::string noMagic = Module("x");
  // Cutting back to the bare header removes the whole modinfo text, leaving a relocatable object
  // with no vermagic.
  noMagic.resize(sizeof(Elf64_Ehdr));
  EXPECT_TRUE(CheckKernelModule(noMagic, "6.1.0-18-amd64"));
}

// The module service: POST /api/bbr answers a link; GET of the link serves
// the module. Each answer can be changed by the test.
class ModuleService {
 public:
  ModuleService() {
    server_.Post("/api/bbr", [this](const httplib::Request& req, httplib::Response& res) {
      // Handlers run on the server's threads, so the recorded request and the configured answer
      // are shared under mu_.
      std::lock_guard l(mu_);
      authorization = req.get_header_value("Authorization");
      contentType = req.get_header_value("Content-Type");
      body = req.body;
      res.status = postStatus;
      res.set_content(reply, "application/json");
    });
    server_.Get("/ko/tcp.ko", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard l(mu_);
      // Counted before the status is chosen, so a refused or redirected download counts too.
      ++downloads;
      res.status = getStatus;
      if (!location.empty()) res.set_header("Location", location);
      res.set_content(module, "application/octet-stream");
    });
    // Binding before the thread starts fixes the port, so Base() is valid once the constructor
    // returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() before the accept loop has started would be lost and the join
    // below would wait for ever (a service the test never calls).
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~ModuleService() {
    server_.stop();
    thread_.join();
  }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  std::mutex mu_;
  int postStatus = 200;
  int getStatus = 200;
  std::string reply = R"({"link":"ko/tcp.ko"})";
  std::string module;
  std::string location;
  std::string authorization, contentType, body;
  int downloads = 0;

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

class BbrFetchTest : public testing::OpsFixture {
 protected:
  void SetUp() override {
    // The host files must hold these facts before a test calls get, which reads them for the
    // request and the module check.
    WriteText(paths_.procVersion, "Linux version 6.1.0-18-amd64 (debian-kernel@lists.debian.org) #1 SMP\n");
    WriteText(paths_.redhatRelease, "CentOS Linux release 7.9.2009 (Core)");
    service_.module = Module("6.1.0-18-amd64");
    Start();
    conf::Conf c;
    // The address carries the API path, while links resolve against the service's root.
    c.bbr.addr = service_.Base() + "/api/bbr";
    c.bbr.token = kToken;
    watcher_ = std::make_unique<BbrWatcher>(store_.logger, paths_);
    watcher_->Commit(nullptr, c);
  }
  void TearDown() override {
    // The watcher goes first because its destructor waits for running fetches, which use the
    // generator. The log scan comes last so that it also sees lines written while stopping.
    watcher_.reset();
    Stop();
    // The token never reaches a log.
    for (const auto& e : store_.observer.logs->All())
      EXPECT_EQ(e.json.find(kToken), std::string::npos) << e.json;
  }
  // The fetch was refused: nothing stored, no file, the reason logged.
  void ExpectRefused(const char* message) {
    // The message also tells the stage: one text is for the failed link request, another for a
    // failed download or a refused module.
    EXPECT_FALSE(store_.observer.logs->FilterMessage(message).empty()) << message;
    EXPECT_FALSE(std::filesystem::exists(paths_.bbrModule));
    // A stored module would wake the render loop and raise this count above one.
    EXPECT_EQ(deliveries_.FlushCount(), 1u) << "no render pass";
  }

  ModuleService service_;
  std::unique_ptr<BbrWatcher> watcher_;
};

TEST_F(BbrFetchTest, ACheckedModuleIsStoredWrittenAndAnnounced) {
  EXPECT_EQ(watcher_->fileAddr(), service_.Base());
  {
    std::lock_guard l(service_.mu_);
    // The relative link resolves to Base() + "/ko/tcp.ko", the path the GET handler serves. The
    // digest is taken from the served bytes, so the optional check runs and passes.
    service_.reply = R"({"link":"ko/tcp.ko","sha256":")" + Sha256Hex(service_.module) + "\"}";
  }
  watcher_->get(*gen_);
  EXPECT_FALSE(deliveries_.Bbr(1)) << "no node order: the switch is off";
  EXPECT_EQ(ReadText(paths_.bbrModule), service_.module);
  // The mask leaves out the set-id and sticky bits, so only the read, write and execute bits are
  // compared with 0755.
  EXPECT_EQ(std::filesystem::status(paths_.bbrModule).permissions() & std::filesystem::perms::all,
            static_cast<std::filesystem::perms>(0755));
  std::lock_guard l(service_.mu_);
  // The token is the whole header value, with no scheme word before it.
  EXPECT_EQ(service_.authorization, kToken);
  EXPECT_EQ(service_.contentType, "application/json; charset=utf-8");
  // The text is compared exactly, so member order, tabs and the final newline count. The kernel
  // member is the short version, not the full release.
  EXPECT_EQ(service_.body, "{\n\t\"kernel\": \"6.1.0-18\",\n\t\"os\": \"cent7\"\n}\n");
  EXPECT_FALSE(store_.observer.logs->FilterMessage("获取内核模块成功").empty());
  EXPECT_FALSE(store_.observer.logs->FilterMessage("BBR模块服务使用明文http，令牌和模块未受保护").empty());
}

TEST_F(BbrFetchTest, ARefusedRequestFetchesNothing) {
  service_.postStatus = 403;
  watcher_->get(*gen_);
  ExpectRefused("请求获取内核模块失败");
  // Without an accepted reply there is no link, so the download must not even be tried.
  EXPECT_EQ(service_.downloads, 0);
}

TEST_F(BbrFetchTest, AMissingModuleStoresNothing) {
  service_.getStatus = 404;
  watcher_->get(*gen_);
  ExpectRefused("获取内核文件失败");
}

TEST_F(BbrFetchTest, AModuleForAnotherKernelIsRefused) {
  // Only the build number differs from the running release, 17 against 18.
  service_.module = Module("6.1.0-17-amd64");
  watcher_->get(*gen_);
  ExpectRefused("获取内核文件失败");
}

TEST_F(BbrFetchTest, AChecksumThatDoesNotMatchIsRefused) {
  // The module itself is valid for this kernel, so only the digest can cause the refusal.
  service_.reply = R"({"link":"ko/tcp.ko","sha256":"00"})";
  watcher_->get(*gen_);
  ExpectRefused("获取内核文件失败");
}

TEST_F(BbrFetchTest, ARedirectToAnotherHostIsNotFollowed) {
  ModuleService other;
  // The other host serves a module that would pass every check, so following the redirect would
  // store it and fail the test.
  other.module = service_.module;
  service_.getStatus = 302;
  service_.location = other.Base() + "/ko/tcp.ko";
  watcher_->get(*gen_);
  ExpectRefused("获取内核文件失败");
  EXPECT_EQ(other.downloads, 0);
}

TEST_F(BbrFetchTest, AnUnreadableKernelVersionSendsNothing) {
  // Replaces the text written by SetUp; the watcher reads the file again for each fetch.
  WriteText(paths_.procVersion, "Linux version unknown");
  watcher_->get(*gen_);
  EXPECT_FALSE(store_.observer.logs->FilterMessage("获取内核信息失败").empty());
  // An empty body shows that no POST reached the service.
  EXPECT_TRUE(service_.body.empty());
}

TEST_F(BbrFetchTest, WithoutAnAddressTheFetchIsSkipped) {
  // Committing a default configuration replaces the address that SetUp configured.
  watcher_->Commit(nullptr, conf::Conf());
  watcher_->get(*gen_);
  EXPECT_FALSE(store_.observer.logs->FilterMessage("没有配置获取bbr的接口，跳过获取模块调用").empty());
}

class BbrNodeTest : public testing::OpsFixture {};

TEST_F(BbrNodeTest, TheSwitchIsAnnouncedWithoutAModuleAndTheFileIsLeftAlone) {
  WriteText(paths_.procVersion, "Linux version 6.1.0-18-amd64 (x) #1 SMP\n");
  Start();
  model::NodeConfig node;
  node.set_id("n");
  node.set_port_begin(10000);
  node.set_port_end(60000);
  node.set_enable_bbr(true);
  // A begin of 0 makes the order illegal. It must be rejected before a fetch starts, which the log
  // count at the end proves.
  node.set_port_begin(0);
  ASSERT_TRUE(gen_->SetNodeConfig(node)) << "refused: no fetch";
  node.set_port_begin(10000);
  ASSERT_FALSE(gen_->SetNodeConfig(node));
  // The announcement follows the order's switch alone and does not wait for a module file.
  EXPECT_TRUE(deliveries_.Bbr(1));
  EXPECT_FALSE(std::filesystem::exists(paths_.bbrModule));
  // The fetch started after the commit (no address configured here).
  EXPECT_TRUE(store_.WaitLog("没有配置获取bbr的接口，跳过获取模块调用"));
  Stop();
  gen_.reset();  // joins the fetch
  // Two orders were sent but only the accepted one may fetch. The count is final because the fetch
  // has been joined.
  EXPECT_EQ(store_.observer.logs->FilterMessage("没有配置获取bbr的接口，跳过获取模块调用").size(), 1u);
}

}  // namespace
}  // namespace atscfggen
