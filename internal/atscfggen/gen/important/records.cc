/*
 * Computes the node-dependent parts of the proxy's configuration and renders them as text.
 * IntoArgsForNode checks a node's settings and collects them in NodeArgs; MakeRecord and
 * MakeStorage combine those with the host's memory and partition size; RenderRecord and
 * RenderStorage turn the results into file content. The host is read through the functions in
 * HostFacts, so a caller can supply other figures.
 */
#include "internal/atscfggen/gen/important/records.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "api/corvane/v1/site_names.h"
#include "internal/atscfggen/gen/important/stock_files.h"
#include "internal/global/errors.h"
#include "pkg/xenv/xenv.h"
#include "pkg/xfs/xfs.h"
#include "sysInfo/disk/disk.h"
#include "sysInfo/memory/memory.h"

namespace atscfggen::important {
namespace {

std::string Join(const std::string& base, const std::string& name) {
  if (name.empty()) return xfs::Clean(base);
  return xfs::Clean(base + "/" + name);
}

// Works on a copy, so the base error passed in keeps its own metadata. The path is attached only
// when there is one.
xerrors::Error Refuse(const xerrors::Error& base, const char* describe, const std::string& path = "") {
  xerrors::Error err = base;
  if (!path.empty()) err = global::AppendMetadata(err, "path", path);
  return global::ErrorWithDescribe(err, describe);
}

// a × share ÷ 10000 in unsigned 64-bit arithmetic, at least the floor.
uint64_t Share(uint64_t total, int64_t share) {
  // The share counts ten-thousandths, so 2500 is a quarter: 8 GiB gives 2 GiB. Multiplying first
  // keeps the precision that an early integer division would lose.
  return std::max<uint64_t>(total * static_cast<uint64_t>(share) / 10000, kMinCacheSize);
}

// The template filled with the record's values; throws fmt::format_error
// when the template cannot be parsed.
std::string FormatRecords(std::string_view tmpl, const model::RecordData& data) {
  // An unset path yields no line at all, so the proxy does not get a setting with an empty value.
  const auto line = [](const char* key, const std::string& path) {
    return path.empty() ? std::string() : fmt::format("CONFIG {} STRING {}", key, path);
  };
  return fmt::format(fmt::runtime(tmpl), fmt::arg("ports", PortsText(data)),
                     fmt::arg("memCacheSize", data.memcachesize()),
                     fmt::arg("memSingleFileMaxSize", data.memsinglefilemaxsize()),
                     fmt::arg("diskSingleFileMaxSize", data.disksinglefilemaxsize()),
                     fmt::arg("certPath", line("proxy.config.ssl.server.cert.path", data.certpath())),
                     fmt::arg("priPath", line("proxy.config.ssl.server.private_key.path", data.pripath())));
}

}  // namespace

// The functions read the system when they are called, not when HostFacts is built, and pass a
// failure on to their caller.
HostFacts HostFacts::System() {
  HostFacts h;
  h.totalMemory = []() -> xerrors::Result<uint64_t> {
    auto m = sysinfo::memory::Read();
    if (!m.ok()) return m.error();
    return m->total;
  };
  h.partitionSize = [](const std::string& path) -> xerrors::Result<uint64_t> {
    auto u = sysinfo::disk::FindPartForContainPath(path);
    if (!u.ok()) return u.error();
    return u->total;
  };
  return h;
}

xerrors::Result<NodeArgs> IntoArgsForNode(const entity::ConfigurationOption& conf, const model::NodeConfig& node) {
  NodeArgs a;
  a.MemCacheProportion = node.mem_cache_proportion();
  a.CachePath = node.cache_path();
  a.DiskCacheProportion = node.disk_cache_proportion();
  a.MaxSingleFileCacheInDisk = node.max_single_file_cache_in_disk();
  a.MaxSingleFileCacheInMemory = node.max_single_file_cache_in_memory();
  a.CertPath = Join(conf.tsOriginConfigPath, conf.certPath);
  a.PriPath = Join(conf.tsOriginConfigPath, conf.priPath);
  // Emptiness is tested before the token check so that a missing path gets its own description.
  if (a.CachePath.empty()) return Refuse(global::ConfigNodeIllegal(), "节点的磁盘缓存路径为空");
  if (!corvane::v1::IsSafeConfigToken(a.CachePath))
    return Refuse(global::ConfigNodeIllegal(), "非法的磁盘缓存路径", a.CachePath);
  if (a.DiskCacheProportion == 0) return Refuse(global::ConfigNodeIllegal(), "磁盘缓存使用率为空");
  return a;
}

// Cannot fail: if the memory size is unavailable the error is logged, size stays 0 and the cache
// gets the minimum size.
model::RecordData MakeRecord(const NodeArgs& args, const HostFacts& host, const logkit::Logger& logger) {
  model::RecordData r;
  uint64_t size = 0;
  if (auto total = host.totalMemory(); total.ok()) {
    size = *total * static_cast<uint64_t>(args.MemCacheProportion) / 10000;
  } else {
    logger.Error("获取虚拟内存失败", logkit::Error(total.error()));
  }
  r.set_memcachesize(std::max<uint64_t>(size, kMinCacheSize));
  r.set_memsinglefilemaxsize(args.MaxSingleFileCacheInMemory);
  r.set_disksinglefilemaxsize(args.MaxSingleFileCacheInDisk);
  r.set_certpath(args.CertPath);
  r.set_pripath(args.PriPath);
  return r;
}

xerrors::Result<model::StorageData> MakeStorage(const NodeArgs& args, const HostFacts& host) {
  const std::string clean = xfs::Clean(args.CachePath);
  // Tested on the cleaned path, before anything touches the file system.
  if (clean.empty() || clean[0] != '/') return Refuse(global::ConfigNodeIllegal(), "不能使用相对路径", clean);
  // Unless this switch is set, a missing folder is made first, so that the partition lookup below
  // is given an existing path.
  if (!xenv::Bool("corvane_qx_disable_auto_make_cache_dir")) {
    auto info = xfs::OsFs().Stat(clean);
    if (!info.ok() || !info->is_dir) {
      // Only a folder made here gets the open mode; an existing one keeps its own.
      auto err = xfs::Mkdir(clean, {xfs::MkdirWithCreateParent(), xfs::MkdirWithPermission(0777)});
      if (err) return Refuse(global::OperationFailed().WithCause(err), "创建缓存目录失败", clean);
    }
  }
  auto total = host.partitionSize(clean);
  if (!total.ok()) return global::OperationFailed().WithCause(total.error());
  model::StorageData s;
  s.set_mediapath(args.CachePath);
  s.set_usagesize(Share(*total, args.DiskCacheProportion));
  return s;
}

// Lists the ports in ascending order with a suffix for their protocol. A single HTTPS port 8443
// gives "8443:ssl 80 ", trailing blank included.
std::string PortsText(const model::RecordData& data) {
  std::vector<model::ListenPort> ports(data.ports().begin(), data.ports().end());
  std::stable_sort(ports.begin(), ports.end(), [](const auto& a, const auto& b) { return a.port() < b.port(); });
  // Port 80 is added when the record lacks it. This happens after the sort, so it then stands last
  // whatever the other numbers are.
  if (std::none_of(ports.begin(), ports.end(), [](const auto& p) { return p.port() == 80; })) {
    model::ListenPort http;
    http.set_protocol(model::ListenPort::HTTP);
    http.set_port(80);
    ports.push_back(http);
  }
  std::string out;
  for (const auto& p : ports) {
    out += std::to_string(p.port());
    if (p.protocol() == model::ListenPort::HTTPS) out += ":ssl";
    if (p.protocol() == model::ListenPort::HTTP2) out += ":proto=http2;http:ssl";
    out += ' ';
  }
  return out;
}

// Throws if the template cannot be parsed; CheckRecordsTemplate reports that case as an error
// beforehand.
std::string RenderRecord(const model::RecordData& data) { return FormatRecords(kRecordsTemplate, data); }

// Fills the text with an empty record and discards the output; only the exception matters, and it
// is turned into an error that carries fmt's message.
xerrors::Error CheckRecordsTemplate(std::string_view text) {
  // fmt parses the whole template while it fills it, so one fill with the
  // real fields finds every fault a later render could meet.
  try {
    (void)FormatRecords(text, model::RecordData());
  } catch (const fmt::format_error& e) {
    return global::ErrorWithDescribe(global::OperationFailed(), "records.config模板无法解析")
        .WithCause(xerrors::Error::Plain(std::string("records template: ") + e.what()));
  }
  return {};
}

xerrors::Error CheckRecordsTemplate() { return CheckRecordsTemplate(kRecordsTemplate); }

// One line of path and size without a line break, for example "/cache 2147483648".
std::string RenderStorage(const model::StorageData& data) {
  return fmt::format("{} {}", data.mediapath(), data.usagesize());
}

}  // namespace atscfggen::important
