/*
 * Runs the uploader against a LevelDB store in a temporary directory, a fake upload server and
 * fixed site and host look-ups. The Reporter's supervisor is not started: a test either calls the
 * pack methods directly or runs just the service loops it needs on its own threads. Timed tests
 * use a fake clock, so a period passes only when the test advances it. Results are read from the
 * packs the server received, the packs left in the store and the shared counters. A test that
 * starts threads cancels their context and joins them before it ends, because they use the
 * fixture's objects.
 */
#include "internal/report/report.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "infrastructure/cron/cron.h"
#include "internal/global/errors.h"
#include "pkg/xdb/xdb.h"
#include "tests/support/fake_centre.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace report {
namespace {

using nodelog::v1::byteLog;

// Only known.example resolves. Any other host gets ResourceNotFound, which lets one test cover
// both a resolved site and the fallback to the bare host name.
class FakeSites final : public SiteResolver {
 public:
  xerrors::Result<std::string> GetNodeID() override { return std::string("node-1"); }
  xerrors::Result<std::string> GetDomainIDByWildcardDomain(const std::string& host) override {
    if (host == "known.example") return std::string("site-7");
    return global::ResourceNotFound();
  }
  xerrors::Result<std::string> GetUserIDByDomain(const std::string& host) override {
    if (host == "known.example") return std::string("user-3");
    return global::ResourceNotFound();
  }
  xerrors::Result<std::string> GetRegionIDByDomainID(const std::string&) override { return std::string("r-1"); }
};

// The values make the conversions visible in the node record: 42.5 must leave as 4250 and -5 as 0,
// while 1234 and 77 must pass unchanged.
class FakeHost final : public node::HostMetrics {
 public:
  int32_t CpuUsage() const override { return 1234; }
  double MemoryPercent() const override { return 42.5; }
  int64_t UploadSpeed() const override { return -5; }
  int64_t DownloadSpeed() const override { return 77; }
};

class ReportTest : public ::testing::Test {
 protected:
  ReportTest() {
    auto db = backend::OpenLevelDB((dir_ / "db").string(), 1);
    EXPECT_TRUE(db.ok());
    db_ = *db;
    flow_ = std::make_shared<stats::FlowStats>((dir_ / "per1m.log").string(), hub_);
    counts_ = std::make_shared<stats::ReportCountStats>(&hub_);
    reporter_ = std::make_shared<Reporter>(
        Deps{db_, flow_, counts_, logkit::Logger(), std::make_shared<FakeSites>(), std::make_shared<FakeHost>()});
  }
  // Closes the store explicitly, while the reporter still holds a shared pointer to it. No service
  // thread may be running by then.
  ~ReportTest() override { (void)db_->Close(); }

  // Commits without calling Verify and with no old configuration. Tests call it again midway to
  // switch between an empty address, where each upload fails, and a working one.
  void Address(const std::string& addr, int timeout_s = 1) {
    conf::Conf c;
    c.reportOption.uploadHttpUrl = addr;
    c.reportOption.sendTimeoutForHttp = timeout_s;
    reporter_->Commit(nullptr, c);
  }

  // The prefix "r" keeps the counter "incrID", which lives in the same database, out of the
  // result. LevelDB iterates in key order, so the keys come back by ascending pack id.
  std::vector<std::string> StoredKeys() {
    std::vector<std::string> keys;
    auto it = db_->NewPrefixIterator("r");
    while ((*it)->Next()) keys.emplace_back((*it)->Key());
    return keys;
  }

  std::vector<nodelog::v1::pack> StoredPacks() {
    std::vector<nodelog::v1::pack> packs;
    auto it = db_->NewPrefixIterator("r");
    while ((*it)->Next()) {
      packs.emplace_back();
      EXPECT_TRUE(packs.back().ParseFromString(std::string((*it)->Value())));
    }
    return packs;
  }

  // The data are plain strings, not encoded records. That is enough for tests of whole packs, and
  // the index in "r0", "r1" and so on shows whether the order was kept.
  static std::vector<byteLog> Batch(int n) {
    std::vector<byteLog> b(n);
    for (int i = 0; i < n; ++i) {
      b[i].set_ty(byteLog::logTpRealFlowLog);
      b[i].set_data("r" + std::to_string(i));
    }
    return b;
  }

