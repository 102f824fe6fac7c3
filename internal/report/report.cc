#include "internal/report/report.h"

#include <cinttypes>
#include <cstdio>
#include <thread>
#include <utility>

#include "internal/global/errors.h"
#include "internal/report/httpc/httpc.h"
#include "pkg/xdb/xdb.h"
#include "pkg/xnet/url/url.h"
#include "pkg/xsync/waitable.h"

namespace report {

namespace {

using nodelog::v1::byteLog;

constexpr const char kIncrID[] = "incrID";
constexpr const char kFailedPrefix[] = "r";
// A stop waits this long (real time) for the producers to hand over.
constexpr auto kStopHandOver = std::chrono::seconds(3);

class GenResolver final : public SiteResolver {
 public:
  explicit GenResolver(std::shared_ptr<atscfggen::CfgGen> gen) : gen_(std::move(gen)) {}
  xerrors::Result<std::string> GetNodeID() override { return gen_->GetNodeID(); }
  xerrors::Result<std::string> GetDomainIDByWildcardDomain(const std::string& host) override {
    return gen_->GetDomainIDByWildcardDomain(host);
  }
  xerrors::Result<std::string> GetUserIDByDomain(const std::string& host) override {
    return gen_->GetUserIDByDomain(host);
  }
  xerrors::Result<std::string> GetRegionIDByDomainID(const std::string& id) override {
    return gen_->GetRegionIDByDomainID(id);
  }

 private:
  std::shared_ptr<atscfggen::CfgGen> gen_;
};

bool IsLocalHost(const std::string& host) { return host == "localhost" || host == "127.0.0.1" || host == "::1"; }

std::string OrEmpty(const xerrors::Result<std::string>& r) { return r.ok() ? *r : std::string(); }

// Sleeps until the first whole wall-clock second after `t`; false when the
// context ended. A missed second is logged as an overflow.
bool SleepToNextSecond(const xsync::Context& ctx, xsync::WallTime t, const logkit::Logger& logger, const char* what) {
  const auto next = std::chrono::floor<std::chrono::seconds>(t) + std::chrono::seconds(1);
  const auto now = ctx.clock().WallNow();
  if (now >= next) {
    logger.Warn(what, logkit::String("overflow", std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                     now - next).count()) + "ms"));
    return !ctx.IsDone();
  }
  return ctx.Sleep(next - now);
}

int64_t UnixSeconds(xsync::WallTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Counts a producer service while it runs, so a stop can wait for it.
class ProducerGuard {
 public:
  ProducerGuard(std::mutex& mu, std::condition_variable& cv, int& n) : mu_(mu), cv_(cv), n_(n) {
    std::lock_guard l(mu_);
    ++n_;
  }
  ~ProducerGuard() {
    std::lock_guard l(mu_);
    --n_;
    cv_.notify_all();
  }

 private:
  std::mutex& mu_;
  std::condition_variable& cv_;
  int& n_;
};

}  // namespace

std::shared_ptr<SiteResolver> GeneratorResolver(std::shared_ptr<atscfggen::CfgGen> gen) {
  return std::make_shared<GenResolver>(std::move(gen));
}

std::string FailedKey(int64_t id) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "r%016" PRId64, id);
  return buf;
}

xerrors::Error CheckConfig(const conf::Conf& c) {
  const std::string& upload = c.reportOption.uploadHttpUrl;
  if (!upload.empty() && !url::IsValidUrl(upload)) {
    return global::AppendMetadata(global::ErrorWithDescribe(global::InvalidConfig(), "无效的report配置"), "url",
                                  url::RedactURL(upload));
  }
  return {};
}

Reporter::Reporter(Deps deps)
    : supervisor_(velmarch::Supervisor::New("report server",
                                            velmarch::Spec{.failureBackoff = std::chrono::microseconds(500)})),
      deps_(std::move(deps)),
      ready_(done::New()),
      totals_(deps_.logger),
      life_(xsync::WithCancel(xsync::Context::Background())) {}

Reporter::~Reporter() { life_.second(); }

xerrors::Error Reporter::Verify(const conf::Conf*, const conf::Conf& proposed) { return CheckConfig(proposed); }

