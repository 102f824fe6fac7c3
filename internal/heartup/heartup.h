#pragma once
// heartup: the heartbeat and the node status. The heartbeat (NodeHeartUp,
// the node id) goes to heartOption.addr every heartOption.internal seconds
// (3 s below 4) once the node id is known; the node status (NodeInfo) goes to
// reportOption.upSatatUrl every second once the generator has loaded the
// node's configuration, and five last times within 5 s at stop. Both are
// JSON bodies of the status mapper, sent through a 1 s client; any 2xx is
// accepted, nothing is retried or queued. The node status carries the host
// metrics, the proxy's cache use and version, whether the proxy runs, the
// upload counters, the outcome of the last node configuration over RabbitMQ
// ("sync-set-node-config-state") and the last ten error lines of the log
// ("log-subject"). A configuration watcher of the two addresses and the
// IP-location database path.
//
// Thread safety: every public member may be called from any thread.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "api/corvane/v1/node.pb.h"
#include "common/logkit/logkit.h"
#include "internal/atscfggen/atscfggen.h"
#include "internal/atsop/atsop.h"
#include "internal/conf/conf.h"
#include "internal/report/node/node.h"
#include "internal/stats/stats.h"
#include "internal/sub/sub.h"
#include "pkg/ringbuffer/ringbuffer.h"
#include "pkg/velmarch/service.h"
#include "pkg/xsignal/done/done.h"
#include "pkg/xsync/value.h"

namespace heartup {

// What the node status needs of the proxy operator.
class ProxyState {
 public:
  virtual ~ProxyState() = default;
  virtual bool AtsIsRunning() const = 0;
  // The version text of the proxy's control tool.
  virtual xerrors::Result<std::string> GetAtsVersion() = 0;
};

// The operator as a ProxyState: its running flag and its version call (a
// null operator reads as not running, with no version).
std::shared_ptr<ProxyState> OperatorState(std::shared_ptr<atsop::Operator> op);

inline constexpr const char kUnknownVersion[] = "UNKNOWN_VERSION";
inline constexpr auto kClientTimeout = std::chrono::seconds(1);
inline constexpr int kFinalAttempts = 5;
inline constexpr auto kFinalWindow = std::chrono::seconds(5);
inline constexpr size_t kErrorLines = 10;
// A failing version read is logged at most this often.
inline constexpr auto kVersionErrorEvery = std::chrono::minutes(1);

// The address rule; no error when the record passes.
xerrors::Error CheckAddresses(const conf::Conf& c);
// heartOption.internal seconds, 3 s below 4.
std::chrono::seconds HeartUpInterval(int64_t internal);

struct Deps {
  logkit::Logger logger;
  std::shared_ptr<ProxyState> proxy;
  std::shared_ptr<stats::FlowStats> flow;
  std::shared_ptr<stats::ReportCountStats> counts;
  std::function<xerrors::Result<std::string>()> node_id;
  std::shared_ptr<node::HostMetrics> host;
  std::string agent_version;
};

class HeartUp final : public velmarch::Service, public conf::Watcher {
 public:
  HeartUp(Deps deps, std::chrono::seconds heart_interval);

  xerrors::Error Serve(const xsync::Context& ctx) override;
  xerrors::Error Verify(const conf::Conf* old, const conf::Conf& proposed) override;
  void Commit(const conf::Conf* old, const conf::Conf& accepted) override;

  void HandleNotifyNodeLoaded() { (void)ready_->Close(); }
  void SubjectLoggingSysLog(const std::string& line) { logging_cache_.WriteOne(line); }
  void SubjectSyncNodeConfigState(int state);

  corvane::v1::NodeInfo GetNodeInfo();
  std::string AtsVersion();
  // One heartbeat and one node-status attempt; `timeout` bounds the request.
  void SendHeartUp(std::chrono::milliseconds timeout);
  void SendNodeInfo(std::chrono::milliseconds timeout);

  std::chrono::seconds heart_interval() const { return heart_interval_; }

 private:
  void RunNodeHeartUp(const xsync::Context& ctx);
  void RunNodeInfo(const xsync::Context& ctx);

  Deps deps_;
  const std::chrono::seconds heart_interval_;
  std::shared_ptr<done::DoneCloser> ready_;
  xsync::Value<std::string> heart_url_;
  xsync::Value<std::string> status_url_;
  xsync::Value<std::string> ip_version_;
  ringbuffer::RingBuffer2<std::string> logging_cache_{kErrorLines};
  std::mutex sync_mu_;
  int64_t sync_state_ = 0;
  int64_t attempts_ = 0;  // node-status task only
  std::mutex version_mu_;
  std::optional<std::chrono::steady_clock::time_point> version_logged_;
};

xerrors::Result<std::shared_ptr<HeartUp>> NewHeartUp(std::shared_ptr<conf::Wrapper> wrapper, Deps deps,
                                                     sub::CenterSub& bus);

xerrors::Result<std::shared_ptr<HeartUp>> New(std::shared_ptr<conf::Wrapper> wrapper, logkit::Logger logger,
                                              std::shared_ptr<atsop::Operator> op,
                                              std::shared_ptr<stats::FlowStats> flow,
                                              std::shared_ptr<stats::ReportCountStats> counts, sub::CenterSub& bus,
                                              std::shared_ptr<atscfggen::CfgGen> gen, std::string agent_version);

}  // namespace heartup
