// The Visit bodies of the files the generator does not build from
// fragments: the plug-ins' JSON files, the certificates and keys, and the
// site mapping files, records.config and storage.config, and the static
// files. The BBR module is written by VisitBBR (bbr.cc).
//
// renderExtraFile writes the static files and the two default host
// documents at every start; it marks nothing and announces nothing.
//
// Safe form: a file name built from a host name, a site domain or a
// certificate domain is checked before any write or delete. A name holding
// "/", "..", NUL or a control character is logged once, its record's mark is
// cleared, and nothing is written or deleted (the entrances refuse such names
// already; this is the second line). The log line names the refused record.
#include "internal/atscfggen/gen/exact/netif.h"
#include "internal/atscfggen/gen/important/important.h"
#include "internal/atscfggen/gen/important/records.h"
#include "internal/atscfggen/generator.h"
#include "internal/mapper/plugin_files.h"

namespace atscfggen {
namespace {

// Refuses a record whose file name is unsafe: logs it, clears its mark,
// writes and deletes nothing.
Error Skip(RenderVisitor& r, const Context& ctx, std::string_view id, std::string_view what) {
  r.inner().logger().Debug("render: unsafe file name refused, nothing written",
                           logkit::String("record", std::string(what)));
  r.flush(ctx, id);
  return {};
}

// The text `render` makes of the record `decode` returns.
template <typename T, typename Render>
std::function<xerrors::Result<std::string>()> Rendered(repo::Visit::Decoder<T> decode, Render render) {
  return [decode = std::move(decode), render]() -> xerrors::Result<std::string> {
    auto rec = decode();
    if (!rec.ok()) return rec.error();
    return render(*rec);
  };
}

// The JSON files' name rule: the host name without one leading "@.".
std::string JsonName(std::string_view host) {
  if (host.size() >= 2 && host.substr(0, 2) == "@.") host.remove_prefix(2);
  return std::string(host);
}

}  // namespace

bool RenderVisitor::safeName(std::string_view name) {
  bool ok = !name.empty() && name.find('/') == std::string_view::npos && name.find("..") == std::string_view::npos;
  for (char c : name)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ok = false;
  if (!ok && refusedNames_.insert(std::string(name)).second)
    inner_->logger().Error("拒绝不安全的文件名", logkit::String("name", std::string(name)));
  return ok;
}

Error RenderVisitor::removeAndFlush(const Context& ctx, const std::string& path, std::string_view id) {
  if (auto err = removeFile(path); err) return err;
  flush(ctx, id);
  return {};
}

Error RenderVisitor::recordFile(const Context& ctx, const std::string& path, MakeText make, std::string_view id) {
  markModifiedFiles(path);
  if (!make) return removeAndFlush(ctx, path, id);
  return writeAndFlushWith(ctx, path, std::move(make), id);
}

Error RenderVisitor::hostJsonFile(const Context& ctx, std::string_view id, std::string_view key,
                                  std::string_view suffix, MakeText make) {
  const std::string name = JsonName(key);
  if (!safeName(name)) return Skip(*this, ctx, id, "unsafe host name");
  const std::string path = atsConfigPath("json/" + name + std::string(suffix));
  return recordFile(ctx, path, std::move(make), id);
}

Error RenderVisitor::VisitRenderedExtraSiteConfig(const Context& ctx, std::string_view id, std::string_view key,
                                                  const model::ExtraSiteConfig* site) {
  return hostJsonFile(ctx, id, key, ".json", site ? MakeText([site = *site] { return mapper::HostJsonFile(site); })
                                                  : MakeText());
}

Error RenderVisitor::VisitRenderedExtraSiteConfigEncoded(const Context& ctx, std::string_view id,
                                                         std::string_view key,
                                                         Decoder<model::ExtraSiteConfig> decode) {
  return hostJsonFile(ctx, id, key, ".json", Rendered(std::move(decode), [](const model::ExtraSiteConfig& site) {
                        return mapper::HostJsonFile(site);
                      }));
}

Error RenderVisitor::VisitRenderedExtraSecurity(const Context& ctx, std::string_view id, std::string_view key,
                                                const model::ExtraSecurityConfig* security) {
  return hostJsonFile(
      ctx, id, key, "_sec.json",
      security ? MakeText([security = *security] { return mapper::HostSecurityJsonFile(security); }) : MakeText());
}

Error RenderVisitor::VisitRenderedExtraSecurityEncoded(const Context& ctx, std::string_view id,
                                                       std::string_view key,
                                                       Decoder<model::ExtraSecurityConfig> decode) {
  return hostJsonFile(ctx, id, key, "_sec.json",
                      Rendered(std::move(decode), [](const model::ExtraSecurityConfig& security) {
                        return mapper::HostSecurityJsonFile(security);
                      }));
}

Error RenderVisitor::VisitRenderedTrafficStatistic(const Context& ctx, std::string_view id,
                                                   const model::TrafficStatistic* stat) {
  const std::string path = atsConfigPath("json/traffic_statistics.json");
  markModifiedFiles(path);
  if (!stat) return removeAndFlush(ctx, path, id);
  auto text = exact::RenderTrafficStatistic(*stat, interfaces_, inner_->logger());
  if (!text.ok()) return text.error();
  if (!text->has_value()) {
    // The plug-in would refuse the file and stop the proxy: the old file
    // stays until the record changes.
    flush(ctx, id);
    return {};
  }
  return writeAndFlush(ctx, path, **text, id);
}

Error RenderVisitor::VisitGlobalFirewall(const Context& ctx, std::string_view id, const model::NodeConfig* node) {
  const std::string path = atsConfigPath("json/node.json");
  markModifiedFiles(path);
  auto text = mapper::NodeJsonFile(node);
  if (!text.ok()) {
    inner_->logger().Error("渲染节点防火墙配置失败，配置可能有问题", logkit::Error(text.error()));
    flush(ctx, id);
    return {};
  }
  return writeAndFlush(ctx, path, *text, id);
}

Error RenderVisitor::VisitCertPack(const Context& ctx, std::string_view id, std::string_view key,
                                   const model::CertPack* pack) {
  if (!safeName(key)) return Skip(*this, ctx, id, "unsafe certificate domain");
  const std::string cert = atsCert(std::string(key) + ".cert");
  const std::string pri = atsPri(std::string(key) + ".pri");
  markModifiedFiles(cert);
  markModifiedFiles(pri);
  if (!pack) {
    if (auto err = removeFile(cert); err) return err;
    return removeAndFlush(ctx, pri, id);
  }
  if (auto err = writeFile(cert, pack->cert()); err) return err;
  // The key is created with 0600 from the start: never readable by others.
  if (auto err = writeFile(pri, pack->pri(), 0600); err) return err;
  flush(ctx, id);
  return {};
}

Error RenderVisitor::siteConfigFile(const Context& ctx, std::string_view id, std::string_view key, MakeText make) {
  if (!safeName(key)) return Skip(*this, ctx, id, "unsafe site domain");
  const std::string path = mappingPath(std::string(key) + ".config");
  return recordFile(ctx, path, std::move(make), id);
}

Error RenderVisitor::VisitSiteConfig(const Context& ctx, std::string_view id, std::string_view key, const Site* site) {
  return siteConfigFile(ctx, id, key, site ? MakeText([site = *site] { return ProtoJsonLine(site); }) : MakeText());
}

Error RenderVisitor::VisitSiteConfigEncoded(const Context& ctx, std::string_view id, std::string_view key,
                                            Decoder<Site> decode) {
  return siteConfigFile(ctx, id, key,
                        Rendered(std::move(decode), [](const Site& site) { return ProtoJsonLine(site); }));
}

// A removed records or storage record leaves its file as it is: the proxy
// needs both files to start at all.
Error RenderVisitor::VisitRecordRenderData(const Context& ctx, std::string_view id, const model::RecordData* records) {
  if (!records) {
    flush(ctx, id);
    return {};
  }
  const std::string path = atsConfigPath("records.config");
  markModifiedFiles(path);
  return writeAndFlush(ctx, path, important::RenderRecord(*records), id);
}

Error RenderVisitor::VisitStorageRenderData(const Context& ctx, std::string_view id, const model::StorageData* storage) {
  inner_->logger().Info("VisitStorageRenderData", logkit::String("id", std::string(id)));
  if (!storage) {
    flush(ctx, id);
    return {};
  }
  const std::string path = atsConfigPath("storage.config");
  markModifiedFiles(path);
  return writeAndFlush(ctx, path, important::RenderStorage(*storage), id);
}

Error RenderAll::renderExtraFile() {
  inner_->inner().logger().Info("开始渲染基本配置");
  for (const auto& [name, bytes] : important::ExtraFile())
    if (auto err = inner_->writeFile(inner_->atsConfigPath(name), bytes); err) return err;
  const std::string defaults = mapper::DefaultSiteJsonFile();
  for (const char* name : {"json/localhost.json", "json/127.0.0.1.json"})
    if (auto err = inner_->writeFile(inner_->atsConfigPath(name), defaults); err) return err;
  return inner_->SyncWrites();
}

}  // namespace atscfggen