void Reporter::Commit(const conf::Conf*, const conf::Conf& accepted) {
  addr_.Store(accepted.reportOption.uploadHttpUrl);
  send_timeout_ms_.store(int64_t{accepted.reportOption.sendTimeoutForHttp} * 1000);
}

void Reporter::HandleNotifyNodeLoaded() { (void)ready_->Close(); }

void Reporter::SubjectLoggingRaw(const std::vector<nodelog::v1::rawAtsLog>& batch) {
  if (!in_.Send(batch, life_.first)) {
    // After the stop: nothing drains the queue any more; keep the records.
    for (const auto& r : batch) HandleRaw(r, life_.first);
  }
}

void Reporter::SubjectLoggingRealflow(const nodelog::v1::siteRealFlowInfo& record) {
  deps_.flow->CountRealFlow(record.uploadbytes());
  nodelog::v1::siteRealFlowInfo r = record;
  r.set_userid(OrEmpty(deps_.sites->GetUserIDByDomain(r.rawsite())));
  r.set_siteid(OrEmpty(deps_.sites->GetDomainIDByWildcardDomain(r.rawsite())));
  Enqueue(byteLog::logTpRealFlowLog, r, life_.first);
}

void Reporter::SubjectLoggingWAF(const std::vector<nodelog::v1::WafLog>& batch) {
  for (nodelog::v1::WafLog r : batch) {
    r.set_userid(OrEmpty(deps_.sites->GetUserIDByDomain(r.domain())));
    r.set_siteid(OrEmpty(deps_.sites->GetDomainIDByWildcardDomain(r.domain())));
    Enqueue(byteLog::logTpWAF, r, life_.first);
  }
}

void Reporter::Enqueue(byteLog::logTp ty, const google::protobuf::MessageLite& record, const xsync::Context& ctx) {
  byteLog b;
  b.set_ty(ty);
  if (!record.SerializeToString(b.mutable_data())) {
    deps_.logger.Warn("proto 序列化失败", logkit::String("error", "serialize " + record.GetTypeName()));
    return;
  }
  if (out_.Send(b, ctx)) return;
  std::lock_guard l(mu_);
  leftovers_.push_back(std::move(b));
}

void Reporter::HandleRaw(nodelog::v1::rawAtsLog record, const xsync::Context& ctx) {
  if (IsLocalHost(record.rawsitename())) return;
  deps_.flow->CountAccessRecord(record.clientrequestlength(), record.responseclientlength(),
                                record.originrequestlength(), record.responseoriginlength());
  record.set_siteid(OrEmpty(deps_.sites->GetDomainIDByWildcardDomain(record.rawsitename())));
  byteLog b;
  b.set_ty(byteLog::logTpRawAtsLog);
  if (!record.SerializeToString(b.mutable_data())) {
    deps_.logger.Warn("proto 序列化失败", logkit::String("error", "serialize rawAtsLog"));
    return;
  }
  if (!out_.Send(b, ctx)) {
    std::lock_guard l(mu_);
    leftovers_.push_back(std::move(b));
  }
  totals_.Handle(record);
}

xerrors::Result<int64_t> Reporter::IncID() {
  std::lock_guard l(db_mu_);
  int64_t last = 0;
  auto got = xdb::GetInt64(*deps_.db, kIncrID);
  if (got.ok()) {
    last = *got;
  } else if (!backend::IsNotFound(got.error())) {
    return got.error();
  }
  if (auto err = xdb::PutInt64(*deps_.db, kIncrID, last + 1); err) return err;
  return last + 1;
}

namespace {

xerrors::Result<std::pair<int64_t, std::string>> Pack(Reporter& r, std::vector<byteLog>& batch,
                                                      stats::ReportCountStats& counts, const logkit::Logger& logger) {
  auto id = r.IncID();
  if (!id.ok()) {
    logger.Error("获取自增id失败", logkit::Error(id.error()));
    return id.error();
  }
  counts.ExpectSendCount.fetch_add(1);
  nodelog::v1::pack p;
  p.set_id(*id);
  p.set_count(static_cast<int64_t>(batch.size()));
  for (auto& b : batch) *p.add_data() = std::move(b);
  std::string bytes;
  if (!p.SerializeToString(&bytes)) {
    auto err = xerrors::Error::Plain("serialize pack " + std::to_string(*id));
    logger.Error("序列化失败", logkit::Error(err));
    return err;
  }
  return std::make_pair(*id, std::move(bytes));
}

}  // namespace

