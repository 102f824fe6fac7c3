#pragma once
// The done latch: a one-shot "it has happened" between services (a first
// render finished, a configuration arrived, a reload was carried out). Closed
// once, it stays closed; waiters are released and later waiters pass at once.
//
// Thread safety: every member may be used from any thread.

#include <memory>

#include "pkg/xerrors/error.h"
#include "pkg/xsync/context.h"
#include "pkg/xsync/waitable.h"

namespace done {

class Done {
 public:
  virtual ~Done() = default;
  // True once closed; never waits.
  virtual bool IsDone() const = 0;
  // Ready (for xsync::Select) once closed.
  virtual const xsync::Waitable& Wait() const = 0;
  // Waits until closed or `ctx` ends; returns the context's error, which is
  // set whenever the context has ended, even when the latch closed too.
  virtual xerrors::Error WaitWithContext(const xsync::Context& ctx) const = 0;
};

class DoneCloser : public Done {
 public:
  // The first call closes the latch; later calls do nothing. Never fails.
  virtual xerrors::Error Close() = 0;
};

std::shared_ptr<DoneCloser> New();

}  // namespace done
