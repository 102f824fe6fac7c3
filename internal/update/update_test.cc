#include "internal/update/update.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <openssl/evp.h>

#include "internal/global/errors.h"
#include "pkg/xcompress/testing.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace update {
namespace {

namespace fs = std::filesystem;
using xcompress::testing::TarEntry;
using xcompress::testing::TarGz;

std::string ReadText(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A connection to port `addr` on the IPv4 loopback; -1 when refused.
int Dial(const std::string& addr) {
  auto colon = addr.rfind(':');
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A client can connect to what ListenTCP opened.
bool Connects(const std::string& addr) {
  int fd = Dial(addr);
  if (fd >= 0) ::close(fd);
  return fd >= 0;
}

TEST(ListenTCPTest, OpensAListeningSocket) {
  auto fd = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(fd.ok()) << fd.error().ToString();
  std::string addr = LocalAddress(*fd);
  EXPECT_EQ(addr.rfind("127.0.0.1:", 0), 0u) << addr;
  EXPECT_TRUE(Connects(addr));
  EXPECT_EQ(::fcntl(*fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);

  // The port is taken now.
  auto again = ListenTCP(addr);
  ASSERT_FALSE(again.ok());
  EXPECT_NE(again.error().ToString().find("listen tcp " + addr), std::string::npos) << again.error().ToString();
  ::close(*fd);
}

TEST(ListenTCPTest, AnEmptyHostListensEverywhere) {
  auto fd = ListenTCP(":0");
  ASSERT_TRUE(fd.ok()) << fd.error().ToString();
  std::string addr = LocalAddress(*fd);
  EXPECT_TRUE(Connects(addr)) << addr;  // reachable over IPv4 loopback
  ::close(*fd);
}

TEST(ListenTCPTest, RefusesMalformedAddresses) {
  for (const char* addr : {"127.0.0.1", "1:2:3", "[::1", "[::1]", "no-such-host.invalid:80", "127.0.0.1:http-nope"}) {
    auto fd = ListenTCP(addr);
    EXPECT_FALSE(fd.ok()) << addr;
    if (!fd.ok()) {
      EXPECT_EQ(fd.error().ToString().rfind(std::string("listen tcp ") + addr + ": ", 0), 0u);
    }
  }
}

TEST(PidFileTest, WritesThePidWithoutLineEndAndReplacesTheOldFile) {
  std::string tmpl = (fs::temp_directory_path() / "update_test.XXXXXX").string();
  fs::path dir = ::mkdtemp(tmpl.data());
  fs::path pid = dir / "node.pid";
  std::ofstream(pid) << "old contents\n";
  ASSERT_FALSE(WritePidFile(pid.string(), 4242));
  EXPECT_EQ(ReadText(pid), "4242");
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(dir)) files += e.is_regular_file();
  EXPECT_EQ(files, 1u);  // no temporary file left behind
  EXPECT_TRUE(WritePidFile((dir / "missing" / "node.pid").string(), 1));
  fs::remove_all(dir);
}

TEST(ListenTCPTest, ASecondAgentCannotShareTheAddress) {
  // The sockets share their port for the upgrade's sake, yet a second
  // ListenTCP on a taken address still fails.
  auto first = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(first.ok());
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(ListenTCP(LocalAddress(*first)).ok());
  ::close(*first);
}

// Set by the hand-over test for the copy it starts: "<folder>|<address>".
constexpr const char kCopyRole[] = "UPDATE_TEST_PLAY_COPY";

bool AwaitReadable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, timeout_ms) == 1;
}

// The new copy's part, played by this program when the hand-over test starts
// it: it takes the socket passed on, says that it waits for the stores,
// waits, reports ready and answers one connection with "copy". It ends
// before any test runs.
[[noreturn]] void PlayCopy(const std::string& role) {
  const fs::path dir = role.substr(0, role.find('|'));
  const std::string addr = role.substr(role.find('|') + 1);
  auto upg = NewUpgrader("");
  if (!upg.ok()) std::_Exit(4);
  auto fd = (*upg)->Listen("tcp", addr);
  if (!fd.ok()) std::_Exit(5);
  std::ofstream(dir / "waiting").close();
  (*upg)->AwaitStores();
  std::ofstream(dir / "stores").close();
  if ((*upg)->Ready()) std::_Exit(6);
  if (!AwaitReadable(*fd, 30000)) std::_Exit(7);
  int c = ::accept(*fd, nullptr, nullptr);
  if (c < 0 || ::write(c, "copy", 4) != 4) std::_Exit(8);
  ::close(c);
  std::_Exit(0);
}

const bool kPlayedTheCopy = [] {
  const char* role = std::getenv(kCopyRole);
  if (role && std::getenv("CORVANE_UPGRADE_LISTENERS")) PlayCopy(role);
  return false;
}();

// One test: a process has one handle. The copy is this test program (see
// PlayCopy); the agent's own upgrade is exercised by its process tests.
TEST(UpgraderTest, TheCopyOpensNoStoreBeforeTheOldProcessSaysSoAndTakesTheListenerWhenReady) {
  ASSERT_FALSE(kPlayedTheCopy);
  testsupport::TempDir dir("upgrader_test");
  auto upg = NewUpgrader((dir / "node.pid").string());
  ASSERT_TRUE(upg.ok()) << upg.error().ToString();
  EXPECT_FALSE(NewUpgrader("").ok());

  auto fd = (*upg)->Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(fd.ok());
  const std::string addr = LocalAddress(*fd);
  EXPECT_FALSE((*upg)->Listen("udp", "127.0.0.1:0").ok());
  (*upg)->AwaitStores();  // not started by an upgrade: nothing to wait for
  ASSERT_FALSE((*upg)->Ready());
  EXPECT_EQ(ReadText(dir / "node.pid"), std::to_string(::getpid()));
  EXPECT_EQ((*upg)->AwaitOutcome(), Upgrader::Outcome::kNone);
  EXPECT_FALSE((*upg)->Divert());  // no upgrade: the listener stays

  auto obs = logkit::NewObserver();
  auto handler = HandleSIGHUP(*upg, obs.logger);
  ::setenv(kCopyRole, (dir.path().string() + "|127.0.0.1:0").c_str(), 1);
  std::atomic<int> shut{0};
  // The handler stops nothing: this process serves on until the copy asks
  // for the stores.
  EXPECT_FALSE(handler(SIGHUP, [&] { ++shut; }));
  ::unsetenv(kCopyRole);
  ASSERT_EQ(obs.logs->FilterMessage("开始进入升级handle").size(), 1u);
  EXPECT_TRUE(obs.logs->FilterMessage("升级可能失败").empty());

  // A second SIGHUP while the upgrade is under way stops nothing either.
  std::atomic<int> second{0};
  EXPECT_FALSE(handler(SIGHUP, [&] { ++second; }));
  auto warned = obs.logs->FilterMessage("升级可能失败");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].entry.level, logkit::Level::kWarn);
  EXPECT_NE(warned[0].json.find("already under way"), std::string::npos);

  // The copy runs, asks for our stores (this process is released: once) and
  // waits for them; meanwhile new connections are still ours.
  ASSERT_TRUE(testsupport::WaitFor([&] { return fs::exists(dir / "waiting"); }, 30000));
  ASSERT_TRUE(testsupport::WaitFor([&] { return shut.load() == 1; }, 30000));
  EXPECT_FALSE(fs::exists(dir / "stores"));
  for (int i = 0; i < 3; ++i) {
    int c = Dial(addr);
    ASSERT_GE(c, 0);
    ASSERT_TRUE(AwaitReadable(*fd, 10000));
    int taken = ::accept(*fd, nullptr, nullptr);
    EXPECT_GE(taken, 0);
    ::close(taken);
    ::close(c);
  }

  // We give the listener up: a connection from now on waits for the copy,
  // even while our socket is still open. Our stores are closed: the copy
  // goes on, reports ready and answers it.
  EXPECT_TRUE((*upg)->Divert());
  int early = Dial(addr);
  ASSERT_GE(early, 0);
  EXPECT_FALSE(AwaitReadable(*fd, 200));
  (*upg)->StoresReleased();
  EXPECT_EQ((*upg)->AwaitOutcome(), Upgrader::Outcome::kHandedOver);
  EXPECT_EQ(shut.load(), 1);
  EXPECT_EQ(second.load(), 0);
  EXPECT_TRUE(fs::exists(dir / "stores"));
  EXPECT_EQ(obs.logs->FilterMessage("升级完成").size(), 1u);
  ASSERT_TRUE(AwaitReadable(early, 30000));
  char buf[8] = {};
  EXPECT_EQ(std::string(buf, std::max<ssize_t>(::read(early, buf, sizeof buf), 0)), "copy");
  ::close(early);
  ::close(*fd);

  // Handed over: a further SIGHUP starts nothing.
  EXPECT_FALSE(handler(SIGHUP, [&] { ++shut; }));
  EXPECT_EQ(shut.load(), 1);
  EXPECT_EQ(obs.logs->FilterMessage("升级可能失败").size(), 2u);
}