  // Declared first and so destroyed last: the directory must outlive the store opened inside it.
  // For the same reason the hub stands before the two statistics objects that are constructed with
  // it.
  testsupport::TempDir dir_{"report"};
  cron::Hub hub_;
  std::shared_ptr<backend::Backend> db_;
  std::shared_ptr<stats::FlowStats> flow_;
  std::shared_ptr<stats::ReportCountStats> counts_;
  std::shared_ptr<Reporter> reporter_;
};

TEST(ReportConfigTest, AnUploadAddressMustBeAURL) {
  conf::Conf c;
  // An error object tests true when it holds an error, so EXPECT_FALSE means the record was
  // accepted. An empty address passes; only a non-empty one has to be a URL.
  EXPECT_FALSE(CheckConfig(c));
  c.reportOption.uploadHttpUrl = "http://cc.example/upload";
  EXPECT_FALSE(CheckConfig(c));
  c.reportOption.uploadHttpUrl = "not a url";
  auto err = CheckConfig(c);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.reason(), "InvalidConfig");
  EXPECT_EQ(err.code(), 400);
  EXPECT_EQ(err.Meta("describe"), "无效的report配置");
  EXPECT_EQ(err.Meta("url"), "not a url");
}

// Without the zero padding "r10" would sort before "r9", and a resend pass walking the keys would
// no longer go oldest first.
TEST(ReportConfigTest, FailedKeysSortById) {
  EXPECT_EQ(FailedKey(42), "r0000000000000042");
  EXPECT_LT(FailedKey(9), FailedKey(10));
}

TEST_F(ReportTest, PackIdsStartAtOneAndPersist) {
  EXPECT_EQ(*reporter_->IncID(), 1);
  // The counter is eight bytes with the most significant first. The explicit length is needed
  // because the literal contains NUL bytes.
  EXPECT_EQ(*db_->Get("incrID"), std::string("\0\0\0\0\0\0\0\1", 8));
  EXPECT_EQ(*reporter_->IncID(), 2);
  // A value of the wrong length must give an error. Restarting from 1 instead would reuse ids and
  // could overwrite packs still stored under them.
  ASSERT_FALSE(db_->Put("incrID", "short"));
  EXPECT_FALSE(reporter_->IncID().ok());
  EXPECT_EQ(*db_->Get("incrID"), "short");  // nothing written on a bad counter
}

TEST_F(ReportTest, OnlyA200Delivers) {
  testsupport::FakeCentre centre;
  Address(centre.Url("/pack"));
  reporter_->ManySendBatch(Batch(3));
  // 204 is a success in HTTP, yet here it counts as a failed upload, so the second pack goes to
  // the store.
  centre.SetStatus(204);
  reporter_->ManySendBatch(Batch(2));

  auto packs = centre.Packs();
  ASSERT_EQ(packs.size(), 2u);
  EXPECT_EQ(packs[0].pack.id(), 1);
  EXPECT_EQ(packs[0].pack.count(), 3);
  EXPECT_EQ(packs[0].pack.data(2).data(), "r2");
  EXPECT_EQ(packs[0].content_type, "");  // raw bytes, no content type
  EXPECT_EQ(StoredKeys(), std::vector<std::string>{FailedKey(2)});
  // Each batch counts as expected whether or not it arrives; the failed count rises only for the
  // 204.
  EXPECT_EQ(counts_->ExpectSendCount.load(), 2);
  EXPECT_EQ(counts_->SendFailedCount.load(), 1);
  nodelog::v1::pack probe;
  probe.set_id(9);
  auto err = reporter_->OnlySend(probe.SerializeAsString());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "code: 204: unexpect http status code");
}

// An empty address makes the upload fail before any request, but each batch still uses up an id
// and is kept for later.
TEST_F(ReportTest, AnEmptyAddressStillNumbersAndStores) {
  Address("");
  reporter_->ManySendBatch(Batch(1));
  reporter_->ManySendBatch(Batch(1));
  EXPECT_EQ(StoredKeys(), (std::vector<std::string>{FailedKey(1), FailedKey(2)}));
  EXPECT_EQ(counts_->ExpectSendCount.load(), 2);
  EXPECT_EQ(counts_->SendFailedCount.load(), 2);
  EXPECT_EQ(reporter_->OnlySend("x").message(), "not found upload addr");
  // The pass delivers nothing and must leave both packs in place.
  EXPECT_EQ(reporter_->ResendPass(xsync::Context::Background()), 0u);
  EXPECT_EQ(StoredKeys().size(), 2u);
}