void Reporter::ManySendBatch(std::vector<byteLog> batch) {
  auto packed = Pack(*this, batch, *deps_.counts, deps_.logger);
  if (!packed.ok()) return;
  if (auto err = OnlySend(packed->second); err) {
    deps_.logger.Warn("发送失败", logkit::Error(err));
    (void)StoreFailed(packed->first, packed->second);
  }
}

void Reporter::StoreBatch(std::vector<byteLog> batch) {
  auto packed = Pack(*this, batch, *deps_.counts, deps_.logger);
  if (packed.ok()) (void)StoreFailed(packed->first, packed->second);
}

xerrors::Error Reporter::StoreFailed(int64_t id, const std::string& bytes) {
  deps_.counts->SendFailedCount.fetch_add(1);
  if (auto err = deps_.db->Put(FailedKey(id), bytes); err) {
    deps_.logger.Error("存入leveldb失败", logkit::Error(err));
    return err;
  }
  return {};
}

xerrors::Error Reporter::OnlySend(const std::string& bytes) {
  const std::string addr = addr_.Load();
  if (addr.empty()) return xerrors::Error::Plain("not found upload addr");
  int64_t ms = send_timeout_ms_.load();
  if (ms <= 0) ms = 1000;
  httpc::Request req;
  req.method = "POST";
  req.url = addr;
  req.body = bytes;
  req.timeout = std::chrono::milliseconds(ms);
  req.max_reply = 64 * 1024;
  auto reply = httpc::Do(req);
  if (!reply.ok()) return reply.error();
  if (reply->status != 200) {
    return xerrors::Error::Plain("code: " + std::to_string(reply->status) + ": unexpect http status code");
  }
  return {};
}

size_t Reporter::ResendPass(const xsync::Context& ctx) {
  auto it = deps_.db->NewPrefixIterator(kFailedPrefix);
  if (!it.ok()) {
    deps_.logger.Error("迭代leveldb 错误", logkit::Error(it.error()));
    return 0;
  }
  // Counted per pass: a pass always drains as far as the centre accepts.
  std::vector<std::string> sent;
  while (!ctx.IsDone() && (*it)->Next()) {
    if (OnlySend(std::string((*it)->Value()))) break;
    sent.emplace_back((*it)->Key());
  }
  if (auto err = (*it)->Error(); err) deps_.logger.Error("迭代leveldb 错误", logkit::Error(err));
  (*it)->Release();
  if (sent.empty()) return 0;
  deps_.logger.Info("开始删除重发成功的数据", logkit::Int("count", sent.size()));
  size_t deleted = 0;
  for (const auto& key : sent) {
    if (auto err = deps_.db->Delete(key); err) {
      deps_.logger.Warn("从leveldb 删除key 失败", logkit::Error(err));
      continue;
    }
    ++deleted;
  }
  return deleted;
}

xerrors::Error Reporter::DomainLogic(const xsync::Context& ctx) {
  ProducerGuard guard(mu_, changed_, producers_);
  if (auto err = ready_->WaitWithContext(ctx); err) return err;
  for (;;) {
    auto batch = in_.Recv(ctx);
    if (!batch) return {};
    for (auto& r : *batch) HandleRaw(std::move(r), ctx);
  }
}

void Reporter::FlushSiteTotals(xsync::Clock& clock, const xsync::Context& ctx) {
  const auto t = clock.WallNow();
  auto sites = totals_.ForceSend();
  for (auto& e : sites) {
    auto id = deps_.sites->GetDomainIDByWildcardDomain(e.name());
    if (!id.ok()) {
      deps_.flow->UnknownSiteUploadBytes.fetch_add(e.uploadbytes());
      deps_.logger.Warn("通过来访域名查询id 失败", logkit::String("ns", e.name()), logkit::Error(id.error()));
      continue;
    }
    e.set_name(*id);
    auto region = deps_.sites->GetRegionIDByDomainID(*id);
    if (!region.ok()) {
      deps_.logger.Warn("查询区域id 失败", logkit::String("ns", *id));
      continue;
    }
    e.set_districtid(*region);
  }
  nodelog::v1::highAtsLog high;
  high.set_nodeid(OrEmpty(deps_.sites->GetNodeID()));
  high.set_reportat(UnixSeconds(t));
  for (auto& e : sites) *high.add_sites() = std::move(e);
  Enqueue(byteLog::logTpHighAtsLog, high, ctx);
}