// In a process of its own (one handle per process): a build that fails
// after Listen hands its socket back, and the next build's Listen for the
// address gets that socket, with the connection that waited on it.
void ListenAgainAfterAFailedBuild() {
  auto fail = [](const std::string& why) {
    std::fprintf(stderr, "%s\n", why.c_str());
    std::_Exit(1);
  };
  auto upg = NewUpgrader("");
  if (!upg.ok()) fail(upg.error().ToString());
  auto first = (*upg)->Listen("tcp", "127.0.0.1:0");
  if (!first.ok()) fail(first.error().ToString());
  const std::string addr = LocalAddress(*first);
  const int waiting = Dial(addr);
  if (waiting < 0) fail("no connection to " + addr);
  // The failed build: its server never ran, its descriptor is closed.
  (*upg)->GiveBack();
  ::close(*first);
  auto again = (*upg)->Listen("tcp", "127.0.0.1:0");
  if (!again.ok()) fail(again.error().ToString());
  if (LocalAddress(*again) != addr) fail("the next build listens on " + LocalAddress(*again) + ", not on " + addr);
  if (!AwaitReadable(*again, 10000)) fail("the connection that waited is not there");
  const int taken = ::accept(*again, nullptr, nullptr);
  if (taken < 0 || ::write(waiting, "x", 1) != 1) fail("cannot take the connection that waited");
  char byte = 0;
  if (::read(taken, &byte, 1) != 1 || byte != 'x') fail("the connection taken is not the one that waited");
  // Built: nothing is left to hand out.
  if ((*upg)->Ready()) fail("ready");
  std::_Exit(0);
}

