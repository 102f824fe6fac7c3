/*
 * Reads the host's network interfaces and combines them with a stored traffic record into the
 * traffic statistics file. ReadInterfaces asks a source for names and then for the addresses of
 * each name; RenderTrafficStatistic hands the result to the mapper, logs what it reports and
 * returns its bytes. Os takes a new system snapshot per call, so an interface that vanishes
 * between the two questions gives an empty address list, not an error.
 */
#include "internal/atscfggen/gen/exact/netif.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>

#include "internal/global/errors.h"

namespace atscfggen::exact {
namespace {

using IfAddrs = std::unique_ptr<ifaddrs, decltype(&freeifaddrs)>;

// The unique_ptr frees the list with freeifaddrs on every return path. Names and addresses point
// into that list, so callers copy them out while it lives.
xerrors::Result<IfAddrs> Read() {
  ifaddrs* head = nullptr;
  if (getifaddrs(&head) != 0) return xerrors::Error::FromErrno("getifaddrs", errno);
  return IfAddrs(head, &freeifaddrs);
}

// Families other than IPv4 and IPv6 leave the zeroed buffer untouched and give an empty text,
// which Addresses skips. The buffer has the IPv6 size, which also holds an IPv4 text.
std::string AddressText(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
  } else if (sa->sa_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, buf, sizeof buf);
  }
  return buf;
}

class Os final : public NetInterfaceSource {
 public:
  xerrors::Result<std::vector<std::string>> Interfaces() override {
    auto list = Read();
    if (!list.ok()) return list.error();
    std::vector<std::string> names;
    for (const ifaddrs* a = list->get(); a; a = a->ifa_next)
      if (std::find(names.begin(), names.end(), a->ifa_name) == names.end()) names.emplace_back(a->ifa_name);
    return names;
  }
  xerrors::Result<std::vector<std::string>> Addresses(const std::string& name) override {
    auto list = Read();
    if (!list.ok()) return list.error();
    std::vector<std::string> out;
    for (const ifaddrs* a = list->get(); a; a = a->ifa_next) {
      // ifa_addr may be null for an interface without an address, so it is tested before the
      // family is read.
      if (name != a->ifa_name || !a->ifa_addr) continue;
      if (std::string text = AddressText(a->ifa_addr); !text.empty()) out.push_back(std::move(text));
    }
    return out;
  }
};

xerrors::Error Failed(const xerrors::Error& cause, const char* describe) {
  return global::ErrorWithDescribe(global::OperationFailed().WithCause(cause), describe);
}

}  // namespace

NetInterfaceSource& OsInterfaces() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid.
  static Os os;
  return os;
}

xerrors::Result<std::vector<mapper::NetInterface>> ReadInterfaces(NetInterfaceSource& source) {
  auto names = source.Interfaces();
  if (!names.ok()) return Failed(names.error(), "获取网络接口信息失败");
  if (names->empty()) return global::MissNetInterface();
  std::vector<mapper::NetInterface> out;
  // One unreadable interface fails the whole read; no partial list is returned.
  for (const auto& name : *names) {
    auto addrs = source.Addresses(name);
    if (!addrs.ok()) return Failed(addrs.error(), "获取网卡ip地址失败");
    out.push_back({name, std::move(*addrs)});
  }
  return out;
}

xerrors::Result<std::optional<std::string>> RenderTrafficStatistic(const model::TrafficStatistic& stat,
                                                                   NetInterfaceSource& source,
                                                                   const logkit::Logger& logger) {
  auto interfaces = ReadInterfaces(source);
  if (!interfaces.ok()) return interfaces.error();
  auto stats = mapper::BuildTrafficStatistics(stat, *interfaces);
  // The warnings do not end the call: whether there is a file is decided by
  // TrafficStatisticsJsonFile below.
  if (stats.no_matched_address) logger.Warn("匹配上的接口ip为0");
  if (stats.no_host_names) logger.Warn("没有域名");
  if (!stats.dropped.empty())
    logger.Warn("traffic statistics: entries the edge plug-in would refuse are left out",
                logkit::Strings("dropped", stats.dropped));
  return mapper::TrafficStatisticsJsonFile(stats);
}

}  // namespace atscfggen::exact
