// The Visit bodies that later work fills in: records.config and
// storage.config, the plug-in JSON files, certificates and the site mapping
// files, and the BBR module.
//
// NOT BUILT YET. Each body clears its record's mark and writes nothing, so a
// render pass always ends (every Visit method clears its mark on success); a
// debug line names what was skipped. Replace a body here when its file is
// built.
#include "internal/atscfggen/generator.h"

namespace atscfggen {
namespace {

Error Skip(RenderVisitor& r, const Context& ctx, std::string_view id, std::string_view what) {
  r.inner().logger().Debug("render: file not built yet", logkit::String("record", std::string(what)));
  r.flush(ctx, id);
  return {};
}

}  // namespace

Error RenderVisitor::VisitBBR(const Context& ctx, std::string_view id, const model::BBrConfig&) {
  return Skip(*this, ctx, id, "bbr");
}

Error RenderVisitor::VisitCertPack(const Context& ctx, std::string_view id, std::string_view, const model::CertPack*) {
  return Skip(*this, ctx, id, "cert-pack");
}

Error RenderVisitor::VisitGlobalFirewall(const Context& ctx, std::string_view id, const model::NodeConfig*) {
  return Skip(*this, ctx, id, "node.json");
}

Error RenderVisitor::VisitRecordRenderData(const Context& ctx, std::string_view id, const model::RecordData*) {
  return Skip(*this, ctx, id, "records.config");
}

Error RenderVisitor::VisitRenderedExtraSecurity(const Context& ctx, std::string_view id, std::string_view,
                                                const model::ExtraSecurityConfig*) {
  return Skip(*this, ctx, id, "host security json");
}

Error RenderVisitor::VisitRenderedExtraSiteConfig(const Context& ctx, std::string_view id, std::string_view,
                                                  const model::ExtraSiteConfig*) {
  return Skip(*this, ctx, id, "host json");
}

Error RenderVisitor::VisitRenderedTrafficStatistic(const Context& ctx, std::string_view id,
                                                   const model::TrafficStatistic*) {
  return Skip(*this, ctx, id, "traffic_statistics.json");
}

Error RenderVisitor::VisitSiteConfig(const Context& ctx, std::string_view id, std::string_view, const Site*) {
  return Skip(*this, ctx, id, "site mapping file");
}

Error RenderVisitor::VisitStorageRenderData(const Context& ctx, std::string_view id, const model::StorageData*) {
  return Skip(*this, ctx, id, "storage.config");
}

Error RenderAll::renderExtraFile() { return {}; }

}  // namespace atscfggen