xerrors::Error Reporter::RecvLogic(const xsync::Context& ctx) {
  ProducerGuard guard(mu_, changed_, producers_);
  if (auto err = ready_->WaitWithContext(ctx); err) return err;
  for (;;) {
    const auto t = ctx.clock().WallNow();
    FlushSiteTotals(ctx.clock(), ctx);
    if (!SleepToNextSecond(ctx, t, deps_.logger, "处理日志超时 recvLogic")) break;
  }
  // Totals collected since the last flush leave with the stop.
  FlushSiteTotals(ctx.clock(), ctx);
  return {};
}

xerrors::Error Reporter::SendNodeStatPer1m(const xsync::Context& ctx) {
  ProducerGuard guard(mu_, changed_, producers_);
  while (!ctx.IsDone()) {
    const auto t = ctx.clock().WallNow();
    if (ats_stat_url_.Load().empty()) ats_stat_url_.Store(node::kDefaultStatsUrl);
    auto rec = node::Receive(ats_stat_url_.Load(), *deps_.host, deps_.logger);
    rec.set_nodeid(OrEmpty(deps_.sites->GetNodeID()));
    rec.set_uploadbytes(std::max<int64_t>(0, deps_.host->UploadSpeed()));
    rec.set_downloadbytes(std::max<int64_t>(0, deps_.host->DownloadSpeed()));
    rec.set_originuploadbytes(deps_.flow->LastSecondOriginUploadBytes.load());
    rec.set_origindownloadbytes(deps_.flow->LastSecondOriginDownloadBytes.load());
    rec.set_commitat(UnixSeconds(t));
    Enqueue(byteLog::logTpNodeInnerLog, rec, ctx);
    if (!SleepToNextSecond(ctx, t, deps_.logger, "处理节点日志超时 sendNodeStatPer1m")) break;
  }
  return {};
}

void Reporter::Dispatch(std::vector<byteLog> batch) {
  {
    std::lock_guard l(mu_);
    ++uploads_;
  }
  std::thread([self = shared_from_this(), batch = std::move(batch)]() mutable {
    self->ManySendBatch(std::move(batch));
    std::lock_guard l(self->mu_);
    --self->uploads_;
    self->changed_.notify_all();
  }).detach();
}

void Reporter::StoreLeftovers(std::vector<byteLog> rest) {
  {
    // The producers hand their last records over before they return.
    std::unique_lock l(mu_);
    changed_.wait_for(l, kStopHandOver, [this] { return producers_ == 0; });
  }
  auto take_queued = [&] {
    while (auto b = out_.TryRecv()) rest.push_back(std::move(*b));
    std::lock_guard l(mu_);
    for (auto& b : leftovers_) rest.push_back(std::move(b));
    leftovers_.clear();
  };
  take_queued();
  // Access-log records that never reached the access-log service.
  auto stopped = xsync::WithCancel(xsync::Context::Background());
  stopped.second();
  while (auto raw = in_.TryRecv()) {
    for (auto& r : *raw) HandleRaw(std::move(r), stopped.first);
  }
  take_queued();
  for (size_t i = 0; i < rest.size(); i += kBatchSize) {
    const size_t end = std::min(rest.size(), i + kBatchSize);
    StoreBatch(std::vector<byteLog>(std::make_move_iterator(rest.begin() + static_cast<std::ptrdiff_t>(i)),
                                    std::make_move_iterator(rest.begin() + static_cast<std::ptrdiff_t>(end))));
  }
}

