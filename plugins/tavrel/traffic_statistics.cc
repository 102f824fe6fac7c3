/*
 * Joins the common capture engine to this plug-in's configuration and traffic control. The
 * constructor copies the settings and hands them, with the policy, to a TrafficCapture, which
 * drives the policy: start() makes the interface roots and limits and opens the bandwidth slot to
 * the loader, domainsChanged() tells whether a reload altered the list, and stop() undoes start().
 * g_config_rw_mutex guards the slot and the domain list shared with the loader.
 */
#include "plugins/tavrel/traffic_statistics.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "common/src/plugin_log.h"
#include "plugins/tavrel/config/config_rw_mutex.h"

namespace tavrel {

namespace {

// A runner given in the options is borrowed; otherwise `own` keeps the new one, which must outlive
// the policy that refers to it.
CommandRunner* ownRunner(const TrafficStatisticsOptions& options, std::unique_ptr<CommandRunner>& own) {
  if (options.runner != nullptr) return options.runner;
  own = std::make_unique<ProcessRunner>();
  return own.get();
}

}  // namespace

// --- Policy ------------------------------------------------------------------------------

bool EdgeCapturePolicy::start(const cdn_traffic::CaptureSettings& settings, std::string& failure) {
  // Traffic-control roots and the limits of the configured domains.
  try {
    limiter_ = std::make_unique<BandwidthLimiter>(runner_);
    nics_ = settings.nics;
    for (const std::string& nic : nics_) limiter_->initInterfaceLimitQueue(nic);
    std::vector<int32_t> marks_added;
    for (const std::string& domain : settings.domains) {
      const BandwidthLimit limit = config_.getBandwidthLimiting(domain);
      if (limit.rate < 1 || limit.mark < 1) continue;
      // Several domains may share one host record (a pattern): one class a mark.
      if (std::find(marks_added.begin(), marks_added.end(), limit.mark) != marks_added.end()) continue;
      marks_added.push_back(limit.mark);
      limiter_->enqueue(limit, SetBandwidthLimitType::kLimitAdd);
    }
    // The limiter is in place before the slot is filled, so the loader's first call through the
    // slot finds one.
    installBandwidthLimiter(limiter_.get());
    std::unique_lock lock(g_config_rw_mutex);
    config_.bandwidth_callback_ = &setBandwidthLimitFilter;
  } catch (const std::exception& e) {
    failure = std::string("网卡限速数据初始化失败，程序准备重启：") + e.what();
    return false;
  }
  return true;
}

void EdgeCapturePolicy::stop() {
  // There is nothing to undo when start() made no limiter; a second stop() also ends here, since
  // the first one resets it.
  if (limiter_ == nullptr) return;
  // The slot is emptied under the write lock, which the loader holds while
  // it calls the slot: no call is inside the limiter after this.
  {
    std::unique_lock lock(g_config_rw_mutex);
    if (config_.bandwidth_callback_ == &setBandwidthLimitFilter) config_.bandwidth_callback_ = nullptr;
  }
  installBandwidthLimiter(nullptr);
  for (const std::string& nic : nics_) limiter_->uninitInterfaceLimit(nic);
  limiter_.reset();
}

bool EdgeCapturePolicy::domainsChanged(const std::vector<std::string>& host_list, std::vector<std::string>& domains) {
  std::shared_lock lock(g_config_rw_mutex);
  const std::vector<std::string>& configured = config_.getTrafficStatisticsConfig().domains;
  // `domains` is written only on a difference, as a copy made while the lock is held.
  if (cdn_traffic::sameHosts(configured, host_list)) return false;
  domains = configured;
  return true;
}

// --- TrafficStatistics ---------------------------------------------------------------------

TrafficStatistics::TrafficStatistics(TrafficStatisticsOptions options)
    : config_(options.config != nullptr ? *options.config : ConfigManager::getInstance()),
      policy_(config_, *ownRunner(options, own_runner_)) {
  cdn_traffic::TrafficCaptureOptions capture;
  capture.tag = kTavrelTag;
  {
    // The lock covers just the copy: start() takes the mutex exclusively while the capture is
    // being built, and would wait for ever on a shared lock held here.
    std::shared_lock lock(g_config_rw_mutex);
    capture.settings = cdn_traffic::captureSettingsOf(config_.getTrafficStatisticsConfig());
  }
  capture.policy = &policy_;
  capture.pipe_path = std::move(options.pipe_path);
  capture.writer = options.writer;
  capture.opener = options.opener;
  capture.clock = options.clock;
  capture.queue_capacity = options.queue_capacity;
  capture_ = std::make_unique<cdn_traffic::TrafficCapture>(std::move(capture));
}

void TrafficStatistics::getPacket(u_char* user, const pcap_pkthdr* header, const u_char* bytes) {
  auto* self = reinterpret_cast<TrafficStatistics*>(user);
  // The common callback expects its own TrafficCapture as `user`, so the pointer is exchanged
  // before the call.
  cdn_traffic::TrafficCapture::getPacket(reinterpret_cast<u_char*>(self->capture_.get()), header, bytes);
}

}  // namespace tavrel
