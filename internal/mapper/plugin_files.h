#pragma once
// The bytes of the plug-ins' JSON files (json/ folder of the proxy's
// configuration directory), made from the generator's model records. The
// render writes each result whole in place of the previous file.
//
// What the edge plug-in refuses never leaves here: no null where it reads an
// object or a list, three sensitivity limits per DDoS rule, and no
// traffic_statistics.json that would stop the proxy (see below).
//
// Stateless; callable from any thread.

#include <optional>
#include <string>
#include <vector>

#include "internal/atscfggen/model/plugin_json.h"
#include "internal/atscfggen/model/types.pb.h"
#include "pkg/xerrors/error.h"

namespace mapper {

namespace model = corvane::atscfggen::model::v1;

// <host>.json from the host's rendered record.
std::string HostJsonFile(const model::ExtraSiteConfig& rendered);

// <host>_sec.json from the host's rendered record; every managed rule is
// written with "status" true.
std::string HostSecurityJsonFile(const model::ExtraSecurityConfig& rendered);

// localhost.json and 127.0.0.1.json (the same bytes).
std::string DefaultSiteJsonFile();

// node.json's record: the two node flags, "enable_firewall_node" true and the
// node's WAF rules in ascending `property`, each enabled as its `is_enabled`
// says (the plug-ins skip a rule whose "enable" is false). No node record
// gives both flags false and no rule; a lone rule with nothing but an id
// counts as no rule. A rule whose operation has no action code is refused
// with ConfigNodeIllegal "不合法的防火墙操作" and metadata "op".
xerrors::Result<model::ExtraNodeFirewallJson> NodeFirewallJsonFrom(const model::NodeConfig* node);
xerrors::Result<std::string> NodeJsonFile(const model::NodeConfig* node);

// One network interface of the host and the addresses it carries (the text
// form of each address, without prefix length).
struct NetInterface {
  std::string name;
  std::vector<std::string> addresses;
};

struct TrafficStatistics {
  model::TrafficStatisticsJson record;
  // For the writer's warnings ("匹配上的接口ip为0", "没有域名").
  bool no_matched_address = false;
  bool no_host_names = false;
  // Entries left out because the edge plug-in would stop the proxy on them:
  // ports that are 0 as 16-bit values, host names that are not domain names
  // of at least two labels, matched addresses that are not dotted IPv4.
  std::vector<std::string> dropped;
};

// Builds the statistics object: ports as 16-bit values ascending ([80] when
// none), host names without duplicates, ascending, without a leading "@.",
// and for each interface every listen address it carries (parsed forms
// compared; an IPv4 address equals its IPv4-in-IPv6 form) mapped to the host
// names.
TrafficStatistics BuildTrafficStatistics(const model::TrafficStatistic& stat,
                                         const std::vector<NetInterface>& interfaces);

// The file's bytes, or nullopt when the edge plug-in would refuse the file
// as a whole (it needs at least one host name under one address, and stops
// the proxy otherwise): then the existing file must be left as it is.
std::optional<std::string> TrafficStatisticsJsonFile(const TrafficStatistics& stats);

}  // namespace mapper
