#pragma once
// The wiring of the node agent: builds the components from one snapshot of
// the configuration, registers the long-running ones as services of the
// runner, and installs the signal handlers and shutdown hooks.
//
// Today the agent consists of the runner and the configuration plumbing only:
// SIGUSR1 re-reads the configuration file and applies it through the
// wrapper's watchers, SIGHUP shuts the services down. The components (event
// bus, logger, upgrade handle, listener, stores, generator, proxy operator,
// HTTP server, telemetry, keep-alive, broker consumer) are built here, in
// their fixed order, as they become available; main.cc does not change.

#include <memory>
#include <string>

#include "internal/conf/conf.h"
#include "pkg/app/app.h"
#include "pkg/xerrors/error.h"

namespace node {

// What the command line hands to the wiring.
struct Options {
  std::string config_path;  // the -c flag: re-read on SIGUSR1
  std::string pidfile;      // the -pidfile flag: for the upgrade handle
};

// Builds every component and the runner that serves them. An error ends the
// start-up with exit status 2.
xerrors::Result<std::unique_ptr<app::App>> WireApp(std::shared_ptr<conf::Wrapper> wrapper, const Options& opts);

// The SIGUSR1 reload: reads `path` again and applies it with Set. A failure
// is logged and leaves the running configuration as it was; the result is
// returned for the caller's information only.
xerrors::Error ReloadConfig(conf::Wrapper& wrapper, const std::string& path);

}  // namespace node
