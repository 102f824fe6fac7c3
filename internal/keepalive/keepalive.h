#pragma once
// keepalive: keeps configured side processes running. Each entry of
// tsMgrOption.keepalive names a check command and a start command; the
// manager runs the check at once and then on a period, and the start command
// when the check fails.
//
// NOT BUILT YET: no command is run. Keep records the entries it is given and
// Serve logs, once per entry, that the side process is not kept alive yet,
// then waits for the end of the agent. The manager replaces New()'s result
// behind this interface.
//
// Thread safety: Keep may be called from any task.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/logkit/logkit.h"
#include "pkg/velmarch/service.h"
#include "pkg/xsync/clock.h"

namespace keepalive {

// The side-process description of one tsMgrOption.keepalive entry.
struct CommandApp {
  std::string name;
  std::string isRunning;  // the check command
  std::string restart;    // the start command
};

class Manager : public velmarch::Service {
 public:
  // Keeps `app` running, checking every `period`.
  virtual void Keep(const CommandApp& app, xsync::Duration period) = 0;
};

std::shared_ptr<Manager> New(logkit::Logger logger);

}  // namespace keepalive
