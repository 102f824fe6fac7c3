/*
 * Moves log lines from three sources to the event bus, with a chain of threads for each source. A
 * producer puts lines into a one-slot channel and a parser turns them into records; access and
 * security records then pass through a second channel to a batcher, while real-flow records are
 * published at once. Full channels hold back the stage before them. Serve runs WatchRunning, which
 * starts and stops all chains together on states arriving through notify_; the byte totals carry
 * on across such stops.
 */
#include "internal/loggrips/loggrips.h"

#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/nodelog/v1/logger.pb.h"
#include "internal/loggrips/batcher.h"
#include "internal/loggrips/bytecount.h"
#include "internal/loggrips/fakewaf.h"
#include "internal/loggrips/log_warner.h"
#include "internal/loggrips/parse.h"
#include "internal/loggrips/pipe.h"
#include "pkg/xenv/xenv.h"
#include "pkg/xsync/chan.h"
#include "pkg/xsync/waitable.h"

namespace loggrips {

namespace {

using RawBatch = std::vector<nodelog::v1::rawAtsLog>;
using WafBatch = std::vector<nodelog::v1::WafLog>;

constexpr size_t kBatchSize = 2000;
constexpr auto kBatchInterval = std::chrono::seconds(5);
// Three lines a second make about 15 records in a 5 s interval, far below 2000, so test batches
// leave on the tick.
constexpr size_t kFakeWafPerSecond = 3;
constexpr int kExpectRunning = 1;
constexpr int kExpectStopped = 2;
constexpr char kDefaultByteCountFile[] = "/opt/ats/var/log/node/log_count.log";

// Threads started for one reading context, joined together.
class Tasks {
 public:
  // Destroying a std::thread that was not joined ends the process, so the wait happens here at the
  // latest.
  ~Tasks() { Join(); }
  void Go(std::function<void()> fn) { threads_.emplace_back(std::move(fn)); }
  // Blocks until every function has returned, so the context they watch must be ended first.
  // Clearing the list lets the same object serve the next start.
  void Join() {
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

 private:
  std::vector<std::thread> threads_;
};

// The process-wide known domain list.
class KnownDomains {
 public:
  void Set(std::vector<std::string> domains) {
    // The new list is built before the lock is taken. Published lists are not changed afterwards,
    // so a reader holding the old one can finish with it.
    auto list = std::make_shared<const std::vector<std::string>>(std::move(domains));
    std::lock_guard l(mu_);
    list_ = std::move(list);
  }
  DomainList Get() const {
    std::lock_guard l(mu_);
    return list_;
  }

 private:
  mutable std::mutex mu_;
  // Starts as an empty list, not a null pointer, so Get has a list to return before the first Set.
  DomainList list_ = std::make_shared<const std::vector<std::string>>();
};

KnownDomains& Domains() {
  static KnownDomains d;
  return d;
}

class GripperImpl final : public Gripper {
 public:
  GripperImpl(logkit::Logger agent_logger, sub::CenterSub& bus, const entity::Conf& snapshot)
      : raw_path_(snapshot.tsMgrOption.AtsAccessLogNamedPipe),
        realflow_path_(snapshot.reportOption.realFlowPath),
        waf_path_(snapshot.reportOption.WAFLoggingPath),
        publish_raw_(bus.TouchTopic<RawBatch>("logging-raw")),
        publish_realflow_(bus.TouchTopic<nodelog::v1::siteRealFlowInfo>("logging-realflow")),
        publish_waf_(bus.TouchTopic<WafBatch>("logging-waf")),
        agent_logger_(agent_logger),
        warn_(agent_logger),
        logger_(agent_logger.With(logkit::String("SERVER", "GRIPPER"))),
        pipe_logger_(agent_logger.With(logkit::String("SERVE", "PIPE"))),
        notify_(std::make_shared<xsync::Chan<int>>(3)) {
    // Queued before the subscription so that reading starts without waiting for a message from the
    // bus.
    notify_->TrySend(kExpectRunning);
    // The handler holds its own share of the channel and not `this`, so a state that arrives after
    // the gripper is gone still has a valid channel to go to.
    bus.SubscriptTopic("ats-running-expect-state", [notify = notify_](int state) {
      notify->Send(state, xsync::Context::Background());
    });
    bus.SubscriptTopic("global-domains-modified",
                       [](const std::vector<std::string>& domains) { Domains().Set(domains); });
    Domains().Set({});
    if (!xenv::Bool("corvane_qx_disable_log_stats")) {
      const char* path = std::getenv("corvane_qx_log_stats_path");
      // A variable that is set but empty counts as unset and gives the default file.
      stats_ = std::make_unique<ByteCounts>(path != nullptr && *path != '\0' ? path : kDefaultByteCountFile,
                                            agent_logger_);
    }
  }

  xerrors::Error Serve(const xsync::Context& ctx) override {
    // Joined when Serve returns. That wait can end because WatchRunning comes back only after ctx
    // has ended, which also ends the byte-count loop.
    Tasks counter;
    if (stats_) counter.Go([this, ctx] { stats_->Run(ctx); });
    WatchRunning(ctx);
    return ctx.Err();
  }

