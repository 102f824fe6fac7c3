// traffic_statistics.json: listen ports, interfaces, their IPv4 addresses and
// the domains served on them.

#include <algorithm>
#include <mutex>
#include <stdexcept>

#include <re2/re2.h>

#include "plugins/tavrel/config/global_config.h"
#include "plugins/tavrel/config/json_read.h"

namespace tavrel {

using namespace json_read;

namespace {

// A check of the file's content failed; what() is the text of the log line.
class InvalidTrafficStatistics : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Both are matched against the whole text.
const re2::RE2& ipv4Pattern() {
  static const re2::RE2 pattern(
      R"(((25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\.){3}(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?))");
  return pattern;
}

const re2::RE2& domainPattern() {
  static const re2::RE2 pattern(R"([a-zA-Z0-9*][-a-zA-Z0-9*]{0,62}(\.[a-zA-Z0-9*][-a-zA-Z0-9*]{0,62})+\.?)");
  return pattern;
}

}  // namespace

ParseResult GlobalConfig::parseTrafficStatisticsConfig(const std::string& path, bool at_startup) {
  try {
    const json doc = parseWholeFile(path);
    if (!doc.is_object()) throwTypeError(doc, "object");

    TrafficStatisticsConfig fresh;
    std::vector<uint16_t> ports;
    std::vector<std::string> all_domains;
    for (const auto& [name, value] : doc.items()) {  // ascending key order
      if (name == "ListenPorts") {
        ports = readArray<uint16_t>(value, asPort);
        continue;
      }
      if (!value.is_object()) throwTypeError(value, "object");
      fresh.nics.push_back(name);
      for (const auto& [address, domains_json] : value.items()) {
        std::vector<std::string> domains = asStringList(domains_json);
        // Counting is IPv4 only, and the agent writes only dotted IPv4 keys:
        // anything else refuses the whole file, so the proxy never counts
        // with part of its traffic configuration.
        if (!re2::RE2::FullMatch(address, ipv4Pattern())) {
          throw InvalidTrafficStatistics("traffic_statistics中发现错误的IP");
        }
        fresh.nic_ips.emplace(name, address);
        for (const std::string& domain : domains) fresh.nic_domains.emplace(name, domain);
        all_domains.insert(all_domains.end(), domains.begin(), domains.end());
      }
    }

    if (ports.empty()) throw InvalidTrafficStatistics("尚未配置traffic_statistics中的服务器监听端口");
    std::sort(ports.begin(), ports.end());
    ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
    if (ports.front() == 0) throw InvalidTrafficStatistics("traffic_statistics中不应该配置0号端口");
    fresh.listen_ports = std::move(ports);

    // A node that serves no site yet is a normal node: no domains (or no
    // interface) give a configuration that counts nothing.
    if (all_domains.empty()) {
      TAVREL_LOG(kNote, "[%s] traffic_statistics中的尚未配置节点的域名信息，不统计任何站点流量", kPluginName);
    }
    std::sort(all_domains.begin(), all_domains.end());
    all_domains.erase(std::unique(all_domains.begin(), all_domains.end()), all_domains.end());
    for (const std::string& domain : all_domains) {
      if (domain.empty()) throw InvalidTrafficStatistics("traffic_statistics中发现字符长度为0的域名");
      if (!re2::RE2::FullMatch(domain, domainPattern())) throw InvalidTrafficStatistics("traffic_statistics中发现错误的域名");
    }
    fresh.domains = std::move(all_domains);

    std::unordered_map<std::string, std::string> domain_nic;
    for (const auto& [nic, domain] : fresh.nic_domains) domain_nic.try_emplace(domain, nic);

    {
      std::unique_lock lock(g_config_rw_mutex);
      traffic_statistics_config_ = std::move(fresh);
      domain_nic_ = std::move(domain_nic);
    }
    TAVREL_LOG(kNote, "[%s] 流量统计配置文件解析完成", kPluginName);
    return {"ok", true};
  } catch (const InvalidTrafficStatistics& e) {
    if (at_startup) {
      CDN_FATAL("[%s] \"%s\"", kPluginName, e.what());
    } else {
      TAVREL_LOG(kError, "[%s] \"%s\"，保留当前流量统计配置", kPluginName, e.what());
    }
    return {std::string("traffic_statistics.json parse error: ") + e.what(), false};
  } catch (const std::exception& e) {
    if (at_startup) {
      CDN_FATAL("[%s] 流量统计配置文件解析出错，程序准备退出，错误信息：%s", kPluginName, e.what());
    } else {
      TAVREL_LOG(kError, "[%s] 流量统计配置文件解析出错，保留当前配置，错误信息：%s", kPluginName, e.what());
    }
    return {std::string("traffic_statistics.json parse error: ") + e.what(), false};
  }
}

}  // namespace tavrel
