#pragma once
// monitor: watches whether the proxy runs and calls the operator back on
// every change. A check runs every period and on ManualSignal; the state
// starts unknown (-1), so the first check always reports a change. Callbacks
// run one after another on the monitor's own trigger task, never on the
// checking task, so a slow callback delays the next callbacks but not checks.
//
// Thread safety: OnRunning, BecomeStopped and ManualSignal may be called from
// any task; Serve once.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/logkit/logkit.h"
#include "pkg/velmarch/service.h"
#include "pkg/xexec/xexec.h"
#include "pkg/xsync/clock.h"

namespace monitor {

class AtsMonitor : public velmarch::Service {
 public:
  // Register a callback for a change to stopped / to running; returns its id
  // (the two lists share one counter starting at 1).
  virtual int64_t BecomeStopped(std::function<void()> fn) = 0;
  virtual void ManualSignal() = 0;
  virtual int64_t OnRunning(std::function<void()> fn) = 0;
};

// `probe` answers whether the proxy runs; when empty the control tool at
// `ctl_shell_path` is asked (CheckIsRunning).
std::shared_ptr<AtsMonitor> New(std::string ctl_shell_path, xsync::Duration check_internal, logkit::Logger logger,
                                std::function<bool()> probe, xexec::Runner& runner = xexec::Default());

// The control tool's answer: "metric get proxy.node.proxy_running" printing
// exactly "proxy.node.proxy_running 1" (white space trimmed).
bool CheckIsRunning(const std::string& ctl_shell_path, xexec::Runner& runner = xexec::Default());

}  // namespace monitor
