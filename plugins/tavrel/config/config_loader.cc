// Loading and reloading the whole json/ folder.

#include <filesystem>
#include <mutex>
#include <set>
#include <string_view>

#include "plugins/tavrel/config/global_config.h"
#include "plugins/tavrel/config/json_read.h"

namespace tavrel {

namespace {

constexpr std::string_view kSecuritySuffix = "_sec.json";
constexpr std::string_view kJsonSuffix = ".json";
constexpr const char* kTrafficStatisticsFile = "traffic_statistics.json";
constexpr const char* kNodeFile = "node.json";
constexpr const char* kFirewallNodeFile = "firewall_node.json";

nlohmann::json failReply(const std::string& reason) { return {{"status", "fail"}, {"reason", reason}}; }

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& part : parts) {
    if (!out.empty()) out += "; ";
    out += part;
  }
  return out;
}

}  // namespace

nlohmann::json GlobalConfig::parseLocalConfigFiles(const std::string& query) {
  namespace fs = std::filesystem;
  // Nothing may escape into the proxy from here; an unexpected failure is a
  // failure reply like any other.
  try {
    std::lock_guard load_lock(load_mutex_);
    // Only the first load of the holder is the start-up load, whatever it
    // ends with: once the proxy runs, no reload may stop it.
    const bool at_startup = !first_load_done_;
    first_load_done_ = true;
    const std::string folder = config_dir_ + "/json/";
    const fs::path folder_path = config_dir_ + "/json";

    std::error_code ec;
    const fs::file_status status = fs::status(folder_path, ec);
    if (!fs::exists(status)) {
      TAVREL_LOG(kError, "配置文件的存放目录不存在，无法获取配置文件！");
      return failReply("config directory not exist");
    }
    if (!fs::is_directory(status)) {
      TAVREL_LOG(kError, "错误的目录路径: %s，无法获取配置文件", folder.c_str());
      return failReply("invalid config directory path");
    }

    std::set<std::string> security_files;
    std::set<std::string> base_files;
    bool has_traffic_statistics = false;
    bool has_node = false;
    for (fs::directory_iterator it(folder_path, ec), end; !ec && it != end; it.increment(ec)) {
      std::string name = it->path().filename().string();
      if (name.ends_with(kSecuritySuffix)) {
        security_files.insert(std::move(name));
      } else if (name.ends_with(kJsonSuffix)) {
        if (name == kTrafficStatisticsFile) {
          has_traffic_statistics = true;
        } else if (name == kNodeFile) {
          has_node = true;
        } else if (name != kFirewallNodeFile) {
          base_files.insert(std::move(name));
        }
      }
    }
    if (ec) {
      TAVREL_LOG(kError, "错误的目录路径: %s，无法获取配置文件", folder.c_str());
      return failReply("invalid config directory path");
    }

    std::vector<std::string> failures;
    std::set<std::string> to_delete;
    if (query.empty()) {
      // A broken node or traffic statistics file is fatal at start-up only.
      TAVREL_LOG(kNote, "本次更新节点下所有的站点配置！");
      if (has_traffic_statistics) {
        ParseResult r = parseTrafficStatisticsConfig(folder + kTrafficStatisticsFile, at_startup);
        if (!r.second && at_startup) return failReply(r.first);  // after a fatal log that returned
        if (!r.second) failures.push_back(std::move(r.first));
      }
      if (has_node) {
        ParseResult r = parseNodeFileConfig(folder + kNodeFile, at_startup);
        if (!r.second && at_startup) return failReply(r.first);
        if (!r.second) failures.push_back(std::move(r.first));
      }
    } else {
      size_t start = 0;
      while (start <= query.size()) {
        size_t amp = query.find('&', start);
        if (amp == std::string::npos) amp = query.size();
        const std::string_view part(query.data() + start, amp - start);
        start = amp + 1;
        const size_t at = part.find("file=");
        if (at == std::string_view::npos || part == "file=") continue;
        const std::string name = std::string(part.substr(at + 5)) + ".json";
        if (name == kTrafficStatisticsFile) {
          ParseResult r = parseTrafficStatisticsConfig(folder + name, false);
          if (!r.second) failures.push_back(std::move(r.first));
        } else if (name == kNodeFile) {
          ParseResult r = parseNodeFileConfig(folder + name, false);
          if (!r.second) {
            failures.push_back(std::move(r.first));
          } else if (g_config_initialized.load()) {
            callSlot(waf_callback_, SecurityConfigType::kNodeRulesUpdated, std::string());
          }
        } else if (!security_files.contains(name) && !base_files.contains(name)) {
          to_delete.insert(name);
        }
      }
    }

    // Every base file, then every security file, on every call. One broken
    // file fails its own host only; the reply names every failure.
    for (const std::string& name : base_files) {
      const std::string host = name.substr(0, name.size() - kJsonSuffix.size());
      const bool security_follows = security_files.contains(host + std::string(kSecuritySuffix));
      ParseResult r = parseHostBaseConfigFile(folder, name, security_follows);
      if (!r.second) failures.push_back(std::move(r.first));
    }
    for (const std::string& name : security_files) {
      ParseResult r = parseHostSecurityConfigFile(folder, name);
      if (!r.second) {
        failures.push_back(std::move(r.first));
        continue;
      }
      if (g_config_initialized.load()) {
        callSecuritySlots(SecurityConfigType::kSiteSecurityUpdated,
                          name.substr(0, name.size() - kSecuritySuffix.size()));
      }
    }

    for (const std::string& name : to_delete) {
      const std::string host = name.substr(0, name.size() - kJsonSuffix.size());
      std::unique_lock lock(g_config_rw_mutex);
      auto stored = hosts_.find(host);
      if (stored == hosts_.end()) continue;
      removeHostLocked(stored);
      TAVREL_LOG(kNote, "[%s]域名的配置删除成功", host.c_str());
      callSecuritySlots(SecurityConfigType::kSiteDeleted, host);
    }

    // A host that failed is simply absent: the first full load still ends
    // here, so the security plug-ins are told that loading is done.
    if (query.empty() && !g_config_initialized.load()) {
      g_config_initialized.store(true);
      TAVREL_LOG(kNote, "初始化所有站点配置文件完成");
      callSlot(ddos_callback_, SecurityConfigType::kAllSitesLoaded, std::string());
    }

    if (!failures.empty()) return failReply(joined(failures));
    return {{"status", "ok"}};
  } catch (const std::exception& e) {
    TAVREL_LOG(kError, "配置加载出错，what(): %s", e.what());
    return failReply(e.what());
  }
}

}  // namespace tavrel
