#pragma once
// exact: what the generator reads of the host to build the traffic
// statistics file: the network interfaces and the addresses they carry,
// through a small interface so that tests hand in their own.
//
// Thread safety: OsInterfaces keeps no state; any source may be called from
// the render task only.

#include <string>
#include <vector>

#include "common/logkit/logkit.h"
#include "internal/atscfggen/model/types.pb.h"
#include "internal/mapper/plugin_files.h"
#include "pkg/xerrors/error.h"

namespace atscfggen::exact {

namespace model = corvane::atscfggen::model::v1;

class NetInterfaceSource {
 public:
  virtual ~NetInterfaceSource() = default;
  // The interface names, in the order the system lists them.
  virtual xerrors::Result<std::vector<std::string>> Interfaces() = 0;
  // The addresses of one interface, as text without prefix length.
  virtual xerrors::Result<std::vector<std::string>> Addresses(const std::string& name) = 0;
};

// The operating system's interfaces (getifaddrs).
NetInterfaceSource& OsInterfaces();

// The interfaces with their addresses. Failures: OperationFailed
// "获取网络接口信息失败" when the list cannot be read, MissNetInterface when
// there is none, OperationFailed "获取网卡ip地址失败" when one interface's
// addresses cannot be read (the system's error is the cause).
xerrors::Result<std::vector<mapper::NetInterface>> ReadInterfaces(NetInterfaceSource& source);

// traffic_statistics.json's bytes for the stored record, or nothing when
// the edge plug-in would refuse the file (the caller keeps the old file).
// Warns "匹配上的接口ip为0" and "没有域名" through `logger`.
xerrors::Result<std::optional<std::string>> RenderTrafficStatistic(const model::TrafficStatistic& stat,
                                                                   NetInterfaceSource& source,
                                                                   const logkit::Logger& logger);

}  // namespace atscfggen::exact
