#pragma once
// records.config and storage.config from the node order: the checks of the
// cache settings, the memory cache sized from the host's memory, the disk
// cache from the partition that holds the cache folder (which is created),
// and the two files' texts.
//
// Safe forms:
//   - The cache path becomes one word of storage.config's single line: a
//     path that is no safe config token (a blank, a quote, a control
//     character) is refused with ConfigNodeIllegal "非法的磁盘缓存路径".
//   - An existing cache folder keeps its mode; only a folder the agent
//     creates gets 0777 (otherwise a cache path of "/etc" would open it).
//
// Thread safety: plain functions; HostFacts' functions are called on the
// caller's task.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/logkit/logkit.h"
#include "internal/atscfggen/model/types.pb.h"
#include "internal/conf/entity.h"
#include "pkg/xerrors/error.h"

namespace atscfggen::important {

namespace model = corvane::atscfggen::model::v1;

// The floor of both caches: 256 MiB.
inline constexpr uint64_t kMinCacheSize = 268435456;

struct NodeArgs {
  int64_t MemCacheProportion = 0;   // hundredths of a percent of the memory
  std::string CachePath;
  int64_t DiskCacheProportion = 0;  // hundredths of a percent of the partition
  int64_t MaxSingleFileCacheInDisk = 0;
  int64_t MaxSingleFileCacheInMemory = 0;
  std::string CertPath;
  std::string PriPath;
};

// What the two builders read of the host.
struct HostFacts {
  std::function<xerrors::Result<uint64_t>()> totalMemory;
  // Total bytes of the file system that holds the path.
  std::function<xerrors::Result<uint64_t>(const std::string& path)> partitionSize;
  // The operating system's (sysInfo).
  static HostFacts System();
};

// Fails with ConfigNodeIllegal "节点的磁盘缓存路径为空" (no cache path),
// "非法的磁盘缓存路径" (metadata "path") or "磁盘缓存使用率为空" (share 0).
xerrors::Result<NodeArgs> IntoArgsForNode(const entity::ConfigurationOption& conf, const model::NodeConfig& node);

// Never fails: a memory that cannot be read logs "获取虚拟内存失败" and gives
// the floor.
model::RecordData MakeRecord(const NodeArgs& args, const HostFacts& host, const logkit::Logger& logger);

// Fails with ConfigNodeIllegal "不能使用相对路径", OperationFailed
// "创建缓存目录失败" (both with "path") or OperationFailed with the partition
// lookup's failure as cause.
xerrors::Result<model::StorageData> MakeStorage(const NodeArgs& args, const HostFacts& host);

// The server ports text: by port, 80 added when absent, each entry followed
// by a blank ("443:ssl 8443:proto=http2;http:ssl 80 ").
std::string PortsText(const model::RecordData& data);

// records.config from the compiled-in template; CheckRecordsTemplate has
// accepted that template at start-up, so this never fails.
std::string RenderRecord(const model::RecordData& data);
// Whether `text` can serve as the records template: every field is one of
// the six that RenderRecord fills, and the braces are well formed. The error
// names the fault. The generator refuses to run when the compiled-in
// template fails this.
xerrors::Error CheckRecordsTemplate(std::string_view text);
xerrors::Error CheckRecordsTemplate();
// "%s %d", no line end.
std::string RenderStorage(const model::StorageData& data);

}  // namespace atscfggen::important
