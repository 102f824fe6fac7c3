/*
 * Turns bandwidth limits into tc argument lists and runs them through a CommandRunner. Root
 * commands run on the calling thread, while per-host chains pass through a mutex-guarded deque to
 * one worker thread that runs them in queue order. One condition variable serves both sides: it
 * wakes the worker for a new chain or a stop, and waitIdle() after a chain has ended. The slot
 * function reaches its limiter through an atomic pointer that owns nothing.
 */
#include "plugins/tavrel/bandwidth_limit.h"

#include <atomic>
#include <shared_mutex>

#include "common/src/plugin_log.h"
#include "plugins/tavrel/config/config_rw_mutex.h"
#include "plugins/tavrel/tavrel_log.h"

namespace tavrel {

namespace tc {

CommandLine listRoot(const std::string& nic) { return {"tc", "qdisc", "ls", "dev", nic}; }

CommandLine deleteRoot(const std::string& nic) { return {"tc", "qdisc", "del", "dev", nic, "root"}; }

CommandLine addRoot(const std::string& nic) { return {"tc", "qdisc", "add", "dev", nic, "root", "handle", "1:0", "htb"}; }

// Mark 7 at rate 800 gives class 1:7 with "800Kbit" as both rate and ceiling.
std::vector<CommandLine> limitChain(const BandwidthLimit& limit, SetBandwidthLimitType type) {
  const std::string& nic = limit.nic;
  const std::string classid = "1:" + std::to_string(limit.mark);
  const std::string rate = std::to_string(limit.rate) + "Kbit";
  const std::string mark = std::to_string(limit.mark);
  switch (type) {
    case SetBandwidthLimitType::kLimitAdd:
      // The class comes first because the queue names it as parent and the filter as target. The
      // mark is widened to 64 bits before 10 is added, so a mark near INT32_MAX cannot overflow.
      return {
          {"tc", "class", "add", "dev", nic, "parent", "1:0", "classid", classid, "htb", "rate", rate, "ceil", rate},
          {"tc", "qdisc", "add", "dev", nic, "parent", classid, "handle",
           std::to_string(static_cast<int64_t>(limit.mark) + 10) + ":0", "sfq", "perturb", "10"},
          {"tc", "filter", "add", "dev", nic, "parent", "1:0", "protocol", "ip", "prio", "16", "handle", mark, "fw",
           "classid", classid},
      };
    case SetBandwidthLimitType::kLimitChange:
      return {
          {"tc", "class", "change", "dev", nic, "parent", "1:0", "classid", classid, "htb", "rate", rate, "ceil", rate},
      };
    // Reverse order of the add: the filter still points at the class, so it goes first. The sfq
    // queue needs no command of its own, as a leaf queue goes with its class.
    default:
      return {
          {"tc", "filter", "del", "dev", nic, "parent", "1:0", "protocol", "ip", "prio", "16", "handle", mark, "fw",
           "classid", classid},
          {"tc", "class", "del", "dev", nic, "parent", "1:0", "classid", classid, "htb", "rate", rate, "ceil", rate},
      };
  }
}

}  // namespace tc

namespace {

// The htb root that an earlier run of the proxy may have left.
constexpr char kLeftoverRoot[] = "qdisc htb 1: root";

std::atomic<BandwidthLimiter*> g_bandwidth_limiter{nullptr};

}  // namespace

// The thread starts inside the initializer list. This works because worker_ is declared last, so
// the mutex, deque and flags it reads already exist.
BandwidthLimiter::BandwidthLimiter(CommandRunner& runner) : runner_(runner), worker_([this] { work(); }) {}

BandwidthLimiter::~BandwidthLimiter() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex, so the worker cannot miss it between testing its predicate and going to
    // sleep.
    stop_ = true;
    pending_.clear();
  }
  changed_.notify_all();
  worker_.join();
}

void BandwidthLimiter::initInterfaceLimitQueue(const std::string& nic) {
  CDN_LOG(kNote, kTavrelTag, "初始化网卡限速队列：%s", nic.c_str());
  const CommandLine list = tc::listRoot(nic);
  const CommandResult listed = runner_.run(list);
  if (!listed.started) {
    CDN_LOG(kNote, kTavrelTag, "网卡名称：%s，cannot popen cmd：%s", nic.c_str(), commandText(list).c_str());
    return;
  }
  // Only this exact root is deleted. If the delete fails, it is logged and the add is still tried.
  if (listed.first_line.find(kLeftoverRoot) != std::string::npos) uninitInterfaceLimit(nic);
  runChain({tc::addRoot(nic)});
}

void BandwidthLimiter::uninitInterfaceLimit(const std::string& nic) {
  CDN_LOG(kNote, kTavrelTag, "删除网卡限速队列：%s", nic.c_str());
  runChain({tc::deleteRoot(nic)});
}

void BandwidthLimiter::enqueue(const BandwidthLimit& limit, SetBandwidthLimitType type) {
  {
    std::lock_guard lock(mutex_);
    if (stop_) return;
    if (pending_.size() >= kMaxPendingChains) {
      CDN_LOG(kError, kTavrelTag, "限速命令队列已满，丢弃：mark：%d，限速：%dKbit，网卡：%s", limit.mark, limit.rate,
              limit.nic.c_str());
      return;
    }
    pending_.push_back(tc::limitChain(limit, type));
  }
  // Wakes all waiters because the worker and waitIdle() share the variable; waking just one could
  // pick the wrong one.
  changed_.notify_all();
}

void BandwidthLimiter::waitIdle() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return stop_ || (pending_.empty() && !busy_); });
}

void BandwidthLimiter::work() {
  std::unique_lock lock(mutex_);
  while (true) {
    changed_.wait(lock, [this] { return stop_ || !pending_.empty(); });
    if (stop_) return;
    std::vector<CommandLine> chain = std::move(pending_.front());
    pending_.pop_front();
    // Set before the mutex is released: the deque may now be empty, and waitIdle() must still see
    // this chain as unfinished.
    busy_ = true;
    lock.unlock();
    {
      // The slot queued this chain under the loader's write lock; running
      // it only after that lock is free keeps tc out of the critical section.
      std::shared_lock barrier(g_config_rw_mutex);
    }
    runChain(chain);
    lock.lock();
    busy_ = false;
    changed_.notify_all();
  }
}

bool BandwidthLimiter::runChain(const std::vector<CommandLine>& chain) {
  for (const CommandLine& command : chain) {
    const CommandResult result = runner_.run(command);
    if (!result.succeeded()) {
      CDN_LOG(kError, kTavrelTag, "限速命令执行失败：%s，退出状态：%d", commandText(command).c_str(),
              result.started ? result.exit_status : -1);
      return false;
    }
  }
  return true;
}

void setBandwidthLimitFilter(const BandwidthLimit& limit, const SetBandwidthLimitType& type) {
  if (BandwidthLimiter* limiter = g_bandwidth_limiter.load(std::memory_order_acquire)) limiter->enqueue(limit, type);
}

void installBandwidthLimiter(BandwidthLimiter* limiter) { g_bandwidth_limiter.store(limiter, std::memory_order_release); }

}  // namespace tavrel