 private:
  // Turns expected states into starts and stops, ignoring repeats. The sequence 1, 1, 2, 2, 1
  // starts the readers, ignores the second 1, stops them, ignores the second 2 and starts them
  // again. A stop that comes before any start just marks the context as cancelled, and the next 1
  // begins with a new one.
  void WatchRunning(const xsync::Context& ctx) {
    auto [reading, cancel] = xsync::WithCancel(ctx);
    bool cancelled = false;
    bool running = false;
    Tasks readers;
    for (;;) {
      if (xsync::Select(ctx.clock(), {&notify_->Readable(), &ctx.Done()}) != 0) break;
      auto state = notify_->TryRecv();
      // A wake-up that finds no state to take goes back to waiting.
      if (!state) continue;
      if (*state == kExpectRunning) {
        if (cancelled) {
          // A cancelled context cannot be used again, so a restart after a stop needs a new child
          // of ctx.
          std::tie(reading, cancel) = xsync::WithCancel(ctx);
          cancelled = false;
        } else if (running) {
          continue;
        }
        logger_.Info("开启日志收集");
        StartReaders(reading, readers);
        running = true;
      } else if (*state == kExpectStopped) {
        if (cancelled) continue;
        logger_.Info("停止日志收集");
        // The order matters: the reader threads end through this context, so joining first could
        // wait forever. Waiting here also ensures that a later start does not put two readers on
        // the same pipe.
        cancel();
        readers.Join();
        cancelled = true;
        running = false;
      }
    }
    // Reached when ctx has ended. If a stop came just before, there are no threads left and the
    // join returns at once.
    cancel();
    readers.Join();
  }

  void StartReaders(const xsync::Context& ctx, Tasks& tasks) {
    // With the switch set the pipes are still opened and drained: the edge
    // plug-in's start waits for a reader of the real-flow pipe, and the
    // security plug-ins' writer waits on the event pipe.
    if (xenv::Bool("corvane-qx-disable-grips-log")) {
      // The threads keep pointers to these members, which works because WatchRunning joins them
      // before Serve returns.
      for (const std::string* path : {&raw_path_, &realflow_path_, &waf_path_}) {
        tasks.Go([this, ctx, path] { ReadNamedPipe(ctx, *path, Discard, pipe_logger_); });
      }
      // No parser runs in this mode, so nothing is published and the byte totals stand still,
      // though their file still gets its lines.
      return;
    }
    HandleRawLogging(ctx, tasks);
    HandleRealFlow(ctx, tasks);
    HandleWAFLogging(ctx, tasks);
  }

  // Returning true accepts the line, so the pipe reader carries on.
  static bool Discard(std::string) { return true; }

  // Starts the line producer of `path` feeding a one-slot line stream.
  std::shared_ptr<xsync::Chan<std::string>> OpenNamedPipe(const xsync::Context& ctx, const std::string& path,
                                                          Tasks& tasks) {
    auto lines = std::make_shared<xsync::Chan<std::string>>(1);
    // `path` is captured by reference, so callers must pass a string that outlives the thread,
    // such as the path members, and not a temporary. The channel is shared and lives until its
    // last user is done.
    tasks.Go([this, ctx, &path, lines] {
      ReadNamedPipe(ctx, path, [&](std::string line) { return lines->Send(std::move(line), ctx); }, pipe_logger_);
      // Closing starts the shutdown down the chain: the line loop ends, the parser thread closes
      // its record channel if it has one, and the batcher sends out what it still holds.
      lines->Close();
    });
    return lines;
  }

  // Takes lines until the stream closes or `ctx` ends.
  static void ForEachLine(const xsync::Context& ctx, xsync::Chan<std::string>& lines,
                          const std::function<void(const std::string&)>& fn) {
    while (auto line = lines.Recv(ctx)) fn(*line);
  }

  // Starts the reader of `lines`, which parses each line with `parse` (a
  // failure logs `failure` and drops the line), and the batcher behind it,
  // which hands every batch to `publish`.
  template <typename Record, typename Parse>
  void ReadIntoBatches(const xsync::Context& ctx, Tasks& tasks, std::shared_ptr<xsync::Chan<std::string>> lines,
                       Parse parse, const char* failure, std::function<void(std::vector<Record>)> publish) {
    auto records = std::make_shared<xsync::Chan<Record>>(1);
    // `publish` runs on this batcher thread, not on the parser's. While it is busy the record slot
    // stays full, and the parser, then the pipe reader, have to wait.
    tasks.Go([ctx, records, publish = std::move(publish)] {
      RunBatcher<Record>(ctx, *records, kBatchSize, kBatchInterval, publish);
    });
    tasks.Go([this, ctx, lines, records, parse, failure] {
      ForEachLine(ctx, *lines, [&](const std::string& line) {
        // `parse` is copied into the thread and called for one line at a time, so it needs no lock
        // of its own unless it shares state with another chain.
        auto record = parse(line);
        if (!record.ok()) {
          logger_.Info(failure, logkit::Error(record.error()), logkit::String("line", line));
          return;
        }
        records->Send(std::move(*record), ctx);
      });
      records->Close();
    });
  }

