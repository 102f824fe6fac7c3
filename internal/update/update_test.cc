#include "internal/update/update.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/global/errors.h"

namespace update {
namespace {

namespace fs = std::filesystem;

std::string ReadText(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A client can connect to what ListenTCP opened.
bool Connects(const std::string& addr) {
  auto colon = addr.rfind(':');
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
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

TEST(UpgraderTest, OneHandleThatListensWritesThePidAndCannotUpgradeYet) {
  std::string tmpl = (fs::temp_directory_path() / "update_test.XXXXXX").string();
  fs::path dir = ::mkdtemp(tmpl.data());
  auto upg = NewUpgrader((dir / "node.pid").string());
  ASSERT_TRUE(upg.ok()) << upg.error().ToString();
  EXPECT_FALSE(NewUpgrader("").ok());

  auto fd = (*upg)->Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(fd.ok());
  ::close(*fd);
  EXPECT_FALSE((*upg)->Listen("udp", "127.0.0.1:0").ok());

  ASSERT_FALSE((*upg)->Ready());
  EXPECT_EQ(ReadText(dir / "node.pid"), std::to_string(::getpid()));

  auto obs = logkit::NewObserver();
  bool shut = false;
  auto handler = HandleSIGHUP(*upg, obs.logger);
  EXPECT_FALSE(handler(SIGHUP, [&] { shut = true; }));
  EXPECT_TRUE(shut);
  ASSERT_EQ(obs.logs->FilterMessage("开始进入升级handle").size(), 1u);
  auto warned = obs.logs->FilterMessage("升级可能失败");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].entry.level, logkit::Level::kWarn);
  EXPECT_NE(warned[0].json.find("not built yet"), std::string::npos);
  EXPECT_TRUE(obs.logs->FilterMessage("升级完成").empty());
  fs::remove_all(dir);
}

TEST(UpdateTest, TheRunnerSaysItIsNotBuilt) {
  std::istringstream pkg("bytes");
  std::ostringstream out;
  auto err = Update(pkg, {"A=1"}, {WithDetailInfo(true), WithOutput(&out)});
  ASSERT_TRUE(err);
  EXPECT_TRUE(global::IsResourceNotFound(err));
  EXPECT_EQ(err.Meta("describe"), "update package runner is not built yet");
  Option o;
  WithOutput(&out)(o);
  WithDetailInfo(true)(o);
  EXPECT_EQ(o.Output, &out);
  EXPECT_TRUE(o.DetailInfo);
}

}  // namespace
}  // namespace update
