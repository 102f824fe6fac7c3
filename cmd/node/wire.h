#pragma once
// The wiring of the node agent: builds every component, in one fixed order,
// from one snapshot of the configuration, registers the long-running ones as
// services of the runner, and installs the signal handlers and shutdown
// hooks. main.cc calls WireApp after loading the configuration file.
//
// Order of construction (later components receive earlier ones; components
// that watch the configuration subscribe in their constructors, so this is
// also the order in which the watchers are asked): event bus; logger (error
// entries are published on "log-subject"); graceful-upgrade handle; HTTP
// listener on http.listenAddr, through the handle (then the heartbeat's and
// the uploader's configuration rules are checked, before any store, so that
// a copy started by an upgrade that would refuse its configuration fails
// before it asks for the stores); upload store; SQLite
// database at dbPath; config.db under confOption.savePath; data context and
// configuration repository; generator (watcher 1); proxy operator (watcher
// 2); business layer; service layer; HTTP server with its token check; flow
// and pack counters; heartbeat (watcher 3); LevelDB store at
// reportOption.levelDBPath, compacted daily at 04:30:00; uploader (watcher 4);
// log gripper; keep-alive manager; RabbitMQ instruction consumer (watcher 5).
//
// Services, in this order: proxy operator, heartbeat, HTTP server, generator,
// event bus, keep-alive manager, RabbitMQ consumer, log gripper, uploader,
// flow counters, pack counters; then the shutdown hook that stops the cron
// hub and closes the LevelDB store and config.db once the services that use
// them have stopped (during an upgrade, once the HTTP server has given its
// listener up and answered the requests it holds that may use a store).
// SIGHUP: start the new copy at once, shut down when it asks for the stores
// (see update.h); SIGUSR1: re-read the configuration file and apply it.

#include <functional>
#include <memory>
#include <string>

#include "common/logkit/logkit.h"
#include "internal/conf/conf.h"
#include "internal/sub/sub.h"
#include "internal/update/update.h"
#include "pkg/app/app.h"
#include "pkg/xerrors/error.h"
#include "pkg/xsync/waitable.h"

namespace node {

// What the command line hands to the wiring.
struct Options {
  std::string config_path;  // the -c flag: re-read on SIGUSR1
  std::string pidfile;      // the -pidfile flag: for the upgrade handle
  // The process's graceful-upgrade handle; null: WireApp makes it.
  std::shared_ptr<update::Upgrader> upgrader;
};

// The built agent. A shutdown hook of `app` closes the stores once their
// users have stopped; then a new copy of the program (or a new build in this
// process) can open them.
struct Agent {
  std::unique_ptr<app::App> app;
  // Set once the stores have been closed (after the shutdown).
  std::shared_ptr<const xsync::Event> stores_closed;
  // Set once the HTTP server has stopped and answered the requests it had
  // taken.
  std::shared_ptr<const xsync::Event> answered;
};

// Builds every component and the runner that serves them. On an error what
// was built is undone for a later build in this process: the listening
// socket goes back to the upgrade handle (GiveBack), the stores close, the
// cron job goes, the previous process-wide logger is put back. (At start-up
// the error ends the process with exit status 2.)
xerrors::Result<Agent> WireApp(std::shared_ptr<conf::Wrapper> wrapper, const Options& opts);

// The agent's logger from the start snapshot: the `log` table, the caller
// annotated, every error-level entry published on the bus's "log-subject" as
// "<RFC 3339 time> <message>". It becomes the process-wide logger.
xerrors::Result<logkit::Logger> NewLogger(const conf::Conf& snapshot, sub::CenterSub& bus);

// The SIGUSR1 reload: reads `path` again and applies it with Set. A failure
// is logged and leaves the running configuration as it was; the result is
// returned for the caller's information only.
xerrors::Error ReloadConfig(conf::Wrapper& wrapper, const std::string& path, const logkit::Logger& logger);

}  // namespace node
