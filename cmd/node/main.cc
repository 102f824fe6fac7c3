// The node agent: reads its command line, optionally re-spawns itself in the
// background, loads the configuration, has the wiring build the agent and
// runs it until a stop signal.
//
// Exit status: 0 after a normal stop ("exit") or -version / -daemon; 1 after a
// fatal line of the plain diagnostic log; 2 for a bad command line, a
// failed wiring at start-up, or an agent that could not be built again after
// a failed upgrade within the rebuild limit.
//
// A graceful upgrade (update.h) may end a build of the agent without ending
// the process: when the new copy fails after this process gave its stores
// up, the agent is built again at once, from the configuration it was
// running, while the old build's HTTP server answers the requests it still
// holds; once it has answered the last one, the old build is freed (its
// services, event bus and log writers end, its descriptors close). A build
// that fails (a store that cannot be opened) hands its listening socket back,
// where new connections wait, and is tried again every second on that socket;
// when no build succeeds within the rebuild limit the process ends with
// status 2, so that a supervisor starts it afresh (it never lives on
// answering nothing). A SIGHUP meanwhile waits for the next build's runner.
// A stop signal ends the process at every moment, within the stop limit.

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cmd/node/daemon.h"
#include "cmd/node/dotenv.h"
#include "cmd/node/flags.h"
#include "cmd/node/version.h"
#include "cmd/node/wire.h"
#include "internal/conf/conf.h"
#include "internal/update/update.h"
#include "pkg/app/app.h"
#include "pkg/app/plainlog.h"
#include "pkg/xsync/clock.h"
#include "pkg/xsync/waitable.h"