TEST_F(ReportTest, AClosedCentreStoresThePack) {
  testsupport::FakeCentre centre;
  Address(centre.Url("/pack"));
  centre.Close();
  reporter_->ManySendBatch(Batch(1));
  EXPECT_EQ(StoredKeys(), std::vector<std::string>{FailedKey(1)});
}

TEST_F(ReportTest, AResendPassStopsAtTheFirstFailure) {
  testsupport::FakeCentre centre;
  Address("");
  // Seven failed sends store ids 1 to 7. Deleting 1 to 4 leaves 5, 6 and 7, so the pass has to
  // start from what is stored and not from id 1.
  for (int i = 0; i < 7; ++i) reporter_->ManySendBatch(Batch(1));
  for (int64_t id = 1; id <= 4; ++id) ASSERT_FALSE(db_->Delete(FailedKey(id)));
  Address(centre.Url("/pack"));
  centre.RefusePack(6);

  // Pack 5 is delivered and deleted, 6 is refused and kept, and 7 is never tried, which keeps the
  // order for the next pass.
  EXPECT_EQ(reporter_->ResendPass(xsync::Context::Background()), 1u);
  std::vector<int64_t> seen;
  for (const auto& p : centre.Packs()) seen.push_back(p.pack.id());
  EXPECT_EQ(seen, (std::vector<int64_t>{5, 6}));
  EXPECT_EQ(StoredKeys(), (std::vector<std::string>{FailedKey(6), FailedKey(7)}));
  EXPECT_EQ(counts_->SendFailedCount.load(), 7);  // a pass changes no counter
}

// Regression: a success count kept across passes stopped the queue from
// draining after 1024 resends.
TEST_F(ReportTest, TheResendQueueKeepsDrainingAfterManyResends) {
  testsupport::FakeCentre centre;
  Address("");
  // 1030 is just above the 1024 named above, so a single pass has to cross that number. The second
  // pass then shows that nothing carried over blocks a later pack.
  for (int i = 0; i < 1030; ++i) reporter_->ManySendBatch(Batch(1));
  Address(centre.Url("/pack"));
  EXPECT_EQ(reporter_->ResendPass(xsync::Context::Background()), 1030u);
  Address("");
  reporter_->ManySendBatch(Batch(1));
  Address(centre.Url("/pack"));
  EXPECT_EQ(reporter_->ResendPass(xsync::Context::Background()), 1u);
  EXPECT_TRUE(StoredKeys().empty());
}

TEST_F(ReportTest, BatchesLeaveAtTwoThousandOrEveryTwoSeconds) {
  testsupport::FakeCentre centre;
  Address(centre.Url("/pack"));
  xsync::FakeClock clock;
  auto [ctx, cancel] = xsync::WithCancel(xsync::Context::Background(clock));
  // The init-capture gives the thread its own copy of the context. Send must end without an error
  // when that context is cancelled.
  std::thread send([&, ctx = ctx] { EXPECT_FALSE(reporter_->Send(ctx)); });

  nodelog::v1::siteRealFlowInfo flow;
  flow.set_rawsite("known.example");
  flow.set_uploadbytes(10);
  // One record more than a full batch. The clock has not moved, so the first pack can only have
  // left because it reached 2000.
  for (int i = 0; i < 2001; ++i) reporter_->SubjectLoggingRealflow(flow);
  ASSERT_TRUE(testsupport::WaitFor([&] { return centre.Packs().size() == 1; }));
  EXPECT_EQ(centre.Packs()[0].pack.count(), 2000);
  nodelog::v1::siteRealFlowInfo got;
  ASSERT_TRUE(got.ParseFromString(centre.Packs()[0].pack.data(0).data()));
  EXPECT_EQ(got.siteid(), "site-7");
  EXPECT_EQ(got.userid(), "user-3");
  // Every record counts, including the one still waiting in the batch: 2001 times 10 bytes.
  EXPECT_EQ(flow_->PerMinuteResponseLengthForRealFlow.load(), 20010);

  clock.Advance(std::chrono::seconds(2));
  ASSERT_TRUE(testsupport::WaitFor([&] { return centre.Packs().size() == 2; }));
  EXPECT_EQ(centre.Packs()[1].pack.count(), 1);
  cancel();
  send.join();
}

