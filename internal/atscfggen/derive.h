#pragma once
// What the node and site operations derive from an order with the builders
// of the generator's file parts: the records and storage settings of a node
// order, and the plug-in and security records of a site. The operations and
// the change triggers call them through this table so that tests can give
// fixed results (no host probing, no cache folder created).
//
// Thread safety: the functions are called on the operations' tasks, inside
// their store transactions; they keep no state.

#include <functional>
#include <string>

#include "api/corvane/v1/node.pb.h"
#include "common/logkit/logkit.h"
#include "internal/atscfggen/model/types.pb.h"
#include "internal/conf/entity.h"
#include "pkg/xerrors/error.h"

namespace atscfggen {

namespace model = corvane::atscfggen::model::v1;

struct NodeRecords {
  model::RecordData records;
  model::StorageData storage;
};

struct Derivations {
  // The records and storage settings of a node order.
  std::function<xerrors::Result<NodeRecords>(const model::NodeConfig&)> nodeRecords;
  // The plug-in record of a site (the action of "extra-config").
  std::function<xerrors::Result<model::ExtraSiteConfig>(const corvane::v1::Site&)> extraSiteConfig;
  // The security record of a site (the action of "extra-security").
  std::function<xerrors::Result<model::ExtraSecurityConfig>(const corvane::v1::Site&)> extraSecurity;
};

// The production builders; members of `given` that are set win.
Derivations DefaultDerivations(Derivations given, const entity::ConfigurationOption& conf,
                               const logkit::Logger& logger);

// The paths of the host that the operations and the BBR part read or write.
struct SystemPaths {
  std::string portRange = "/proc/sys/net/ipv4/ip_local_port_range";
  std::string redhatRelease = "/etc/redhat-release";
  std::string procVersion = "/proc/version";
  std::string bbrModule = "/opt/ats/lib/tcp_kevra.ko";
};

}  // namespace atscfggen
