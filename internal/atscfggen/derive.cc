// The production builders behind Derivations.
//
// The records and storage settings come from gen/important (records.h); the
// plug-in and security records of a site from gen/exact. Where a builder is
// not part of this build yet, its entry answers OperationFailed with the
// describe text "生成器未接入该构建函数" and the builder's name in "builder":
// the operation that needs it fails whole and stores nothing.
#include "internal/atscfggen/derive.h"

#include <utility>

#include "internal/global/errors.h"

#if __has_include("internal/atscfggen/gen/important/records.h")
#include "internal/atscfggen/gen/important/records.h"
#define CORVANE_HAS_NODE_RECORDS 1
#endif

namespace atscfggen {
namespace {

xerrors::Error Missing(const char* builder) {
  auto e = global::AppendMetadata(global::OperationFailed(), "builder", builder);
  return global::ErrorWithDescribe(e, "生成器未接入该构建函数");
}

}  // namespace

Derivations DefaultDerivations(Derivations given, const entity::ConfigurationOption& conf,
                               const logkit::Logger& logger) {
  if (!given.nodeRecords) {
#ifdef CORVANE_HAS_NODE_RECORDS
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
#else
    (void)conf;
    (void)logger;
    given.nodeRecords = [](const model::NodeConfig&) -> xerrors::Result<NodeRecords> {
      return Missing("MakeRecord");
    };
#endif
  }
  if (!given.extraSiteConfig) {
    given.extraSiteConfig = [](const corvane::v1::Site&) -> xerrors::Result<model::ExtraSiteConfig> {
      return Missing("MakeExtraProtoConfig");
    };
  }
  if (!given.extraSecurity) {
    given.extraSecurity = [](const corvane::v1::Site&) -> xerrors::Result<model::ExtraSecurityConfig> {
      return Missing("MakeExtraSecurity");
    };
  }
  return given;
}

}  // namespace atscfggen
