#pragma once
// A re-armable wake-up with a fixed number of slots (the agent uses one):
// signals that arrive while the slots are full merge into the pending ones.
// Loops wait on it (directly or through xsync::Select on RawChan()) to learn
// that there is work.
//
// Thread safety: every member may be used from any thread.

#include <cstddef>
#include <memory>

#include "pkg/xsync/waitable.h"

namespace xsignal {

class Ch {
 public:
  explicit Ch(size_t slots = 1);
  ~Ch();
  Ch(const Ch&) = delete;
  Ch& operator=(const Ch&) = delete;

  // Fills a free slot without waiting; dropped when every slot is taken.
  void Signal();
  // Waits until a signal is pending and takes it.
  void Wait();
  // Takes a pending signal and returns true, or returns false at once.
  bool IsReady();
  // Ready while a signal is pending; use with xsync::Select, then IsReady()
  // to take the signal.
  const xsync::Waitable& RawChan() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A one-slot signal channel, the agent's usual form.
inline std::unique_ptr<Ch> New(size_t slots = 1) { return std::make_unique<Ch>(slots); }

}  // namespace xsignal
