#pragma once
// The proxy's launch script and control tool as the agent calls them, for
// tests that let the agent (or its proxy operator) run a real Traffic Server
// under traffic_manager:
//
//   launch.sh start|restart|stop   starts traffic_manager (detached, its pid in
//                                  manager.pid; "start" leaves a running one
//                                  alone), restarts or stops it, waiting for
//                                  manager and server to end; calls run one at
//                                  a time (a lock file); each call adds its
//                                  argument as a line to launch.log
//   ctl.sh ARGS...                 traffic_ctl ARGS on the same runroot; each
//                                  call adds its arguments to ctl.log
//
// Both scripts export the given environment first (TS_RUNROOT and, for
// instance, PROXY_CONFIG_... overrides of records.config entries, which the
// proxy takes over the file's values).
//
// A test that wants the proxies as its own children makes itself a child
// subreaper (becomeSubreaper) before the agent starts them: the detached
// manager and its server are then re-parented to the test, which stops them
// by pid (killProxy) and reaps them.
//
// Thread safety: plain values and functions.

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace proxytest {

struct ManagedProxyScripts {
  std::string dir;          // where the scripts and their logs live
  std::string runtime_dir;  // the runroot's runtimedir (server.lock)
  std::string launch;       // dir + "/launch.sh"
  std::string ctl;          // dir + "/ctl.sh"

  std::vector<std::string> launches() const;  // launch.log lines
  std::vector<std::string> ctlCalls() const;  // ctl.log lines
  pid_t managerPid() const;                   // 0 when none recorded
  pid_t serverPid() const;
  std::string managerOutput() const;
};

// Writes both scripts into `dir`. `bindir` holds traffic_manager and
// traffic_ctl; `env` is exported in this order.
std::string writeManagedProxyScripts(const std::string& dir, const std::string& runtime_dir, const std::string& bindir,
                                     const std::vector<std::pair<std::string, std::string>>& env,
                                     ManagedProxyScripts* out);

// Orphaned descendants of this process are re-parented to it ("" on success).
std::string becomeSubreaper();

// SIGKILL to the manager and the server by their recorded pids, then reaps
// whichever of them is this process's child.
void killProxy(const ManagedProxyScripts& scripts);

// Reaps every child of this process that has ended (the managers that a
// restart stopped, re-parented here). Call it once the children the test
// waits for by pid are reaped.
void reapEnded();

// A pid from a file, 0 when none.
pid_t pidIn(const std::string& path);

}  // namespace proxytest
