#pragma once
// report: the uploader. It wraps the log gripper's access-log, real-flow and
// security-event records, the per-second site totals and the per-second node
// statistics into typed byteLog records, gathers them into batches of at most
// 2000 (or what arrived within 2 s), numbers every batch with the persistent
// counter "incrID" and POSTs it as one protobuf pack to
// reportOption.uploadHttpUrl. A pack whose upload fails is kept in the
// LevelDB store under "r" + the 16-digit id and sent again by a pass every
// 5 s, oldest first. At stop, the unfinished batch and the records still
// queued are packed and stored as well, so no pack and no record is lost.
//
// The Reporter is the supervisor "report server" with six services
// (domainLogic, recvLogic, sendNodeStatPer1m, send, deadHandle,
// sendFailedByteLog) and a configuration watcher of the upload address and
// deadline.
//
// Thread safety: every public member may be called from any thread.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/nodelog/v1/logger.pb.h"
#include "common/logkit/logkit.h"
#include "internal/atscfggen/atscfggen.h"
#include "internal/conf/conf.h"
#include "internal/report/domain/domain.h"
#include "internal/report/node/node.h"
#include "internal/stats/stats.h"
#include "internal/sub/sub.h"
#include "pkg/velmarch/supervisor.h"
#include "pkg/xdb/xleveldb/backend/backend.h"
#include "pkg/xsignal/done/done.h"
#include "pkg/xsync/chan.h"
#include "pkg/xsync/value.h"

namespace report {

// The generator's queries that the uploader needs.
class SiteResolver {
 public:
  virtual ~SiteResolver() = default;
  virtual xerrors::Result<std::string> GetNodeID() = 0;
  virtual xerrors::Result<std::string> GetDomainIDByWildcardDomain(const std::string& host) = 0;
  virtual xerrors::Result<std::string> GetUserIDByDomain(const std::string& host) = 0;
  virtual xerrors::Result<std::string> GetRegionIDByDomainID(const std::string& site_id) = 0;
};

// The generator as a SiteResolver: every look-up is the generator's query of
// the same name.
std::shared_ptr<SiteResolver> GeneratorResolver(std::shared_ptr<atscfggen::CfgGen> gen);

inline constexpr size_t kBatchSize = 2000;
inline constexpr auto kBatchPeriod = std::chrono::seconds(2);
inline constexpr auto kResendPeriod = std::chrono::seconds(5);
inline constexpr size_t kInCapacity = 1000;
inline constexpr size_t kOutCapacity = 10000;

// The LevelDB key of a stored pack: "r" and the id in 16 zero-padded digits.
std::string FailedKey(int64_t id);

// The configuration rule; no error when the record passes.
xerrors::Error CheckConfig(const conf::Conf& c);

struct Deps {
  std::shared_ptr<backend::Backend> db;
  std::shared_ptr<stats::FlowStats> flow;
  std::shared_ptr<stats::ReportCountStats> counts;
  logkit::Logger logger;
  std::shared_ptr<SiteResolver> sites;
  std::shared_ptr<node::HostMetrics> host;
};

class Reporter final : public velmarch::Service,
                       public velmarch::HasSupervisor,
                       public conf::Watcher,
                       public std::enable_shared_from_this<Reporter> {
 public:
  explicit Reporter(Deps deps);
  ~Reporter() override;

  xerrors::Error Serve(const xsync::Context& ctx) override { return supervisor_->Serve(ctx); }
  std::shared_ptr<velmarch::Supervisor> GetSupervisor() override { return supervisor_; }
  xerrors::Error Verify(const conf::Conf* old, const conf::Conf& proposed) override;
  void Commit(const conf::Conf* old, const conf::Conf& accepted) override;

  // Event bus deliveries.
  void HandleNotifyNodeLoaded();
  void SubjectLoggingRaw(const std::vector<nodelog::v1::rawAtsLog>& batch);
  void SubjectLoggingRealflow(const nodelog::v1::siteRealFlowInfo& record);
  void SubjectLoggingWAF(const std::vector<nodelog::v1::WafLog>& batch);

  // The next pack id ("incrID" + 1, written back).
  xerrors::Result<int64_t> IncID();
  // Numbers, encodes and uploads one batch; a failed upload is stored.
  void ManySendBatch(std::vector<nodelog::v1::byteLog> batch);
  // Numbers, encodes and stores one batch without uploading it.
  void StoreBatch(std::vector<nodelog::v1::byteLog> batch);
  xerrors::Error StoreFailed(int64_t id, const std::string& bytes);
  // One upload without storing: only 200 counts.
  xerrors::Error OnlySend(const std::string& bytes);
  // One resend pass; returns the number of packs delivered and deleted.
  size_t ResendPass(const xsync::Context& ctx);

  // The six services.
  xerrors::Error DomainLogic(const xsync::Context& ctx);
  xerrors::Error RecvLogic(const xsync::Context& ctx);
  xerrors::Error SendNodeStatPer1m(const xsync::Context& ctx);
  xerrors::Error Send(const xsync::Context& ctx);
  xerrors::Error DeadHandle(const xsync::Context& ctx);
  xerrors::Error SendFailedByteLog(const xsync::Context& ctx);

  std::string AtsStatUrl() const { return ats_stat_url_.Load(); }
  void SetAtsStatUrl(std::string u) { ats_stat_url_.Store(std::move(u)); }
  const domain::Collector& totals() const { return totals_; }

 private:
  // Queues one record for batching; when `ctx` ends first it is kept for the
  // stop of the batching service.
  void Enqueue(nodelog::v1::byteLog::logTp ty, const google::protobuf::MessageLite& record, const xsync::Context& ctx);
  void HandleRaw(nodelog::v1::rawAtsLog record, const xsync::Context& ctx);
  void FlushSiteTotals(xsync::Clock& clock, const xsync::Context& ctx);
  // Packs and stores everything still waiting (at stop).
  void StoreLeftovers(std::vector<nodelog::v1::byteLog> rest);
  void Dispatch(std::vector<nodelog::v1::byteLog> batch);

  std::shared_ptr<velmarch::Supervisor> supervisor_;
  xsync::Chan<std::vector<nodelog::v1::rawAtsLog>> in_{kInCapacity};
  xsync::Chan<nodelog::v1::byteLog> out_{kOutCapacity};
  Deps deps_;
  std::mutex db_mu_;
  xsync::Value<std::string> ats_stat_url_;
  xsync::Value<std::string> addr_;
  std::atomic<int64_t> send_timeout_ms_{0};
  std::shared_ptr<done::DoneCloser> ready_;
  domain::Collector totals_;

  // Bus deliveries use this context: it ends once the batching service has
  // stored what was left at stop.
  std::pair<xsync::Context, xsync::CancelFunc> life_;

  std::mutex mu_;
  std::condition_variable changed_;
  int producers_ = 0;  // running producer services
  int uploads_ = 0;    // batch uploads in flight
  std::vector<nodelog::v1::byteLog> leftovers_;
};

xerrors::Result<std::shared_ptr<Reporter>> NewReporter(std::shared_ptr<conf::Wrapper> wrapper, Deps deps,
                                                       sub::CenterSub& bus);

xerrors::Result<std::shared_ptr<Reporter>> New(std::shared_ptr<conf::Wrapper> wrapper,
                                               std::shared_ptr<backend::Backend> db,
                                               std::shared_ptr<stats::FlowStats> flow, logkit::Logger logger,
                                               std::shared_ptr<atscfggen::CfgGen> gen, sub::CenterSub& bus,
                                               std::shared_ptr<stats::ReportCountStats> counts);

}  // namespace report
