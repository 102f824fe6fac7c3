// The agent uploads every pipe record in numbered packs, and loses none
// while the control centre refuses them, is down, or the agent is restarted
// in the middle of the outage.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "tests/support/fake_centre.h"
#include "tests/support/node_run.h"

namespace {

using nodeapi::Node;
using nodeapi::WaitFor;
namespace fs = std::filesystem;

// Opens a pipe once its reader is there and writes `data` in one go.
void WriteToPipe(const fs::path& path, const std::string& data) {
  int fd = -1;
  ASSERT_TRUE(WaitFor([&] {
    fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
    return fd >= 0 || errno != ENXIO;
  }));
  ASSERT_GE(fd, 0);
  ::fcntl(fd, F_SETFL, 0);
  ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  ::close(fd);
}

struct Seen {
  std::set<std::string> flows;  // rawSite of real-flow records
  std::set<std::string> wafs;   // rayID of security events
  std::set<std::string> raws;   // url of access-log records
};

Seen Records(const std::vector<testsupport::FakeCentre::Pack>& packs, bool accepted_only) {
  Seen s;
  for (const auto& p : packs) {
    if (accepted_only && p.status != 200) continue;
    for (const auto& b : p.pack.data()) {
      if (b.ty() == nodelog::v1::byteLog::logTpRealFlowLog) {
        nodelog::v1::siteRealFlowInfo r;
        if (r.ParseFromString(b.data())) s.flows.insert(r.rawsite());
      } else if (b.ty() == nodelog::v1::byteLog::logTpWAF) {
        nodelog::v1::WafLog r;
        if (r.ParseFromString(b.data())) s.wafs.insert(r.rayid());
      } else if (b.ty() == nodelog::v1::byteLog::logTpRawAtsLog) {
        nodelog::v1::rawAtsLog r;
        if (r.ParseFromString(b.data())) s.raws.insert(r.url());
      }
    }
  }
  return s;
}

class Lines {
 public:
  // `n` lines of each pipe; returns what the centre should see of them.
  void Write(const Node& node, const std::string& tag, int n, bool with_access_log) {
    std::string flow, waf, raw;
    for (int i = 0; i < n; ++i) {
      const std::string id = tag + std::to_string(i);
      flow += "1700000000 " + id + ".example 4096\n";
      waf += "1700000000123 ray-" + id + " rule name ddos desc block success 广东省 192.0.2.1 www.example.com GET "
             "HTTP/1.1 /x - curl\n";
      raw += "1700000000.250 3 192.0.2.10 GET HTTP/1.1 http://www.example.com/" + id +
             " 200 80 1200 90 1100 TCP_MISS text/html -  - curl/8.0\n";
      want.flows.insert(id + ".example");
      want.wafs.insert("ray-" + id);
      if (with_access_log) want.raws.insert("http://www.example.com/" + id);
    }
    WriteToPipe(node.dir() / "flow.pipe", flow);
    WriteToPipe(node.dir() / "firewall.pipe", waf);
    if (with_access_log) WriteToPipe(node.dir() / "report.pipe", raw);
  }
  Seen want;
};

bool Covers(const Seen& got, const Seen& want, bool flows_and_wafs_only = false) {
  auto has = [](const std::set<std::string>& a, const std::set<std::string>& b) {
    return std::includes(a.begin(), a.end(), b.begin(), b.end());
  };
  return has(got.flows, want.flows) && has(got.wafs, want.wafs) && (flows_and_wafs_only || has(got.raws, want.raws));
}

void WriteConfig(const Node& node, const testsupport::FakeCentre& centre) {
  const std::string d = node.dir().string();
  testsupport::WriteText(node.config(),
                         "dbPath = \"" + d + "/data.db\"\n"
                         "[log]\nlogPrefix = \"" + d + "/log/node.log\"\nlogLevel = \"info\"\n"
                         "[http]\nlistenAddr = \"127.0.0.1:" + std::to_string(node.port()) + "\"\n"
                         "accessLog = \"" + d + "/log/access.log\"\n"
                         "[confOption]\nsavePath = \"" + d + "/store\"\nlogPipePath = \"" + d + "/report.pipe\"\n"
                         "[reportOption]\nrealFlowPath = \"" + d + "/flow.pipe\"\n"
                         "WAFLoggingPath = \"" + d + "/firewall.pipe\"\nlevelDBPath = \"" + d + "/leveldb\"\n"
                         "pre1minute = \"" + d + "/log/per1m.log\"\n"
                         "uploadHttpUrl = \"" + centre.Url("/pack") + "\"\nsendTimeoutForHttp = 1\n");
  for (const char* pipe : {"flow.pipe", "firewall.pipe", "report.pipe"}) {
    ::mkfifo((node.dir() / pipe).c_str(), 0600);
  }
}

TEST(TelemetryTest, NoPackIsLostThroughAnOutageAndARestart) {
  testsupport::FakeCentre centre;
  Node node;
  WriteConfig(node, centre);
  // No proxy runs here: the operator is told it runs (so the gripper keeps
  // reading the pipes), and node statistics do not ask it.
  const std::map<std::string, std::string> env = {{"corvane-qx-ignore-call-ats-api", "true"},
                                                  {"corvane_qx_enable_fake_ats_running_state", "true"}};
  node.Start(env);
  ASSERT_TRUE(node.AwaitServing()) << node.Err();

  // The centre refuses: every pack is stored.
  centre.SetStatus(500);
  Lines lines;
  lines.Write(node, "a", 5, true);  // access-log records wait for the node's configuration
  ASSERT_TRUE(WaitFor([&] { return Covers(Records(centre.Packs(), false), lines.want, true); }));
  lines.Write(node, "b", 5, false);
  ASSERT_TRUE(WaitFor([&] { return Covers(Records(centre.Packs(), false), lines.want, true); }));

  // The centre goes down; the agent stops and starts again mid-outage.
  centre.Close();
  ASSERT_EQ(::kill(node.pid(), SIGTERM), 0);
  ASSERT_EQ(node.Wait(), std::optional<int>(0)) << node.Err();
  node.Start(env);
  ASSERT_TRUE(node.AwaitServing()) << node.Err();
  lines.Write(node, "c", 5, false);

  centre.SetStatus(200);
  centre.Reopen();
  // The stored packs go out in resend passes 5 s apart, each stopping at its
  // first failure: on a busy machine the catch-up takes a few passes.
  ASSERT_TRUE(testsupport::WaitFor([&] { return Covers(Records(centre.Packs(), true), lines.want); }, 90000))
      << node.Log();

  // Every id from 1 up to the highest arrived, and the stored ones arrived in
  // ascending order.
  ASSERT_TRUE(WaitFor([&] {
    auto ids = centre.AcceptedIds();
    std::set<int64_t> unique(ids.begin(), ids.end());
    return !unique.empty() && *unique.begin() == 1 && static_cast<int64_t>(unique.size()) == *unique.rbegin();
  }));
  std::set<int64_t> refused;
  std::vector<int64_t> resent;
  for (const auto& p : centre.Packs()) {
    if (p.status != 200) refused.insert(p.pack.id());
    else if (refused.count(p.pack.id()) != 0) resent.push_back(p.pack.id());
  }
  EXPECT_FALSE(resent.empty());
  EXPECT_TRUE(std::is_sorted(resent.begin(), resent.end()));
  for (const auto& p : centre.Packs()) {
    EXPECT_EQ(p.pack.count(), p.pack.data_size());
    EXPECT_EQ(p.content_type, "");
  }

  ASSERT_EQ(::kill(node.pid(), SIGTERM), 0);
  EXPECT_EQ(node.Wait(), std::optional<int>(0));
}

}  // namespace
