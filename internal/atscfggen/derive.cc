// The production builders behind Derivations: the records and storage
// settings of the node come from gen/important, the plug-in and security
// records of a site from gen/exact.
#include "internal/atscfggen/derive.h"

#include <utility>

#include "internal/atscfggen/gen/exact/security_config.h"
#include "internal/atscfggen/gen/exact/site_config.h"
#include "internal/atscfggen/gen/important/records.h"

namespace atscfggen {

Derivations DefaultDerivations(Derivations given, const entity::ConfigurationOption& conf,
                               const logkit::Logger& logger) {
  if (!given.nodeRecords) {
    given.nodeRecords = [conf, logger](const model::NodeConfig& node) -> xerrors::Result<NodeRecords> {
      auto args = important::IntoArgsForNode(conf, node);
      if (!args.ok()) return args.error();
      const auto host = important::HostFacts::System();
      NodeRecords out;
      out.records = important::MakeRecord(*args, host, logger);
      auto storage = important::MakeStorage(*args, host);
      if (!storage.ok()) return storage.error();
      out.storage = std::move(*storage);
      return out;
    };
  }
  if (!given.extraSiteConfig) given.extraSiteConfig = exact::MakeExtraProtoConfig;
  if (!given.extraSecurity) given.extraSecurity = exact::MakeExtraSecurity;
  return given;
}

}  // namespace atscfggen
