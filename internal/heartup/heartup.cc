#include "internal/heartup/heartup.h"

#include <google/protobuf/text_format.h>

#include <thread>
#include <utility>

#include "internal/global/errors.h"
#include "internal/mapper/status_json.h"
#include "internal/report/httpc/httpc.h"
#include "internal/service/nodeusage.h"
#include "pkg/xenv/xenv.h"
#include "pkg/xnet/url/url.h"
#include "pkg/xsync/waitable.h"

namespace heartup {

namespace {

constexpr const char kJson[] = "application/json; charset=utf-8";
constexpr const char kPrintSwitch[] = "corvane_qx_enable_print_node_info";

class OperatorProxyState final : public ProxyState {
 public:
  explicit OperatorProxyState(std::shared_ptr<atsop::Operator> op) : op_(std::move(op)) {}
  bool AtsIsRunning() const override { return op_ && op_->AtsIsRunning(); }
  xerrors::Result<std::string> GetAtsVersion() override {
    if (!op_) return global::ErrorWithDescribe(global::ResourceNotFound(), "proxy version is not available");
    return op_->GetAtsVersion();
  }

 private:
  std::shared_ptr<atsop::Operator> op_;
};

struct Outcome {
  xerrors::Error err;  // transport failure
  bool accepted = false;
  std::string body;
};

Outcome Post(const std::string& address, std::string body, std::chrono::milliseconds timeout) {
  httpc::Request req;
  req.method = "POST";
  req.url = address;
  req.headers = {{"Content-Type", kJson}};
  req.body = std::move(body);
  req.timeout = timeout;
  req.max_reply = 64 * 1024;
  auto reply = httpc::Do(req);
  if (!reply.ok()) return {reply.error(), false, {}};
  return {{}, reply->status >= 200 && reply->status < 300, std::move(reply->body)};
}

uint64_t NonNegative(int64_t v) { return v < 0 ? 0 : static_cast<uint64_t>(v); }

}  // namespace

std::shared_ptr<ProxyState> OperatorState(std::shared_ptr<atsop::Operator> op) {
  return std::make_shared<OperatorProxyState>(std::move(op));
}

xerrors::Error CheckAddresses(const conf::Conf& c) {
  const std::string& heart = c.heartOption.addr;
  const std::string& status = c.reportOption.upSatatUrl;
  if (heart.empty() && status.empty()) return {};
  if (url::IsHttpUrl(heart) && url::IsHttpUrl(status)) return {};
  return xerrors::Error::Plain("invalid url format");
}

std::chrono::seconds HeartUpInterval(int64_t internal) {
  return internal >= 4 ? std::chrono::seconds(internal) : std::chrono::seconds(3);
}

HeartUp::HeartUp(Deps deps, std::chrono::seconds heart_interval)
    : deps_(std::move(deps)), heart_interval_(heart_interval), ready_(done::New()) {
  deps_.logger = deps_.logger.With(logkit::String("server", "heartUp"));
}

xerrors::Error HeartUp::Verify(const conf::Conf*, const conf::Conf& proposed) { return CheckAddresses(proposed); }

void HeartUp::Commit(const conf::Conf*, const conf::Conf& accepted) {
  heart_url_.Store(accepted.heartOption.addr);
  status_url_.Store(accepted.reportOption.upSatatUrl);
  ip_version_.Store(accepted.confOption.IPResourcePath);
}

void HeartUp::SubjectSyncNodeConfigState(int state) {
  std::lock_guard l(sync_mu_);
  sync_state_ = state;
}

std::string HeartUp::AtsVersion() {
  std::string v = node::AtsVersion();
  if (!v.empty() && v != kUnknownVersion) return v;
  auto got = deps_.proxy->GetAtsVersion();
  if (got.ok()) return *got;
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard l(version_mu_);
  if (!version_logged_ || now - *version_logged_ >= kVersionErrorEvery) {
    version_logged_ = now;
    deps_.logger.Error("通过命令行工具获取ats版本失败", logkit::Error(got.error()));
  }
  return kUnknownVersion;
}

corvane::v1::NodeInfo HeartUp::GetNodeInfo() {
  corvane::v1::NodeInfo info;
  auto id = deps_.node_id();
  if (id.ok()) info.set_id(*id);
  info.set_upload_speed(NonNegative(deps_.host->UploadSpeed()));
  info.set_download_speed(NonNegative(deps_.host->DownloadSpeed()));
  info.set_cpu_used(deps_.host->CpuUsage() / 100);
  info.set_disk_used(node::CacheUsed());
  info.set_memory_used(static_cast<int32_t>(deps_.host->MemoryPercent()));
  info.set_version(AtsVersion());
  info.set_cdn_zorvik_version(deps_.agent_version);
  info.set_ip_resource_version(ip_version_.Load());
  info.set_os("linux");
  info.set_ats_is_running(deps_.proxy->AtsIsRunning());
  info.set_expect_send_count(deps_.counts->ExpectSendCount.load());
  info.set_send_failed_count(deps_.counts->SendFailedCount.load());
  info.set_per_minute_response_length_for_log_flow(deps_.flow->PerMinuteResponseLengthForLogFlow.load());
  info.set_per_minute_response_length_for_real_flow(deps_.flow->PerMinuteResponseLengthForRealFlow.load());
  info.set_per_minute_recv_ats_log_count(deps_.flow->PerMinuteRecvAtsLogCount.load());
  {
    std::lock_guard l(sync_mu_);
    info.set_sync_status(sync_state_);
  }
  for (auto& line : logging_cache_.Arrays()) info.add_error_log(std::move(line));
  return info;
}

void HeartUp::SendHeartUp(std::chrono::milliseconds timeout) {
  auto id = deps_.node_id();
  const std::string address = heart_url_.Load();
  if (!id.ok() || address.empty()) return;
  corvane::v1::NodeHeartUp heart;
  heart.set_id(*id);
  auto out = Post(address, mapper::NodeHeartUpJson(heart), timeout);
  if (out.err) {
    deps_.logger.Info("上报心跳失败", logkit::Error(out.err));
  } else if (!out.accepted) {
    deps_.logger.Info("上报心跳失败，请求为不成功");
  }
}

void HeartUp::SendNodeInfo(std::chrono::milliseconds timeout) {
  const bool print = xenv::Bool(kPrintSwitch);
  const bool log_this = print && attempts_ % 10 == 0;
  ++attempts_;
  const auto info = GetNodeInfo();
  if (print) {
    std::string text;
    google::protobuf::TextFormat::PrintToString(info, &text);
    deps_.logger.Info("上报数据", logkit::String("data", text));
  }
  const std::string address = status_url_.Load();
  if (address.empty()) {
    if (log_this) deps_.logger.Info("没有获取到上报地址");
    return;
  }
  auto out = Post(address, mapper::NodeInfoJson(info), timeout);
  if (out.err) {
    deps_.logger.Info("上报节点信息失败", logkit::Error(out.err));
  } else if (!out.accepted) {
    deps_.logger.Info("上报节点信息失败，请求为失败");
  } else if (log_this) {
    deps_.logger.Info("上报数据成功", logkit::String("addr", url::RedactURL(address)), logkit::String("data", out.body));
  }
}

void HeartUp::RunNodeHeartUp(const xsync::Context& ctx) {
  while (ctx.Sleep(heart_interval_)) {
    SendHeartUp(std::chrono::duration_cast<std::chrono::milliseconds>(kClientTimeout));
  }
}

void HeartUp::RunNodeInfo(const xsync::Context& ctx) {
  if (auto err = ready_->WaitWithContext(ctx); err) {
    // A stop before the configuration was loaded (an upgrade's hand-over
    // among them) is no error: error lines are reported to the centre.
    if (ctx.Err()) {
      deps_.logger.Info("等待配置文件加载错误", logkit::Error(err));
    } else {
      deps_.logger.Error("等待配置文件加载错误", logkit::Error(err));
    }
    return;
  }
  deps_.logger.Info("Send NodeInfo 启动");
  while (ctx.Sleep(std::chrono::seconds(1))) {
    SendNodeInfo(std::chrono::duration_cast<std::chrono::milliseconds>(kClientTimeout));
  }
  // Five last attempts sharing one 5 s window.
  auto& clock = ctx.clock();
  const auto deadline = clock.Now() + kFinalWindow;
  for (int i = 0; i < kFinalAttempts; ++i) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock.Now());
    if (left.count() <= 0) break;
    SendNodeInfo(std::min(left, std::chrono::duration_cast<std::chrono::milliseconds>(kClientTimeout)));
  }
  deps_.logger.Info("Send NodeInfo 退出");
}

