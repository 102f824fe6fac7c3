#pragma once
// keepalive: keeps configured side processes running. Each entry of
// tsMgrOption.keepalive names a check command and a start command (both run
// by /bin/bash -c); Keep runs the check at once and then every period on the
// manager's own scheduler, and the start command when the check fails. Runs
// of one entry never overlap: a firing that finds the previous run still
// going does nothing.
//
// Thread safety: Keep may be called from any task; Serve once.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/logkit/logkit.h"
#include "pkg/velmarch/service.h"
#include "pkg/xexec/xexec.h"
#include "pkg/xsync/clock.h"

namespace keepalive {

// A side process the manager keeps running.
class App {
 public:
  virtual ~App() = default;
  virtual std::string ID() const = 0;
  // An error means the check itself could not be made; the run then starts
  // nothing.
  virtual xerrors::Result<bool> IsRunning() = 0;
  virtual xerrors::Error Start() = 0;
};

// The side-process description of one tsMgrOption.keepalive entry.
struct CommandApp {
  std::string name;
  std::string isRunning;  // the check command
  std::string restart;    // the start command
};

class Manager : public velmarch::Service {
 public:
  // Keeps `app` running, checking every `period`.
  virtual void Keep(std::shared_ptr<App> app, xsync::Duration period) = 0;
  // The same for a command entry: the check counts as not running whenever
  // the check command fails in any way (never an error).
  virtual void Keep(const CommandApp& app, xsync::Duration period) = 0;
};

std::shared_ptr<Manager> New(logkit::Logger logger);
// The same on a given clock and process runner (tests).
std::shared_ptr<Manager> New(logkit::Logger logger, xsync::Clock& clock, xexec::Runner& runner);

}  // namespace keepalive
