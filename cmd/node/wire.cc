#include "cmd/node/wire.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <thread>
#include <utility>

#include "cmd/node/version.h"
#include "sysInfo/cpu/cpu.h"
#include "sysInfo/net/net.h"
#include "infrastructure/cron/cron.h"
#include "infrastructure/sql/sqlite/sqlite.h"
#include "internal/atscfggen/atscfggen.h"
#include "internal/atsop/atsop.h"
#include "internal/biz/biz.h"
#include "internal/data/configstore/configstore.h"
#include "internal/data/data.h"
#include "internal/heartup/heartup.h"
#include "internal/httpsrv/dl/dl.h"
#include "internal/httpsrv/httpsrv.h"
#include "internal/httpsrv/middlewares/auth.h"
#include "internal/keepalive/keepalive.h"
#include "internal/loggrips/loggrips.h"
#include "internal/report/report.h"
#include "internal/service/nodeusage.h"
#include "internal/service/service.h"
#include "internal/stats/stats.h"
#include "internal/update/update.h"
#include "pkg/app/plainlog.h"
#include "pkg/xdb/xleveldb/backend/backend.h"
#include "pkg/xenv/xenv.h"
#include "pkg/xsync/clock.h"
#include "pkg/xsync/waitable.h"

namespace node {

namespace {

// Runs a service and records when a run has returned after the stop, so a
// shutdown hook can wait for what the service still writes on its way out
// (the uploader stores its unsent records in LevelDB as it stops).
class StopSignal final : public velmarch::Service, public velmarch::Stringer {
 public:
  explicit StopSignal(std::shared_ptr<velmarch::Service> inner) : inner_(std::move(inner)) {}
  std::string String() const override { return velmarch::ServiceName(*inner_); }
  xerrors::Error Serve(const xsync::Context& ctx) override {
    auto err = inner_->Serve(ctx);
    if (ctx.Err()) stopped_->Set();
    return err;
  }
  // Set once the service has stopped.
  std::shared_ptr<const xsync::Event> stopped() const { return stopped_; }
  // Waits until the service has stopped, at most until `deadline`.
  void AwaitStoppedUntil(std::chrono::steady_clock::time_point deadline) {
    (void)xsync::Select(xsync::SystemClock(), {stopped_.get()}, deadline);
  }

 private:
  std::shared_ptr<velmarch::Service> inner_;
  std::shared_ptr<xsync::Event> stopped_ = std::make_shared<xsync::Event>();
};

// Serves the HTTP server until the agent stops; while an upgrade is under
// way it goes on until the upgrade has an outcome (having given its listener
// up when the stores were released), then stops and answers the requests it
// has taken.
// Requests run on a context of their own, not ended by the agent's stop.
// (Wrapped in a StopSignal, which says when the server has stopped and
// answered the requests it had taken.)
class HTTPDuringUpgrade final : public velmarch::Service, public velmarch::Stringer {
 public:
  HTTPDuringUpgrade(std::shared_ptr<velmarch::Service> http, std::shared_ptr<update::Upgrader> upgrader)
      : http_(std::move(http)), upgrader_(std::move(upgrader)) {}
  std::string String() const override { return velmarch::ServiceName(*http_); }

  xerrors::Error Serve(const xsync::Context& ctx) override {
    auto [inner, cancel] = xsync::WithCancel(xsync::Context::Background(ctx.clock()));
    std::thread stopper([&ctx, inner = inner, cancel = cancel, this] {
      xsync::Select(ctx.clock(), {&ctx.Done(), &inner.Done()});
      if (ctx.Err()) (void)upgrader_->AwaitOutcome();
      cancel();
    });
    auto err = http_->Serve(inner);
    cancel();
    stopper.join();
    return err;
  }