// Mend: the unfinished batch and the records still queued are stored at
// stop instead of being dropped.
TEST_F(ReportTest, AStopStoresTheUnfinishedBatchAndTheQueue) {
  testsupport::FakeCentre centre;
  Address(centre.Url("/pack"));
  xsync::FakeClock clock;
  auto [ctx, cancel] = xsync::WithCancel(xsync::Context::Background(clock));
  std::thread send([&, ctx = ctx] { EXPECT_FALSE(reporter_->Send(ctx)); });
  nodelog::v1::WafLog waf;
  waf.set_domain("other.example");
  reporter_->SubjectLoggingWAF({waf, waf, waf});
  std::vector<nodelog::v1::rawAtsLog> raws(2);
  raws[0].set_rawsitename("localhost");  // skipped
  raws[1].set_rawsitename("known.example");
  raws[1].set_url("http://known.example/a");
  // With DomainLogic not running, this batch stays in the input queue, so the stop has to empty
  // that queue as well as the unfinished batch.
  reporter_->SubjectLoggingRaw(raws);  // no access-log service runs: stays queued
  cancel();
  send.join();

  // The server is reachable, but what is left at stop goes to the store without an upload attempt.
  EXPECT_TRUE(centre.Packs().empty());
  auto packs = StoredPacks();
  ASSERT_EQ(packs.size(), 1u);
  // Three security events plus one access log; the localhost record is dropped. The access log
  // comes last and still gets its site id, although its service never ran.
  ASSERT_EQ(packs[0].count(), 4);
  EXPECT_EQ(packs[0].data(0).ty(), byteLog::logTpWAF);
  EXPECT_EQ(packs[0].data(3).ty(), byteLog::logTpRawAtsLog);
  nodelog::v1::rawAtsLog raw;
  ASSERT_TRUE(raw.ParseFromString(packs[0].data(3).data()));
  EXPECT_EQ(raw.siteid(), "site-7");
}

TEST_F(ReportTest, AccessLogsWaitForConfigAndSkipLocalhost) {
  xsync::FakeClock clock;
  auto [ctx, cancel] = xsync::WithCancel(xsync::Context::Background(clock));
  std::thread domain([&, ctx = ctx] { (void)reporter_->DomainLogic(ctx); });
  std::vector<nodelog::v1::rawAtsLog> raws(3);
  raws[0].set_rawsitename("localhost");
  // The local-host filter must compare the whole name: this one merely begins with "localhost" and
  // has to be counted.
  raws[1].set_rawsitename("localhost.example");
  raws[1].set_url("http://localhost.example/");
  raws[1].set_responseclientlength(100);
  raws[2].set_rawsitename("::1");
  reporter_->SubjectLoggingRaw(raws);
  EXPECT_EQ(flow_->PerMinuteRecvAtsLogCount.load(), 0);  // waits for "config-loaded"
  reporter_->HandleNotifyNodeLoaded();
  ASSERT_TRUE(testsupport::WaitFor([&] { return reporter_->totals().Size() == 1; }));
  EXPECT_EQ(flow_->PerMinuteRecvAtsLogCount.load(), 1);
  EXPECT_EQ(flow_->ServUploadBytes.load(), 100);
  cancel();
  domain.join();
}

