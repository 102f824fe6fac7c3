#pragma once
// sarvick_plugin's configuration holder: the host records read from its own
// files in the proxy's json/ folder (host_files.h), the lookup of a request
// host's record, and the loader run at start-up and by "_update_config".
//
// sarvick_plugin is hand-provisioned and stand-alone: the node agent neither
// writes these files nor lists this plug-in, and it must never share a proxy
// or a json/ folder with the agent-managed plug-ins (their
// traffic_statistics.json has another form and stops this plug-in at
// start-up).
//
// Only the first load may stop the proxy (a broken traffic_statistics.json
// is a fatal log then); a later load keeps what it cannot read and reports
// the file that failed.
//
// Records are immutable snapshots: the loader swaps a host's finished record
// in under g_config_rw_mutex held exclusively; a reader takes the lock shared
// only to copy the record's pointer (findHost) and then reads without it, so
// no reader ever holds the lock twice.
//
// Thread safety: findHost, the getters and parseNodeConfigFiles from any
// thread; loads never overlap (load_mutex_).

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/src/clock.h"
#include "common/src/log_thinner.h"
#include "plugins/sarvick/host_config.h"

namespace sarvick {

extern std::shared_mutex g_config_rw_mutex;

// What a load reported: the files that failed, with the reader's message.
struct LoadReport {
  bool folder_ok = true;
  std::vector<std::string> failures;  // "<file>: <what>"
  bool ok() const { return folder_ok && failures.empty(); }
};

// Base and acl file names of a folder listing: a name ending in a literal
// "_acl.json" is an acl file, else one ending in a literal ".json" is a base
// file ("traffic_statistics.json" apart). Sorted, unique.
struct FolderFiles {
  std::vector<std::string> base_files;
  std::vector<std::string> acl_files;
  bool has_traffic_statistics = false;
};
FolderFiles classifyFolderEntries(const std::vector<std::string>& names);
// The host of a base file: the name without ".json", in small letters.
std::string hostOfBaseFile(const std::string& name);

class GlobalConfig {
 public:
  using HostPtr = std::shared_ptr<const HostConfig>;

  GlobalConfig();

  // The folder holding the files; default TSConfigDirGet() + "/json" (set by
  // the plug-in's start-up).
  void setConfigDir(std::string json_dir) { json_dir_ = std::move(json_dir); }

  LoadReport parseNodeConfigFiles();

  // The record of `host`: null for an empty host, "localhost", "127.0.0.1",
  // or a host no pattern matches. Any client can name any host, and one
  // request looks its host up several times: a miss is logged at most once
  // per 10 s, with the number of misses held back since the last line.
  HostPtr findHost(const std::string& host) const;
  // Replaced by a load under the write lock; the start-up reads it on the
  // loading thread, anyone else under g_config_rw_mutex.
  const TrafficStatisticsConfig& getTrafficStatisticsConfig() const { return traffic_statistics_config_; }

  // Value getters: false / 0 for a host without a record.
  uint32_t getCacheEnableThreshold(const std::string& host) const;
  uint32_t getOriginConnectTimeout(const std::string& host) const;
  bool deleteUrlArgumentsEnable(const std::string& host) const;

  size_t hostCount() const;

  // The clock that spaces out the miss lines (null: the system clock).
  void setClock(const cdn_common::Clock* clock);

 private:
  HostPtr lookupLocked(const std::string& host) const;
  void noteLookupMiss(const std::string& host) const;
  bool loadHost(const std::string& base, const FolderFiles& files, LoadReport& report);
  // A fault is a fatal log at start-up (false when the fatal hook returned)
  // and a reported failure that keeps the running settings afterwards.
  bool loadTrafficStatistics(bool at_startup, LoadReport& report);

  std::unordered_map<std::string, HostPtr> hosts_;
  std::mutex load_mutex_;
  bool first_load_done_ = false;  // guarded by load_mutex_; set by the first load, failed or not
  TrafficStatisticsConfig traffic_statistics_config_;
  std::string json_dir_;
  std::atomic<const cdn_common::Clock*> clock_;
  mutable cdn_common::LogThinner miss_log_;
};

class ConfigManager {
 public:
  static GlobalConfig& getInstance();

 private:
  static std::atomic<GlobalConfig*> instance_;
  static std::mutex mutex_;
};

}  // namespace sarvick
