// The node agent: reads its command line, optionally re-spawns itself in the
// background, loads the configuration, has the wiring build the agent and
// runs it until a stop signal.
//
// Exit status: 0 after a normal stop ("exit") or -version / -daemon; 1 after a
// fatal line of the plain diagnostic log; 2 for a bad command line or a
// failed wiring.

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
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

namespace {

// Services may still be finishing their last steps on their own threads; the
// process ends without running static destructors under them.
[[noreturn]] void Exit(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

// How long the stores of a stopped build may stay open: a service's thread
// reports its end a moment before it lets go of its components.
constexpr auto kStoresCloseLimit = std::chrono::seconds(10);

// Waits until `db` has closed, at most kStoresCloseLimit; true once closed.
bool AwaitClosed(const std::weak_ptr<const void>& db) {
  const auto deadline = std::chrono::steady_clock::now() + kStoresCloseLimit;
  while (!db.expired()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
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

  // One pass per build of the agent: a failed upgrade builds it again, on
  // the sockets that were meant for the new copy.
  for (;;) {
    auto wrapper = conf::New(flags.c);
    if (!wrapper.ok()) app::PlainFatal("加载配置文件失败 " + wrapper.error().ToString());

    auto agent = node::WireApp(*wrapper, node::Options{flags.c, flags.pidfile, *upgrader});
    if (!agent.ok()) {
      std::cerr << agent.error().ToString() << "\n";
      Exit(2);
    }
    auto err = agent->app->Run();
    const std::weak_ptr<const void> config_db = agent->config_db;
    agent->app.reset();  // every component goes: the stores close
    wrapper->reset();
    if (err) {
      app::PlainLog(err.ToString());
      Exit(1);
    }
    if (!(*upgrader)->Pending()) break;
    if (!AwaitClosed(config_db)) {
      // Still open here, it would keep the new copy (and a new build here)
      // waiting for its lock for ever.
      app::PlainLog("upgrade abandoned: config.db is still open");
      Exit(1);
    }
    if (update::FinishUpgrade(**upgrader, logkit::L())) break;
  }
  app::PlainLog("exit");
  Exit(0);
}