xerrors::Error HeartUp::Serve(const xsync::Context& ctx) {
  std::jthread heart([this, ctx] { RunNodeHeartUp(ctx); });
  std::jthread status([this, ctx] { RunNodeInfo(ctx); });
  xsync::Select(ctx.clock(), {&ctx.Done()});
  return {};
}

xerrors::Result<std::shared_ptr<HeartUp>> NewHeartUp(std::shared_ptr<conf::Wrapper> wrapper, Deps deps,
                                                     sub::CenterSub& bus) {
  const conf::Conf snapshot = wrapper->Load();
  auto h = std::make_shared<HeartUp>(std::move(deps), HeartUpInterval(snapshot.heartOption.internal));
  std::weak_ptr<HeartUp> weak = h;
  bus.SubscriptTopic("config-loaded", [weak] {
    if (auto self = weak.lock()) self->HandleNotifyNodeLoaded();
  });
  bus.SubscriptTopic("log-subject", [weak](const std::string& line) {
    if (auto self = weak.lock()) self->SubjectLoggingSysLog(line);
  });
  bus.SubscriptTopic(service::kSyncSetNodeConfigStateTopic, [weak](const int& state) {
    if (auto self = weak.lock()) self->SubjectSyncNodeConfigState(state);
  });
  if (auto err = CheckAddresses(snapshot); err) return err;
  h->Commit(nullptr, snapshot);
  // Not kept by the wrapper: what this holds (the generator, the operator)
  // holds the wrapper.
  wrapper->SubscriptWeak(std::weak_ptr<conf::Watcher>(h));
  return h;
}

xerrors::Result<std::shared_ptr<HeartUp>> New(std::shared_ptr<conf::Wrapper> wrapper, logkit::Logger logger,
                                              std::shared_ptr<atsop::Operator> op,
                                              std::shared_ptr<stats::FlowStats> flow,
                                              std::shared_ptr<stats::ReportCountStats> counts, sub::CenterSub& bus,
                                              std::shared_ptr<atscfggen::CfgGen> gen, std::string agent_version) {
  Deps deps{logger, OperatorState(std::move(op)), std::move(flow), std::move(counts),
            [gen = std::move(gen)] { return gen->GetNodeID(); }, node::SystemHostMetrics(logger),
            std::move(agent_version)};
  auto h = NewHeartUp(std::move(wrapper), std::move(deps), bus);
  if (h.ok()) logger.Info("HeartUp New Finished");
  return h;
}

}  // namespace heartup