TEST(UpgraderTest, AFailedBuildHandsItsSocketBackToTheNextBuild) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(ListenAgainAfterAFailedBuild(), testing::ExitedWithCode(0), "");
}

// Every update runs with TMPDIR pointing into a folder of the test, so the
// removal of the package folder can be checked.
class UpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TMPDIR", tmp_.path().c_str(), 1);
    restore_ = logkit::ReplaceGlobals(obs_.logger);
  }
  void TearDown() override {
    restore_();
    ::unsetenv("TMPDIR");
  }

  static std::string Package(const std::string& script, std::vector<TarEntry> more = {}) {
    std::vector<TarEntry> entries = {{.name = "update.sh", .data = script},
                                     {.name = "exit-code-composition.txt.toml", .data = "[issue.a.codes]\n3 = \"three\"\n"}};
    entries.insert(entries.end(), more.begin(), more.end());
    return TarGz(entries);
  }
  xerrors::Error Run(const std::string& pkg, std::string* output = nullptr, const std::vector<std::string>& env = {},
                     bool detail = false) {
    std::istringstream in(pkg);
    std::ostringstream out;
    auto err = Update(in, env, {WithOutput(&out), WithDetailInfo(detail)});
    if (output) *output = out.str();
    return err;
  }

  testsupport::TempDir tmp_{"update_test"};
  logkit::Observer obs_ = logkit::NewObserver();
  std::function<void()> restore_;
};

