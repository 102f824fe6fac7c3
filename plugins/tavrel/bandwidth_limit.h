#pragma once
// Bandwidth limiting with the kernel's traffic control: the `tc` command
// lines and the limiter that runs them.
//
// Every captured interface gets a hierarchical token bucket (htb) root 1:0;
// a limited host with mark K and rate R (Kbit/s) gets class 1:K (rate and
// ceiling R), a stochastic fairness queue (K+10):0 under it and a fw filter
// that sends packets marked K (SO_MARK, set by the global pre-remap hook)
// into the class.
//
// BandwidthLimiter is owned by TrafficStatistics. The root commands run at
// once on the start-up and shutdown thread. Host changes reach it through
// the holder's bandwidth slot, setBandwidthLimitFilter, which the loader
// calls with g_config_rw_mutex held exclusively: the slot only queues the
// chain, and the limiter's own thread runs it once that write lock is
// released, so no transaction waits for a tc process.
//
// Thread safety: enqueue() and setBandwidthLimitFilter() from any thread;
// the other members from the owning (start-up/shutdown) thread.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "plugins/tavrel/command_runner.h"
#include "plugins/tavrel/config/global_config.h"
#include "plugins/tavrel/config/host_config.h"

namespace tavrel {

// The command lines, one argument per value whatever it holds.
namespace tc {
CommandLine listRoot(const std::string& nic);
CommandLine deleteRoot(const std::string& nic);
CommandLine addRoot(const std::string& nic);
// kLimitAdd: class, sfq, filter; kLimitChange: class change; anything else:
// filter delete, class delete.
std::vector<CommandLine> limitChain(const BandwidthLimit& limit, SetBandwidthLimitType type);
}  // namespace tc

class BandwidthLimiter {
 public:
  // Chains waiting beyond this are dropped (and logged): limit changes come
  // from host files and are rare.
  static constexpr size_t kMaxPendingChains = 4096;

  // `runner` must outlive the limiter.
  explicit BandwidthLimiter(CommandRunner& runner);
  // Stops the worker; chains not yet run are dropped (the roots they would
  // change are removed at shutdown anyway).
  ~BandwidthLimiter();
  BandwidthLimiter(const BandwidthLimiter&) = delete;
  BandwidthLimiter& operator=(const BandwidthLimiter&) = delete;

  // A fresh, empty htb root on `nic` (a leftover one is deleted first).
  void initInterfaceLimitQueue(const std::string& nic);
  // Removes the root of `nic` and everything under it.
  void uninitInterfaceLimit(const std::string& nic);

  // Queues the chain of one limit change; never waits for tc.
  void enqueue(const BandwidthLimit& limit, SetBandwidthLimitType type);
  // Returns once every chain queued so far has run.
  void waitIdle();

 private:
  void work();
  // Runs the commands in order, stopping at the first that fails (logged).
  bool runChain(const std::vector<CommandLine>& chain);

  CommandRunner& runner_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::vector<CommandLine>> pending_;
  bool busy_ = false;
  bool stop_ = false;
  std::thread worker_;
};

// The holder's bandwidth slot. Queues the change on the installed limiter;
// does nothing while none is installed. Takes no configuration lock and
// reads nothing but its arguments.
void setBandwidthLimitFilter(const BandwidthLimit& limit, const SetBandwidthLimitType& type);
// The limiter the slot feeds (null: none). Set before the slot is filled
// and cleared after it is emptied.
void installBandwidthLimiter(BandwidthLimiter* limiter);

}  // namespace tavrel