 private:
  std::shared_ptr<velmarch::Service> http_;
  std::shared_ptr<update::Upgrader> upgrader_;
};

// Everything WireApp builds, handed to NewApp.
struct Components {
  conf::Conf snapshot;
  std::shared_ptr<conf::Wrapper> wrapper;
  std::string config_path;
  std::shared_ptr<sub::CenterSub> bus;
  logkit::Logger logger;
  std::shared_ptr<update::Upgrader> upgrader;
  std::shared_ptr<atscfggen::CfgGen> gen;
  std::shared_ptr<atsop::Operator> op;
  std::shared_ptr<httpsrv::HTTPWrapper> http;
  std::shared_ptr<service::NodeService> api;
  std::shared_ptr<stats::FlowStats> flow;
  std::shared_ptr<stats::ReportCountStats> counts;
  std::shared_ptr<heartup::HeartUp> heart;
  std::shared_ptr<backend::Backend> leveldb;
  std::shared_ptr<report::Reporter> reporter;
  std::shared_ptr<loggrips::Gripper> gripper;
  std::shared_ptr<keepalive::Manager> keep;
  std::shared_ptr<service::NodeUsageRabbitMQ> consumer;
  cron::EntryID compact_job = 0;
  std::shared_ptr<kv::DB> config_db;
  // The listening socket until the HTTP server owns it.
  int listener = -1;
};

constexpr auto kKeepalivePeriod = std::chrono::seconds(3);
// The runner's limit for a stopping service.
constexpr auto kStoreUsersStopLimit = std::chrono::seconds(10);
// Every day at 04:30:00 (seconds first).
constexpr const char kCompactSchedule[] = "0 30 4 * * ?";
constexpr int kLevelDBTuningLarge = 2;

xerrors::Result<Agent> NewApp(Components& c) {
  const logkit::Logger& logger = c.logger;
  logger.Info("ENTER NewApp");
  if (auto err = c.upgrader->Ready(); err) return err;
  logger.Info("upgrade READY");

  for (const auto& entry : c.snapshot.tsMgrOption.keepalive) {
    c.keep->Keep(keepalive::CommandApp{entry.name, entry.isRunning, entry.restart}, kKeepalivePeriod);
  }

  // The services that use the stores: they stop before the stores close.
  auto op_stop = std::make_shared<StopSignal>(c.op);
  auto heart_stop = std::make_shared<StopSignal>(c.heart);
  auto gen_stop = std::make_shared<StopSignal>(c.gen);
  auto consumer_stop = std::make_shared<StopSignal>(c.consumer);
  auto gripper_stop = std::make_shared<StopSignal>(c.gripper);
  auto reporter_stop = std::make_shared<StopSignal>(c.reporter);
  auto http = std::make_shared<StopSignal>(std::make_shared<HTTPDuringUpgrade>(c.http, c.upgrader));

  auto application = std::make_unique<app::App>();
  application->Add(op_stop);
  application->Add(heart_stop);
  application->Add(http);
  application->Add(gen_stop);
  application->Add(c.bus);
  application->Add(c.keep);
  application->Add(consumer_stop);
  application->Add(gripper_stop);
  application->Add(reporter_stop);
  application->Add(c.flow);
  application->Add(c.counts);

  application->AddBeforeStartHook({[logger] { logger.Info("version", logkit::String("Ver", version::GitVersion())); }});

  application->RegisterSingle(SIGHUP, update::HandleSIGHUP(c.upgrader, logger));
  application->RegisterSingle(SIGUSR1, [wrapper = c.wrapper, path = c.config_path, logger](
                                           int, const app::ShutdownFunc&) {
    ReloadConfig(*wrapper, path, logger);
    return xerrors::Error();  // a failed reload keeps the agent running
  });

  auto stores_closed = std::make_shared<xsync::Event>();
  std::vector<std::shared_ptr<StopSignal>> store_users = {op_stop,      heart_stop,   gen_stop,
                                                         consumer_stop, gripper_stop, reporter_stop};
  application->RegisterShutdownHook([leveldb = c.leveldb, config_db = c.config_db, upgrader = c.upgrader, logger,
                                     job = c.compact_job, store_users, http, server = c.http, api = c.api,
                                     stores_closed] {
    // The cron hub is stopped here, before the stores close (the compaction
    // uses LevelDB), so that once they are closed a new build may start it.
    cron::GlobalCron().Remove(job);
    (void)cron::GlobalCron().StopAndWait(xsync::Context::Background());
    // Hooks stop beside the services: the stores close only once their users
    // have stopped (the uploader stores what it had not sent in LevelDB), each
    // given the runner's stop limit.
    const auto deadline = std::chrono::steady_clock::now() + kStoreUsersStopLimit;
    for (const auto& user : store_users) user->AwaitStoppedUntil(deadline);
    if (upgrader->Divert()) {
      // Giving the stores up to a copy (or to our next build): new
      // connections wait in the kernel for it; the server takes no new one,
      // waits for no client and answers the requests it holds. Those that
      // may use a store are answered before the stores close, within the
      // same limit; one that cannot be is refused (503), never let reach a
      // closed store.
      server->StopAccepting();
      // A running update uses no store and may run for minutes: it is not
      // waited for.
      server->AwaitHeld(deadline, [api] { return api->Updating() ? size_t{1} : size_t{0}; });
    } else {
      http->AwaitStoppedUntil(deadline);
    }
    if (auto err = leveldb->Close(); err) logger.Warn("leveldb关闭失败", logkit::Error(err));
    config_db->Close();
    upgrader->StoresReleased();
    stores_closed->Set();
  });

  logger.Info("App New Finished");
  Agent agent;
  agent.app = std::move(application);
  agent.stores_closed = stores_closed;
  agent.answered = http->stopped();
  return agent;
}

}  // namespace

xerrors::Result<logkit::Logger> NewLogger(const conf::Conf& snapshot, sub::CenterSub& bus) {
  auto subject = bus.TouchTopic<std::string>("log-subject");
  logkit::Config config;
  config.level = snapshot.log.logLevel;
  config.path = snapshot.log.logPrefix;
  config.size_mb = static_cast<int32_t>(
      std::clamp<int64_t>(snapshot.log.fileMaxSize, 0, std::numeric_limits<int32_t>::max()));
  config.max_age = 0;
  config.compress = false;
  config.is_print_console = snapshot.log.printConsole;
  config.print_caller = true;
  auto built = logkit::BuildLogger(config, {logkit::WithSkipCaller(0)});
  if (!built.ok()) return xerrors::Error::Plain("build logger (log.logPrefix): " + built.error().ToString());

  // Exactly the error level: the heartbeat reports these lines.
  logkit::Logger logger = built->WithHook([subject](const logkit::Entry& entry) {
    if (entry.level != logkit::Level::kError) return;
    subject.Publish(logkit::FormatRfc3339(entry.time) + " " + entry.message);
  });
  logkit::ReplaceGlobals(logger);

  if (xenv::Bool("test-error-log")) {
    std::thread([logger] {
      for (;;) {
        logger.Error("test error log");
        std::this_thread::sleep_for(std::chrono::seconds(1));
      }
    }).detach();
  }
  return logger;
}

xerrors::Error ReloadConfig(conf::Wrapper& wrapper, const std::string& path, const logkit::Logger& logger) {
  logger.Info("收到SIGUSR1信号");
  auto next = conf::LoadFile(path);
  if (!next.ok()) {
    logger.Error("读取修改后的配置文件失败", logkit::Error(next.error()));
    return next.error();
  }
  if (auto err = wrapper.Set(std::move(*next)); err) {
    logger.Error("应用新的配置文件失败", logkit::Error(err));
    return err;
  }
  return {};
}

namespace {

xerrors::Result<Agent> Build(Components& c, std::shared_ptr<conf::Wrapper> wrapper, const Options& opts) {
  c.wrapper = wrapper;
  c.config_path = opts.config_path;
  // The start snapshot: every component is built from this one copy; only
  // the wrapper (given to the watchers) sees later changes.
  c.snapshot = wrapper->Load();
  const conf::Conf& snapshot = c.snapshot;

  c.bus = sub::New();

  auto logger = NewLogger(snapshot, *c.bus);
  if (!logger.ok()) return logger.error();
  c.logger = *logger;

  c.upgrader = opts.upgrader;
  if (!c.upgrader) {
    auto upgrader = update::NewUpgrader(opts.pidfile);
    if (!upgrader.ok()) return upgrader.error();
    c.upgrader = *upgrader;
  }

  auto listener = c.upgrader->Listen("tcp", snapshot.http.listenAddr);
  if (!listener.ok()) return listener.error();
  c.listener = *listener;
  app::PlainLog("http listen address " + update::LocalAddress(c.listener));
  // The rules the components check their configuration against, before the
  // stores: a copy started by an upgrade that would refuse its configuration
  // then fails before it asks for them, and costs the old process nothing.
  if (auto err = heartup::CheckAddresses(snapshot); err) return err;
  if (auto err = report::CheckConfig(snapshot); err) return err;
  // Started by an upgrade: the previous process closes its stores first.
  c.upgrader->AwaitStores();

  auto upload = dl::New(c.logger, "file", "", "/tmp", "", "");

  if (auto err = sqlite::Connect(snapshot.dbPath); err) return err;

  // config.db holds TLS private keys: the store creates it with mode 0600.
  auto kv = data::OpenConfigDB(snapshot.confOption.savePath);
  if (!kv.ok()) return kv.error();
  c.config_db = *kv;

  auto data_ctx = data::Data::New(*kv);
  auto repo = configstore::New(c.logger);

  c.gen = atscfggen::New(c.logger, data_ctx, repo, snapshot.confOption, wrapper, *c.bus);
  c.op = atsop::New(sqlite::DB(), c.logger, *c.bus, c.gen, wrapper, snapshot.tsMgrOption);
  auto nodecase = biz::NewNodecase(c.op, c.gen, wrapper, c.logger);
  c.api = std::make_shared<service::NodeService>(upload, nodecase, c.logger);
  c.http = httpsrv::New(snapshot.http, c.logger, std::exchange(c.listener, -1), upload, c.api,
                        middlewares::NewAuth(wrapper, c.logger));

  c.flow = stats::NewFlowStats(snapshot.reportOption);
  c.counts = std::make_shared<stats::ReportCountStats>();

  auto heart = heartup::New(wrapper, c.logger, c.op, c.flow, c.counts, *c.bus, c.gen, version::GitVersion());
  if (!heart.ok()) return heart.error();
  c.heart = *heart;

  auto leveldb = backend::OpenLevelDB(snapshot.reportOption.levelDBPath, kLevelDBTuningLarge);
  if (!leveldb.ok()) return leveldb.error();
  c.leveldb = *leveldb;
  auto compact = cron::GlobalCron().AddFunc(kCompactSchedule, [db = c.leveldb] { (void)db->Compact(); });
  if (!compact.ok()) return compact.error();
  c.compact_job = *compact;
  // Stopped by the previous build's shutdown when the agent is built again
  // after a failed upgrade.
  cron::GlobalCron().Start();
  // The host metrics of the node statistics and the node status.
  sysinfo::cpu::Start();
  sysinfo::net::Start();

  auto reporter = report::New(wrapper, c.leveldb, c.flow, c.logger, c.gen, *c.bus, c.counts);
  if (!reporter.ok()) return reporter.error();
  c.reporter = *reporter;

  auto gripper = loggrips::New(c.logger, *c.bus, snapshot, c.gen);
  if (!gripper.ok()) return gripper.error();
  c.gripper = *gripper;

  c.keep = keepalive::New(c.logger);
  c.consumer = service::NewNodeUsageRabbitMQ(c.api, c.logger, wrapper, *c.bus);

  return NewApp(c);
}

// Undoes what a failed build holds that a later build of this process needs
// free (the listening socket where connections wait, the stores, the cron
// job, the process-wide logger); the rest goes with the components.
void Unwind(Components& c, const logkit::Logger& previous_logger) {
  if (c.upgrader) c.upgrader->GiveBack();
  if (c.listener >= 0) ::close(std::exchange(c.listener, -1));
  if (c.compact_job != 0) cron::GlobalCron().Remove(c.compact_job);
  if (c.leveldb) (void)c.leveldb->Close();
  if (c.config_db) c.config_db->Close();
  (void)logkit::ReplaceGlobals(previous_logger);
}

}  // namespace

xerrors::Result<Agent> WireApp(std::shared_ptr<conf::Wrapper> wrapper, const Options& opts) {
  const logkit::Logger previous_logger = logkit::L();
  Components c;
  auto agent = Build(c, std::move(wrapper), opts);
  if (!agent.ok()) Unwind(c, previous_logger);
  return agent;
}

}  // namespace node
