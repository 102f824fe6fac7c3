#pragma once
// cache: the proxy's cache rules: the rule record, its order,
// its cache.config lines, and the three builders of rule texts: the node's
// fixed cache times per file type, a site's page-rule edge-cache times, and
// the per-domain suffix rules of raw cache data.
//
// Choices:
//   - Only enabled page rules give cache lines.
//   - A site without an edge-cache TTL has no page-rule text (the page-rule
//     action then removes the text an earlier version stored).
//   - Rules that compare equal keep their list order (stable sort, then the
//     whole list reversed); page rules of equal property
//     keep their list order.
// Safe form: a fixed-cache file type becomes a cache.config "suffix=" word;
// one that fails corvane::v1::IsSafeConfigToken (a blank, a quote, a line
// end...) refuses the node order with ConfigNodeIllegal.
//
// Thread safety: pure functions over plain values.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/corvane/v1/node.pb.h"
#include "internal/atscfggen/model/types.pb.h"
#include "pkg/xerrors/error.h"

namespace atscfggen::cache {

namespace model = corvane::atscfggen::model::v1;

enum class CacheType : uint8_t { kNone = 0, kFullPath = 1, kDir = 2, kFileSuffix = 3, kPrefix = 4 };
// "FullPath", "Dir", "FileSuffix", "Prefix"; "cacheType(%d)" otherwise.
std::string String(CacheType t);

struct Rule {
  std::string Name;         // not rendered
  std::string Description;  // not rendered
  // "*" every host; "*.<...>" a wildcard host; else one host (may be empty).
  std::string Domain;
  CacheType Type = CacheType::kNone;
  std::string Content;  // one or more values separated by line ends
  int64_t PriorityLevel = 0;
  std::chrono::nanoseconds CacheTime{0};  // 0: never cache

  // The lines of this rule, joined by line ends, no final line end. A
  // wildcard domain with no name after its leading "*" and "." (such as "*.")
  // would match every host: refused with ConfigSiteIllegal ("无效的域名",
  // metadata "domain").
  xerrors::Result<std::string> ToAtsCfg() const;
};

// Rule order: true when `a` sorts before `b`: lower level, then higher type,
// then (two Dir rules of one domain) the enclosing folder, then domain.
bool Less(const Rule& a, const Rule& b);

// cache.config lines: sorted by Less, the list reversed, every rule of a
// non-zero type followed by a line end. Empty list: empty text. The first
// rule that ToAtsCfg refuses fails the whole text.
xerrors::Result<std::string> Render(std::vector<Rule> rules);

// The page-rule cache text of a site: sorts the site's page rules by
// property in place (stable), takes every edge_cache_ttl option of the
// enabled rules, and renders them. Nothing when no enabled rule has one.
std::optional<std::string> PageRuleCacheText(corvane::v1::Site* site);

// The node's fixed cache rules text (stored with SetGlobalFixedCacheConfig):
// one "suffix=" rule per file type, at least 1 s each. A file type that is not
// a safe config token fails with ConfigNodeIllegal ("非法的固定缓存文件类型",
// metadata "file_type").
xerrors::Result<std::string> FixedCacheText(const model::NodeConfig& node);

// The per-domain suffix rules of raw cache data (VisitRawCache); empty when
// the record has no suffix. A subdomain that ToAtsCfg refuses fails it.
xerrors::Result<std::string> RawCacheText(const model::RawCacheData& data);

// The text of cache.config: the configured head lines, then the composed
// lines, joined by line ends (no line end after the last).
std::string CacheConfigText(const std::vector<std::string>& head, const std::vector<std::string>& lines);

}  // namespace atscfggen::cache