  void HandleRawLogging(const xsync::Context& ctx, Tasks& tasks) {
    ReadIntoBatches<nodelog::v1::rawAtsLog>(
        ctx, tasks, OpenNamedPipe(ctx, raw_path_, tasks), [this](const std::string& line) {
          return parseRawLogging(line, warn_);
        },
        "解析真实日志错误", [this](RawBatch batch) {
          // The totals are added before the batch is moved into Publish, since its records cannot
          // be relied on afterwards. Lines that failed to parse are not counted.
          if (stats_) {
            for (const auto& r : batch) {
              stats_->ClientRequestLength += r.clientrequestlength();
              stats_->ResponseClientLength += r.responseclientlength();
              stats_->OriginRequestLength += r.originrequestlength();
              stats_->ResponseOriginLength += r.responseoriginlength();
            }
          }
          publish_raw_.Publish(std::move(batch));
        });
  }

  void HandleRealFlow(const xsync::Context& ctx, Tasks& tasks) {
    auto lines = OpenNamedPipe(ctx, realflow_path_, tasks);
    // There is no batcher here: this thread parses, counts and publishes each record by itself, so
    // a slow Publish holds back the pipe directly.
    tasks.Go([this, ctx, lines] {
      ForEachLine(ctx, *lines, [&](const std::string& line) {
        auto record = parseRealFlow(line);
        if (!record.ok()) {
          logger_.Info("解析真实日志错误", logkit::Error(record.error()), logkit::String("line", line));
          return;
        }
        // The bytes are read before the record is moved away in the next statement.
        if (stats_) stats_->RealFlowLength += record->uploadbytes();
        publish_realflow_.Publish(std::move(*record));
      });
    });
  }

  void HandleWAFLogging(const xsync::Context& ctx, Tasks& tasks) {
    std::shared_ptr<xsync::Chan<std::string>> lines;
    if (xenv::Bool("corvane_qx_enable_test_random_waf_logging")) {
      lines = std::make_shared<xsync::Chan<std::string>>(1);
      tasks.Go([ctx, lines] {
        // The list is fetched again for each line, so a new domain list takes effect without a
        // restart. The generated lines then go through the same parser and batcher as real ones.
        // Send gives false once ctx has ended, which stops the generator.
        RunFakeWaf(ctx, kFakeWafPerSecond, [] { return Domains().Get(); },
                   [&](std::string line) { return lines->Send(std::move(line), ctx); });
        lines->Close();
      });
      // The plug-ins still write real events: keep their writer moving.
      tasks.Go([this, ctx] { ReadNamedPipe(ctx, waf_path_, Discard, pipe_logger_); });
    } else {
      lines = OpenNamedPipe(ctx, waf_path_, tasks);
    }
    ReadIntoBatches<nodelog::v1::WafLog>(
        ctx, tasks, lines, [this](const std::string& line) { return parseWAF(line, warn_); }, "解析防火墙日志错误",
        [this](WafBatch batch) { publish_waf_.Publish(std::move(batch)); });
  }

  const std::string raw_path_;
  const std::string realflow_path_;
  const std::string waf_path_;
  sub::Topic<RawBatch> publish_raw_;
  sub::Topic<nodelog::v1::siteRealFlowInfo> publish_realflow_;
  sub::Topic<WafBatch> publish_waf_;
  logkit::Logger agent_logger_;
  // Used by the access-log and security-event parsers, which run on different threads.
  LogWarner warn_;  // the parsers' warnings, on the agent's logger
  logkit::Logger logger_;
  logkit::Logger pipe_logger_;
  std::shared_ptr<xsync::Chan<int>> notify_;
  // Null when the byte-count file is switched off, so each use tests it first. It is set in the
  // constructor and not replaced later, so the threads read the pointer without a lock.
  std::unique_ptr<ByteCounts> stats_;
};

}  // namespace

xerrors::Result<std::shared_ptr<Gripper>> New(logkit::Logger logger, sub::CenterSub& bus, const entity::Conf& snapshot,
                                              std::shared_ptr<atscfggen::CfgGen>) {
  // The paths are checked before the gripper is built, so a refused configuration leaves no
  // subscription on the bus. Only emptiness is tested here, not whether a pipe exists.
  if (snapshot.tsMgrOption.AtsAccessLogNamedPipe.empty()) return xerrors::Error::Plain("没有ats原始日志管道配置路径");
  if (snapshot.reportOption.realFlowPath.empty()) return xerrors::Error::Plain("没有ats真实流量管道配置路径");
  if (snapshot.reportOption.WAFLoggingPath.empty()) return xerrors::Error::Plain("没有ats防火墙数据管道配置路径");
  logger.Info("Gripper New Finished");
  return std::shared_ptr<Gripper>(std::make_shared<GripperImpl>(std::move(logger), bus, snapshot));
}

}  // namespace loggrips