xerrors::Error Reporter::Send(const xsync::Context& ctx) {
  auto& clock = ctx.clock();
  std::vector<byteLog> batch;
  auto tick = clock.Now() + kBatchPeriod;
  for (;;) {
    auto rec = out_.Recv(ctx, tick);
    if (rec) {
      if (batch.size() >= kBatchSize) {
        const size_t room = batch.size();
        Dispatch(std::move(batch));
        batch = {};
        batch.reserve(room);
        tick = clock.Now() + kBatchPeriod;
      }
      batch.push_back(std::move(*rec));
      continue;
    }
    if (ctx.IsDone()) break;
    if (clock.Now() >= tick) {
      if (!batch.empty()) {
        const size_t room = batch.size();
        Dispatch(std::move(batch));
        batch = {};
        batch.reserve(room);
      }
      tick = clock.Now() + kBatchPeriod;
    }
  }
  // Stop: the unfinished batch and everything still queued go to the resend
  // queue.
  StoreLeftovers(std::move(batch));
  {
    std::unique_lock l(mu_);
    changed_.wait(l, [this] { return uploads_ == 0; });
  }
  // Nothing takes records any more: later deliveries must not block the bus.
  life_.second();
  return {};
}

xerrors::Error Reporter::DeadHandle(const xsync::Context& ctx) {
  xsync::Select(ctx.clock(), {&ctx.Done()});
  ats_stat_url_.Store("");
  return {};
}

xerrors::Error Reporter::SendFailedByteLog(const xsync::Context& ctx) {
  while (ctx.Sleep(kResendPeriod)) (void)ResendPass(ctx);
  return {};
}

xerrors::Result<std::shared_ptr<Reporter>> NewReporter(std::shared_ptr<conf::Wrapper> wrapper, Deps deps,
                                                       sub::CenterSub& bus) {
  const logkit::Logger logger = deps.logger;
  auto r = std::make_shared<Reporter>(std::move(deps));
  const conf::Conf snapshot = wrapper->Load();
  if (auto err = r->Verify(nullptr, snapshot); err) return err;
  r->Commit(nullptr, snapshot);
  // Not kept by the wrapper: what this holds (the generator, the operator)
  // holds the wrapper.
  wrapper->SubscriptWeak(std::weak_ptr<conf::Watcher>(r));

  std::weak_ptr<Reporter> weak = r;
  bus.SubscriptTopic("config-loaded", [weak] {
    if (auto self = weak.lock()) self->HandleNotifyNodeLoaded();
  });
  bus.SubscriptTopic("logging-raw", [weak](const std::vector<nodelog::v1::rawAtsLog>& batch) {
    if (auto self = weak.lock()) self->SubjectLoggingRaw(batch);
  });
  bus.SubscriptTopic("logging-realflow", [weak](const nodelog::v1::siteRealFlowInfo& record) {
    if (auto self = weak.lock()) self->SubjectLoggingRealflow(record);
  });
  bus.SubscriptTopic("logging-waf", [weak](const std::vector<nodelog::v1::WafLog>& batch) {
    if (auto self = weak.lock()) self->SubjectLoggingWAF(batch);
  });

  auto add = [&](const char* name, xerrors::Error (Reporter::*fn)(const xsync::Context&)) {
    Reporter* self = r.get();
    r->GetSupervisor()->Add(velmarch::AsService([self, fn](const xsync::Context& ctx) { return (self->*fn)(ctx); },
                                                name));
  };
  add("domainLogic", &Reporter::DomainLogic);
  add("recvLogic", &Reporter::RecvLogic);
  add("sendNodeStatPer1m", &Reporter::SendNodeStatPer1m);
  add("send", &Reporter::Send);
  add("deadHandle", &Reporter::DeadHandle);
  add("sendFailedByteLog", &Reporter::SendFailedByteLog);
  logger.Info("Reporter New Finished");
  return r;
}

xerrors::Result<std::shared_ptr<Reporter>> New(std::shared_ptr<conf::Wrapper> wrapper,
                                               std::shared_ptr<backend::Backend> db,
                                               std::shared_ptr<stats::FlowStats> flow, logkit::Logger logger,
                                               std::shared_ptr<atscfggen::CfgGen> gen, sub::CenterSub& bus,
                                               std::shared_ptr<stats::ReportCountStats> counts) {
  Deps deps{std::move(db), std::move(flow), std::move(counts), logger, GeneratorResolver(std::move(gen)),
            node::SystemHostMetrics(logger)};
  return NewReporter(std::move(wrapper), std::move(deps), bus);
}

}  // namespace report
