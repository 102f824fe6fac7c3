#pragma once
// The contract of every long-running component: one Serve() that runs until
// the context ends (or the service fails) and returns an error value.
// Supervisors (supervisor.h) restart services that end.

#include "pkg/xerrors/error.h"
#include "pkg/xsync/context.h"

namespace velmarch {

class Service {
 public:
  virtual ~Service() = default;
  // Runs the service. Returns soon after `ctx` ends. "No error" means the
  // service is done for good; an error asks its supervisor for a restart.
  virtual xerrors::Error Serve(const xsync::Context& ctx) = 0;
};

}  // namespace velmarch
