/*
 * Turns a folder of JSON files into per-host records that request threads look up by pattern. A
 * load classifies the folder's names, reads the traffic statistics first and then each base file
 * with its acl file, and publishes every finished record on its own. Reading and parsing come
 * before the exclusive lock is taken, so lookups continue during a load. A file that fails is
 * added to the report and leaves the earlier data in place.
 */
#include "plugins/sarvick/global_config.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "common/src/glob.h"
#include "common/src/plugin_log.h"
#include "plugins/sarvick/host_files.h"

namespace sarvick {

// Guards hosts_ and traffic_statistics_config_. A load takes load_mutex_ first and this one inside
// it; keep that order.
std::shared_mutex g_config_rw_mutex;
std::atomic<GlobalConfig*> ConfigManager::instance_{nullptr};
std::mutex ConfigManager::mutex_;

namespace {

constexpr std::chrono::seconds kMissLogInterval{10};
constexpr char kTrafficStatisticsFile[] = "traffic_statistics.json";
constexpr std::string_view kBaseSuffix = ".json";
constexpr std::string_view kAclSuffix = "_acl.json";

// The size check must come first: the subtraction is unsigned, so for "a" against ".json" it would
// wrap and compare would throw std::out_of_range.
bool endsWith(const std::string& text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Throws when the file cannot be opened, which both loaders turn into a reported failure. An empty
// file is no error here; it gives an empty string for the parser to judge.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

FolderFiles classifyFolderEntries(const std::vector<std::string>& names) {
  // The sets give sorted, unique lists; loadHost's binary search relies on that order.
  std::set<std::string> base, acl;
  FolderFiles files;
  for (const auto& name : names) {
    // Tested before ".json", which such a name also ends in: "site_acl.json" would otherwise
    // become the base file of a host "site_acl".
    if (endsWith(name, kAclSuffix)) {
      acl.insert(name);
    } else if (endsWith(name, kBaseSuffix) && name.size() > kBaseSuffix.size()) {
      if (name == kTrafficStatisticsFile) files.has_traffic_statistics = true;
      else base.insert(name);
    }
  }
  files.base_files.assign(base.begin(), base.end());
  files.acl_files.assign(acl.begin(), acl.end());
  return files;
}

std::string hostOfBaseFile(const std::string& name) {
  // The name must end in ".json", as classifyFolderEntries ensures for base files.
  std::string host = name.substr(0, name.size() - kBaseSuffix.size());
  // tolower is undefined for negative values, so bytes above 127 go through unsigned char.
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return host;
}

GlobalConfig& ConfigManager::getInstance() {
  // Pairs with the release store below: a thread that sees the pointer also sees the constructed
  // object, without taking the mutex.
  GlobalConfig* config = instance_.load(std::memory_order_acquire);
  if (config == nullptr) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Another thread may have created the object while this one waited. The mutex already orders
    // the two, so a relaxed load is enough.
    config = instance_.load(std::memory_order_relaxed);
    if (config == nullptr) {
      // Lives as long as the process: transactions may still read it while
      // the proxy shuts down.
      config = new GlobalConfig();
      instance_.store(config, std::memory_order_release);
    }
  }
  return *config;
}

GlobalConfig::GlobalConfig() : clock_(&cdn_common::systemClock()), miss_log_(kMissLogInterval) {}

void GlobalConfig::setClock(const cdn_common::Clock* clock) {
  // Null is never stored, so noteLookupMiss can use the pointer unchecked. Only the pointer is
  // kept: the clock must outlive its use here.
  clock_.store(clock != nullptr ? clock : &cdn_common::systemClock());
}

void GlobalConfig::noteLookupMiss(const std::string& host) const {
  uint64_t quiet = 0;
  if (!miss_log_.admit(clock_.load(std::memory_order_relaxed)->now(), &quiet)) return;
  CDN_LOG(kError, kTag, "未找到 [%s] host的配置信息", host.c_str());
  if (quiet > 0) {
    CDN_LOG(kNote, kTag, "此前另有%llu次未找到host的配置信息（日志已限频）", static_cast<unsigned long long>(quiet));
  }
}

// The caller holds g_config_rw_mutex. Local names and an empty host return before the scan, so
// they are not counted as misses.
GlobalConfig::HostPtr GlobalConfig::lookupLocked(const std::string& host) const {
  if (host.empty()) return nullptr;
  if (cdn_common::globMatch("localhost", host, true) || cdn_common::globMatch("127.0.0.1", host, true)) {
    return nullptr;
  }
  // The keys are glob patterns, so finding "*.site-c.test" for "img.site-c.test" takes a scan, not
  // a hash lookup. The first match in the map's iteration order is returned.
  for (const auto& [pattern, record] : hosts_) {
    if (cdn_common::globMatch(pattern, host, true)) return record;
  }
  noteLookupMiss(host);
  return nullptr;
}

GlobalConfig::HostPtr GlobalConfig::findHost(const std::string& host) const {
  std::shared_lock<std::shared_mutex> lock(g_config_rw_mutex);
  return lookupLocked(host);
}

uint32_t GlobalConfig::getCacheEnableThreshold(const std::string& host) const {
  // Each getter makes its own lookup, so two calls may straddle a reload; use one findHost record
  // where values must belong together.
  auto record = findHost(host);
  return record ? record->cache_enable_threshold : 0;
}

uint32_t GlobalConfig::getOriginConnectTimeout(const std::string& host) const {
  auto record = findHost(host);
  return record ? record->origin_connect_timeout : 0;
}

bool GlobalConfig::deleteUrlArgumentsEnable(const std::string& host) const {
  auto record = findHost(host);
  return record && record->enable_remove_url_arguments;
}

size_t GlobalConfig::hostCount() const {
  std::shared_lock<std::shared_mutex> lock(g_config_rw_mutex);
  return hosts_.size();
}

bool GlobalConfig::loadHost(const std::string& base, const FolderFiles& files, LoadReport& report) {
  const std::string host = hostOfBaseFile(base);
  CDN_LOG(kNote, kTag, "开始解析[%s]域名的配置", host.c_str());
  try {
    auto record = std::make_shared<HostConfig>();
    record->host = host;
    const auto doc = nlohmann::json::parse(readFile(json_dir_ + "/" + base));
    parseMiscRules(doc, *record);
    parseAntiStealingLinkRules(doc, *record);
    parseRequestHeaderRules(doc, *record);
    parseResponseHeaderRules(doc, *record);
    parseErrorPageRules(doc, *record);
    parseCompressRules(doc, *record);
    // Built from the lower-case host: "Site-A.json" looks for "site-a_acl.json" only. A broken acl
    // file throws and so fails the whole host.
    const std::string acl = host + std::string(kAclSuffix);
    if (std::binary_search(files.acl_files.begin(), files.acl_files.end(), acl)) {
      parseIpAccessControlRules(nlohmann::json::parse(readFile(json_dir_ + "/" + acl)), *record);
    }
    std::unique_lock<std::shared_mutex> lock(g_config_rw_mutex);
    hosts_[host] = std::move(record);
    CDN_LOG(kNote, kTag, "[%s]域名的配置解析完成", host.c_str());
    return true;
  } catch (const std::exception& e) {
    CDN_LOG(kError, kTag, "配置文件解析出错，file: %s, what(): %s", base.c_str(), e.what());
    report.failures.push_back(base + ": " + e.what());
    return false;
  }
}

bool GlobalConfig::loadTrafficStatistics(bool at_startup, LoadReport& report) {
  // Parsed aside, so a fault half way leaves the running settings untouched.
  TrafficStatisticsConfig fresh;
  std::optional<TrafficStatisticsFault> fault;
  try {
    fault = parseTrafficStatisticsText(readFile(json_dir_ + "/" + kTrafficStatisticsFile), fresh);
  } catch (const std::exception& e) {
    fault = TrafficStatisticsFault{false, e.what()};
  }
  if (!fault) {
    std::unique_lock<std::shared_mutex> lock(g_config_rw_mutex);
    traffic_statistics_config_ = std::move(fresh);
    return true;
  }
  report.failures.push_back(std::string(kTrafficStatisticsFile) + ": " + fault->what);
  if (at_startup) {
    if (fault->check) CDN_FATAL("[%s] \"%s\"", kTag, fault->what.c_str());
    else CDN_FATAL("[%s] 流量统计配置文件解析出错，程序准备退出，错误信息：%s", kTag, fault->what.c_str());
    return false;  // the fatal hook returned (tests)
  }
  // Once the proxy runs, a broken file keeps the running configuration.
  if (fault->check) {
    CDN_LOG(kError, kTag, "[%s] \"%s\"，保留当前流量统计配置", kTag, fault->what.c_str());
  } else {
    CDN_LOG(kError, kTag, "[%s] 流量统计配置文件解析出错，保留当前配置，错误信息：%s", kTag, fault->what.c_str());
  }
  return true;
}

LoadReport GlobalConfig::parseNodeConfigFiles() {
  std::lock_guard<std::mutex> load_lock(load_mutex_);
  // Only the first load is the start-up load, whatever it ends with: once
  // the proxy runs, no reload may stop it.
  const bool at_startup = !first_load_done_;
  first_load_done_ = true;
  LoadReport report;
  struct stat status {};
  if (::stat(json_dir_.c_str(), &status) != 0) {
    CDN_LOG(kError, kTag, "配置文件的存放目录不存在，无法获取配置文件！");
    report.folder_ok = false;
    return report;
  }
  if (!S_ISDIR(status.st_mode)) {
    CDN_LOG(kError, kTag, "错误的目录路径: %s，无法获取配置文件", json_dir_.c_str());
    report.folder_ok = false;
    return report;
  }
  std::vector<std::string> names;
  if (DIR* dir = ::opendir(json_dir_.c_str()); dir != nullptr) {
    while (const dirent* entry = ::readdir(dir)) names.emplace_back(entry->d_name);
    ::closedir(dir);
  }
  const FolderFiles files = classifyFolderEntries(names);
  if (files.has_traffic_statistics && !loadTrafficStatistics(at_startup, report)) return report;
  // Files are read in sorted order. "Site-A.json" and "site-a.json" share the key "site-a";
  // capitals sort first, so the second replaces the first. Nothing is erased from hosts_.
  for (const auto& base : files.base_files) loadHost(base, files, report);
  return report;
}

}  // namespace sarvick