// Mend: totals not yet sent leave with the stop.
TEST_F(ReportTest, SiteTotalsFlushEverySecondAndAtStop) {
  xsync::FakeClock clock;
  auto [ctx, cancel] = xsync::WithCancel(xsync::Context::Background(clock));
  // The signal comes before DomainLogic starts and must still be seen, so it has to be remembered
  // and not just wake a current waiter.
  reporter_->HandleNotifyNodeLoaded();
  std::thread domain([&, ctx = ctx] { (void)reporter_->DomainLogic(ctx); });
  std::thread recv([&, ctx = ctx] { (void)reporter_->RecvLogic(ctx); });
  std::thread send([&, ctx = ctx] { (void)reporter_->Send(ctx); });
  // Waiting here puts the empty first flush ahead of the records. The clock is never advanced, so
  // the totals below can leave only with the stop.
  ASSERT_TRUE(clock.AwaitPending(2));  // recv's first flush went out; it sleeps

  std::vector<nodelog::v1::rawAtsLog> raws(3);
  // The site comes from the URL's host, not from the raw site name "h". The first and third fall
  // together under site-7 despite the explicit port, giving two visits with one 404.
  const char* urls[] = {"http://known.example/x", "http://unknown.example:8080/y", "http://known.example:80/z"};
  for (int i = 0; i < 3; ++i) {
    raws[i].set_rawsitename("h");
    raws[i].set_url(urls[i]);
    raws[i].set_timestamp(1700000000999);
    raws[i].set_costtime(1);
    raws[i].set_responseclientlength(10);
    raws[i].set_code(i == 2 ? 404 : 200);
    raws[i].set_hit(nodelog::v1::Cached);
  }
  reporter_->SubjectLoggingRaw(raws);
  ASSERT_TRUE(testsupport::WaitFor([&] { return reporter_->totals().Size() == 2; }));
  // All three loops see the same cancel, yet the last totals must reach the store whichever loop
  // notices it first.
  cancel();
  domain.join();
  recv.join();
  send.join();

  std::vector<nodelog::v1::highAtsLog> highs;
  for (const auto& p : StoredPacks()) {
    for (const auto& b : p.data()) {
      if (b.ty() != byteLog::logTpHighAtsLog) continue;
      highs.emplace_back();
      ASSERT_TRUE(highs.back().ParseFromString(b.data()));
    }
  }
  ASSERT_EQ(highs.size(), 2u);  // the first flush and the one at stop
  EXPECT_EQ(highs[0].sites_size(), 0);
  const auto& last = highs[1];
  EXPECT_EQ(last.nodeid(), "node-1");
  ASSERT_EQ(last.sites_size(), 2);
  EXPECT_EQ(last.sites(0).name(), "site-7");
  EXPECT_EQ(last.sites(0).districtid(), "r-1");
  EXPECT_EQ(last.sites(0).reportat(), 1700000001);
  EXPECT_EQ(last.sites(0).visits(), 2);
  EXPECT_EQ(last.sites(0).codes().at(404), 1);
  // An unresolved site is reported under its host name with the port removed, and its 10 bytes
  // also go to the unknown-site counter.
  EXPECT_EQ(last.sites(1).name(), "unknown.example");
  EXPECT_EQ(flow_->UnknownSiteUploadBytes.load(), 10);
}

TEST_F(ReportTest, NodeStatisticsGoOutEverySecondEvenWithoutTheProxy) {
  testsupport::FakeCentre centre;
  // The URL still points at the closed server, so the record must go out with the proxy state
  // Undefined instead of being skipped.
  centre.Close();  // the statistics call fails
  reporter_->SetAtsStatUrl(centre.Url("/_get_proxy_stats"));
  flow_->LastSecondOriginUploadBytes = 9;
  xsync::FakeClock clock;
  auto [ctx, cancel] = xsync::WithCancel(xsync::Context::Background(clock));
  std::thread stat([&, ctx = ctx] { (void)reporter_->SendNodeStatPer1m(ctx); });
  std::thread send([&, ctx = ctx] { (void)reporter_->Send(ctx); });
  ASSERT_TRUE(clock.AwaitPending(2));
  cancel();
  stat.join();
  send.join();
  auto packs = StoredPacks();
  ASSERT_EQ(packs.size(), 1u);
  nodelog::v1::nodeInnerLog rec;
  ASSERT_TRUE(rec.ParseFromString(packs[0].data(0).data()));
  EXPECT_EQ(packs[0].data(0).ty(), byteLog::logTpNodeInnerLog);
  EXPECT_EQ(rec.nodeid(), "node-1");
  EXPECT_EQ(rec.cpuusedpercent(), 1234);
  // Memory use is sent in hundredths of a percent.
  EXPECT_EQ(rec.memoryusedpercent(), 4250);
  // The host reported -5; a negative speed is sent as zero.
  EXPECT_EQ(rec.uploadbytes(), 0);
  EXPECT_EQ(rec.downloadbytes(), 77);
  EXPECT_EQ(rec.originuploadbytes(), 9);
  EXPECT_EQ(rec.atsstat(), nodelog::v1::Undefined);
  // The time comes from the context's clock, which this test never advances.
  EXPECT_EQ(rec.commitat(), 1700000000);
}

}  // namespace
}  // namespace report