TEST_F(UpdateTest, RunsTheScriptInItsFolderAndRemovesTheFolder) {
  std::string output;
  std::string pkg = Package("echo out; echo err >&2; cat data.txt; echo \"$A\"; stat -c %a .; pwd\n",
                            {{.name = "data.txt", .data = "payload\n"}});
  ASSERT_FALSE(Run(pkg, &output, {"A=from-request"}));
  EXPECT_EQ(output.substr(0, output.rfind("update****")),
            "out\nerr\npayload\nfrom-request\n700\n" + tmp_.path().string() + "/");
  EXPECT_TRUE(tmp_.Names().empty());

  // The package's digest and the names of the entries are logged, their
  // values are not.
  auto ran = obs_.logs->FilterMessage("run update package");
  ASSERT_EQ(ran.size(), 1u);
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(pkg.data(), pkg.size(), md, &len, EVP_sha256(), nullptr);
  char hex[65];
  for (int i = 0; i < 32; ++i) std::snprintf(hex + 2 * i, 3, "%02x", md[i]);
  EXPECT_NE(ran[0].json.find(hex), std::string::npos) << ran[0].json;
  EXPECT_NE(ran[0].json.find("\"A\""), std::string::npos) << ran[0].json;
  EXPECT_EQ(ran[0].json.find("from-request"), std::string::npos) << ran[0].json;
  auto ended = obs_.logs->FilterMessage("update package ended");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_NE(ended[0].json.find("exit status 0"), std::string::npos) << ended[0].json;
  EXPECT_NE(ended[0].json.find("duration"), std::string::npos) << ended[0].json;
}

TEST_F(UpdateTest, FailuresAndTheirErrors) {
  struct Case {
    const char* what;
    std::string pkg;
    std::string describe;
    std::string code;  // "" when the error carries none
    bool invalid_request;
  };
  const std::vector<Case> cases = {
      {"exit 3", Package("echo failing; exit 3\n"), "执行更新shell失败", "3", false},
      {"killed", Package("kill -KILL $$\n"), "执行更新shell失败", "-1", false},
      {"script in a sub-folder",
       TarGz({{.name = "sub/", .type = '5'}, {.name = "sub/update.sh", .data = "true"},
              {.name = "exit-code-composition.txt.toml", .data = ""}}),
       "更新包中不存在update.sh脚本", "", true},
      {"script is a link",
       TarGz({{.name = "real.sh", .data = "true"}, {.name = "update.sh", .type = '2', .link = "real.sh"},
              {.name = "exit-code-composition.txt.toml", .data = ""}}),
       "更新包中不存在update.sh脚本", "", true},
      {"script is a folder",
       TarGz({{.name = "update.sh/", .type = '5'}, {.name = "exit-code-composition.txt.toml", .data = ""}}),
       "更新包中不存在update.sh脚本", "", true},
      {"no description file", TarGz({{.name = "update.sh", .data = "true"}}), "更新包中不存在状态码描述文件", "", true},
      {"file without its folder", Package("true", {{.name = "bin/tool", .data = "x"}}), "解压更新包失败", "", false},
      {"climbing entry", Package("true", {{.name = "../../escaped", .data = "x"}}), "解压更新包失败", "", false},
      {"link leading outside",
       Package("true", {{.name = "out", .type = '2', .link = "/tmp"}, {.name = "out/escaped", .data = "x"}}),
       "解压更新包失败", "", false},
      {"not gzip", "plain bytes", "解压更新包失败", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto err = Run(c.pkg);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.reason(), c.invalid_request ? global::RequestBodyInvalid().reason() : global::OperationFailed().reason());
    EXPECT_EQ(err.Meta("describe"), c.describe);
    EXPECT_EQ(err.Meta("code"), c.code);
    EXPECT_EQ(err.metadata()->Snapshot().size(), c.code.empty() ? 1u : 2u);
    EXPECT_TRUE(tmp_.Names().empty());
  }
  EXPECT_FALSE(fs::exists("/tmp/escaped"));
  EXPECT_FALSE(fs::exists(tmp_.path().parent_path() / "escaped"));
  // The failed script's output is logged at error level.
  auto failed = obs_.logs->FilterMessage("shell exec failed");
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_NE(failed[0].json.find("failing"), std::string::npos);
}