namespace {

// The runner's limit for a stopping service, and so for a stop of the
// process.
constexpr auto kStopLimit = std::chrono::seconds(10);
// Between two attempts to build the agent again.
constexpr auto kRebuildPause = std::chrono::seconds(1);
// How long the agent is built again after a failure before the process gives
// up (the connections that wait meanwhile get no answer).
constexpr auto kRebuildLimit = std::chrono::seconds(60);

// Services may still be finishing their last steps on their own threads; the
// process ends without running static destructors under them.
[[noreturn]] void Exit(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

[[noreturn]] void Stopped() {
  app::PlainLog("exit");
  Exit(0);
}

// One build of the agent, running on a thread of its own.
class Running {
 public:
  explicit Running(node::Agent agent) : agent_(std::move(agent)) {
    thread_ = std::thread([this] {
      err_ = agent_.app->Run();
      done_.Set();
    });
  }
  // Only once done(): the process ends without destroying a running build.
  ~Running() { thread_.join(); }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;
  app::App& app() { return *agent_.app; }
  const xsync::Event& done() const { return done_; }
  const xsync::Event& stores_closed() const { return *agent_.stores_closed; }
  const xsync::Event& answered() const { return *agent_.answered; }
  std::shared_ptr<const xsync::Event> answered_event() const { return agent_.answered; }
  // After done().
  const xerrors::Error& err() const { return err_; }

 private:
  node::Agent agent_;
  xerrors::Error err_;
  xsync::Event done_;
  std::thread thread_;
};

// A build given up after a failed upgrade answers the requests it holds (an
// update script's among them, for as long as it runs) and is then freed on a
// thread of its own: the runner has stopped its services, and the last
// references to its components, event bus and loggers go with it. What it
// shares with the next build (the process-wide logger, the cron hub, the
// SQLite handle) was replaced or stopped by that build and its own shutdown.
void Retire(std::unique_ptr<Running> running) {
  std::thread([running = std::move(running)]() mutable {
    (void)xsync::Select(xsync::SystemClock(), {&running->answered()});
    (void)xsync::Select(xsync::SystemClock(), {&running->done()});
    running.reset();
  }).detach();
}

// Waits for `what`, or for a stop signal: false then.
bool AwaitOrStop(const xsync::Waitable& what, app::StopSignals& stop) {
  return xsync::Select(xsync::SystemClock(), {&what, &stop.Received()}) == 0;
}

// A stop: within the stop limit, the stores are closed (and, during an
// upgrade, released to the copy, which is left to become the agent) and,
// without an upgrade, the requests held are answered; then the process ends.
[[noreturn]] void EndAfterStop(Running& running, bool upgrade_begun) {
  const auto deadline = std::chrono::steady_clock::now() + kStopLimit;
  (void)xsync::Select(xsync::SystemClock(), {&running.stores_closed()}, deadline);
  if (!upgrade_begun) {
    (void)xsync::Select(xsync::SystemClock(), {&running.done()}, deadline);
    if (running.done().IsSet() && running.err()) {
      app::PlainLog(running.err().ToString());
      Exit(1);
    }
  }
  Stopped();
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread exists: signals are taken by the runner's watcher only.
  app::BlockSignals();
  // A peer that closed its end must give the writer EPIPE, not end the agent.
  ::signal(SIGPIPE, SIG_IGN);
  node::LoadDotEnv(".env");

  std::vector<std::string> args(argv, argv + argc);
  const std::string program = args.empty() ? "node" : args[0];
  auto parsed = node::ParseFlags(std::vector<std::string>(args.begin() + (args.empty() ? 0 : 1), args.end()));
  if (parsed.help) {
    std::cerr << node::Usage(program);
    return 0;
  }
  if (parsed.err) {
    std::cerr << parsed.err.message() << "\n" << node::Usage(program);
    return 2;
  }
  const node::Flags& flags = parsed.flags;

  if (flags.daemon) {
    std::string list;
    for (const auto& a : node::DaemonChildArgs(args)) list += (list.empty() ? "" : " ") + a;
    app::PlainLog(program + " [" + list + "]");
    auto pid = node::SpawnBackground(args);
    if (!pid.ok()) app::PlainFatal("create daemon process failed: " + pid.error().ToString() + "\n");
    std::fprintf(stderr, "daemon pid:%d\n", *pid);
    return 0;
  }

  if (flags.version) version::PrintVersion();
  version::Hello();

  auto upgrader = update::NewUpgrader(flags.pidfile);
  if (!upgrader.ok()) {
    std::cerr << upgrader.error().ToString() << "\n";
    Exit(2);
  }

  auto wrapper = conf::New(flags.c);
  if (!wrapper.ok()) app::PlainFatal("加载配置文件失败 " + wrapper.error().ToString());
  std::shared_ptr<conf::Wrapper> config = *wrapper;

  // One pass per build of the agent. A build after the first is made from
  // the record the previous one was running: the file plays no part (it may
  // be what made a copy fail), so only the machine (descriptors, memory, a
  // folder) can refuse it; the connections wait in the kernel meanwhile.
  std::optional<std::chrono::steady_clock::time_point> rebuild_until;
  // Set once each given-up build still freeing has answered its requests.
  std::vector<std::shared_ptr<const xsync::Event>> retired_answered;
  for (bool first = true;; first = false) {
    if (!first) config = conf::Adopt(config->path(), config->Load());
    auto agent = node::WireApp(config, node::Options{flags.c, flags.pidfile, *upgrader});
    if (!agent.ok()) {
      std::cerr << agent.error().ToString() << "\n";
      if (first) Exit(2);
      const auto now = std::chrono::steady_clock::now();
      if (!rebuild_until) rebuild_until = now + kRebuildLimit;
      if (now >= *rebuild_until) {
        app::PlainLog("the agent could not be built again: " + agent.error().ToString());
        Exit(2);
      }
      app::StopSignals stop;
      if (xsync::Select(xsync::SystemClock(), {&stop.Received()}, now + kRebuildPause) == 0) Stopped();
      continue;
    }
    rebuild_until.reset();
    auto running = std::make_unique<Running>(std::move(*agent));
    // The runner takes the signals until it is shut down: by a stop signal,
    // by the copy of an upgrade that asks for the stores, or by a failure.
    // From then on this thread takes the stop signals.
    xsync::Select(xsync::SystemClock(), {&running->app().SignalsReleased()});
    app::StopSignals stop;
    if (running->app().StopSignal() != 0) EndAfterStop(*running, (*upgrader)->Pending());

    const auto outcome = (*upgrader)->AwaitOutcomeOr(stop.Received());
    if (!outcome) EndAfterStop(*running, true);
    if (*outcome == update::Upgrader::Outcome::kNone) {
      // No upgrade under way: the runner was shut down otherwise, or failed.
      if (!AwaitOrStop(running->done(), stop)) EndAfterStop(*running, false);
      if (running->err()) {
        app::PlainLog(running->err().ToString());
        Exit(1);
      }
      Stopped();
    }
    if (!AwaitOrStop(running->stores_closed(), stop)) EndAfterStop(*running, true);
    if (*outcome == update::Upgrader::Outcome::kHandedOver) {
      // The copy serves: this process answers the requests it has taken (its
      // given-up builds' too) and ends; a stop signal ends it at once.
      retired_answered.push_back(running->answered_event());
      for (const auto& answered : retired_answered) {
        if (!AwaitOrStop(*answered, stop)) break;
      }
      Stopped();
    }
    // The copy failed after this process gave its stores up: build again at
    // once, on the sockets meant for the copy. The given-up build answers its
    // requests meanwhile, and is then freed.
    std::erase_if(retired_answered, [](const auto& answered) { return answered->IsSet(); });
    retired_answered.push_back(running->answered_event());
    Retire(std::move(running));
  }
}