TEST_F(UpdateTest, TracedRunsRequestEnvironmentAndTheSecretsInTheLog) {
  std::string output;
  ASSERT_FALSE(Run(Package("echo \"$PATH\"\n"), &output, {"PATH=/custom/bin:/usr/bin:/bin"}, true));
  EXPECT_NE(output.find("+ echo /custom/bin:/usr/bin:/bin"), std::string::npos) << output;
  EXPECT_EQ(std::string(std::getenv("PATH")).find("/custom/bin"), std::string::npos);

  // A failing script that prints what it was given: the log hides the
  // values and any URL password; the caller still gets the whole output.
  ASSERT_TRUE(Run(Package("echo \"$TOKEN\" amqp://user:pw-in-url@mq/; exit 1\n"), &output,
                  {"TOKEN=tok-secret-1"}));
  EXPECT_NE(output.find("tok-secret-1"), std::string::npos);
  std::string log;
  for (const auto& e : obs_.logs->All()) log += e.json;
  EXPECT_EQ(log.find("tok-secret-1"), std::string::npos) << log;
  EXPECT_EQ(log.find("pw-in-url"), std::string::npos) << log;
}

TEST_F(UpdateTest, AnUnreadableDescriptionFileIsLoggedAndTheUpdateRuns) {
  std::string output;
  auto pkg = TarGz({{.name = "update.sh", .data = "echo ran"}, {.name = "exit-code-composition.txt.toml", .data = "[[["}});
  ASSERT_FALSE(Run(pkg, &output));
  EXPECT_EQ(output, "ran\n");
  EXPECT_EQ(obs_.logs->FilterMessage("加载退出状态码失败").size(), 1u);
}

TEST(LoadExitCodeDescTest, KeysInEveryBaseAndOnlyStringTexts) {
  testsupport::TempDir dir("exit_codes");
  testsupport::WriteText(dir / "exit-code-composition.txt.toml",
                         "[issue.net.codes]\n3 = \"three\"\n0x10 = \"hex\"\n0o7 = \"oct\"\n0b101 = \"bin\"\n"
                         "010 = \"leading zero\"\n-2 = \"negative\"\n"
                         "[issue.disk.codes]\nabc = \"not a number\"\n4 = 4\n99999999999 = \"too big\"\n"
                         "[issue.plain]\nx = 1\n");
  auto obs = logkit::NewObserver();
  auto codes = loadExitCodeDesc(dir.path().string(), obs.logger);
  std::map<int32_t, std::string> want = {{3, "three"}, {5, "bin"}, {16, "hex"}, {7, "oct"}, {8, "leading zero"}, {-2, "negative"}};
  EXPECT_EQ(codes, want);
  EXPECT_TRUE(loadExitCodeDesc((dir / "missing").string(), obs.logger).empty());
  EXPECT_EQ(obs.logs->FilterMessage("加载退出状态码失败").size(), 1u);
}

TEST(OptionTest, OptionFunctionsApplyInOrder) {
  std::ostringstream out;
  Option o;
  WithOutput(&out)(o);
  WithDetailInfo(true)(o);
  WithDetailInfo(false)(o);
  EXPECT_EQ(o.Output, &out);
  EXPECT_FALSE(o.DetailInfo);
}

}  // namespace
}  // namespace update
