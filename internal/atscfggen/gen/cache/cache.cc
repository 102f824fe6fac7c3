/*
 * Turns cache settings into the text of Traffic Server cache rules. The node, raw and page-rule
 * builders map their input to Rule values and hand them to Render, which sorts them with Less,
 * reverses the order so that the strongest rule comes first, and joins what ToAtsCfg writes for
 * each. A bad wildcard domain or file type fails the whole text instead of leaving out one line.
 * Nothing is kept between calls, but the page-rule builder reorders the rules inside the site it
 * is given.
 */
#include "internal/atscfggen/gen/cache/cache.h"

#include <algorithm>
#include <memory>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "api/corvane/v1/site_names.h"
#include "internal/global/errors.h"
#include "pkg/xduration/xduration.h"
#include "pkg/xfs/xfs.h"

namespace atscfggen::cache {
namespace {

constexpr std::string_view kSpace = " \t\n\v\f\r";

// The result is a view into the input and is valid only as long as that text; all-blank input
// gives an empty view.
std::string_view Trim(std::string_view s) {
  const auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

// Gives at least one piece, even for empty input, and "a\n" gives "a" and an empty piece. Callers
// must skip empty pieces.
std::vector<std::string_view> SplitLines(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    const auto nl = s.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
}

// The search resumes after each hit in the source, so inserted text is not scanned again; "*" can
// therefore become ".*" without looping. `from` must not be empty, or the position would never
// advance.
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  size_t pos = 0;
  while (true) {
    const auto hit = s.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(s.substr(pos, hit - pos));
    out.append(to);
    pos = hit + from.size();
  }
  out.append(s.substr(pos));
  return out;
}

// Go's path.Join of a base and one piece: empty parts dropped, the result
// cleaned; empty when both are empty.
std::string PathJoin(std::string_view base, std::string_view piece) {
  std::string joined;
  if (!base.empty()) joined = std::string(base);
  if (!piece.empty()) joined += (joined.empty() ? "" : "/") + std::string(piece);
  if (joined.empty()) return "";
  return xfs::Clean(joined);
}

std::string WithSlash(const std::string& s) { return !s.empty() && s.back() == '/' ? s : s + "/"; }

// Whole seconds as a duration, held inside [0, 100 years] so that a huge or
// negative order neither overflows nor renders a negative time.
constexpr int64_t kMaxSeconds = int64_t{100} * 365 * 24 * 3600;
// 100 years is about 3.2e18 nanoseconds, which still fits in 64 bits.
std::chrono::nanoseconds Seconds(int64_t s) { return std::chrono::seconds(std::clamp<int64_t>(s, 0, kMaxSeconds)); }
std::chrono::nanoseconds Hours(int64_t h) {
  // Clamped to 876,000 hours before multiplying, so the product cannot overflow.
  return std::chrono::seconds(std::clamp<int64_t>(h, 0, kMaxSeconds / 3600) * 3600);
}

// A zero time would be written as "never-cache" by ToAtsCfg; the floor keeps such an order a cache
// rule.
std::chrono::nanoseconds AtLeastOneSecond(std::chrono::nanoseconds d) {
  return std::max<std::chrono::nanoseconds>(d, std::chrono::seconds(1));
}

// Drops repeated entries, each kept at its first position.
std::vector<std::string> Unique(const google::protobuf::RepeatedPtrField<std::string>& in) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& s : in)
    if (seen.insert(s).second) out.push_back(s);
  return out;
}

}  // namespace

std::string String(CacheType t) {
  switch (t) {
    case CacheType::kFullPath: return "FullPath";
    case CacheType::kDir: return "Dir";
    case CacheType::kFileSuffix: return "FileSuffix";
    case CacheType::kPrefix: return "Prefix";
    default: return fmt::format("cacheType({})", static_cast<int>(t));
  }
}

// One rule gives one line for each non-empty line of Content, all with the same host part and
// action.
xerrors::Result<std::string> Rule::ToAtsCfg() const {
  const std::string action =
      CacheTime.count() != 0 ? "ttl-in-cache=" + xduration::ToString(CacheTime) : "action=never-cache";
  std::string host, base;
  if (Domain == "*") {
    host = "url_regex=.*";
  } else if (Domain.size() >= 2 && Domain.compare(0, 2, "*.") == 0) {
    // Skips every leading star and dot, so "*.*.a.com" leaves "a.com"; a domain of nothing else,
    // such as "*.", is refused.
    const auto name_at = Domain.find_first_not_of("*.");
    if (name_at == std::string::npos) {
      auto err = global::AppendMetadata(global::ConfigSiteIllegal(), "domain", Domain);
      return global::ErrorWithDescribe(err, "无效的域名");
    }
    const auto rest = std::string_view(Domain).substr(name_at);
    // "*.a.com" becomes "([A-Za-z0-9.]+)\.a\.com": subdomains of any depth match, but "a.com"
    // alone does not.
    const std::string pattern = "([A-Za-z0-9.]+)\\." + ReplaceAll(rest, ".", "\\.");
    host = "host_regex=" + pattern;
    base = pattern;
  } else {
    host = "dest_domain=" + Domain;
    base = Domain;
  }
  std::vector<std::string> lines;
  for (std::string_view piece : SplitLines(Content)) {
    if (piece.empty()) continue;
    switch (Type) {
      // Uses base, not host. With an empty or "*" domain the pattern is just the content, which
      // page rules depend on.
      case CacheType::kFullPath: lines.push_back("url_regex=" + PathJoin(base, piece) + " " + action); break;
      // The added slash keeps "/img" from also matching "/images".
      case CacheType::kDir: lines.push_back(host + " prefix=" + std::string(piece) + "/ " + action); break;
      case CacheType::kFileSuffix: lines.push_back(host + " suffix=" + std::string(piece) + " " + action); break;
      case CacheType::kPrefix: lines.push_back(host + " prefix=" + std::string(piece) + " " + action); break;
      default: lines.emplace_back(); break;
    }
  }
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return std::string(Trim(out));
}

// Orders from weakest to strongest, since Render reverses the result. For equal priority, the
// larger type value is weaker.
bool Less(const Rule& a, const Rule& b) {
  if (a.PriorityLevel != b.PriorityLevel) return a.PriorityLevel < b.PriorityLevel;
  if (a.Type != b.Type) return a.Type > b.Type;
  if (a.Type == CacheType::kDir && a.Domain == b.Domain) {
    // Within one domain the deeper folder is stronger: "/img/big" contains "/img/", so its line
    // comes out before that of "/img". The slash stops "/images" from counting as inside "/img".
    if (a.Content.find(WithSlash(b.Content)) != std::string::npos) return false;
    if (b.Content.find(WithSlash(a.Content)) != std::string::npos) return true;
  }
  return a.Domain < b.Domain;
}

xerrors::Result<std::string> Render(std::vector<Rule> rules) {
  if (rules.empty()) return std::string();
  std::stable_sort(rules.begin(), rules.end(), Less);
  // Reversing also turns around rules that compare equal, so the one given last is written first.
  std::reverse(rules.begin(), rules.end());
  std::string out;
  for (const Rule& r : rules) {
    // Skipped before ToAtsCfg, so the domain of such a rule is not checked either.
    if (r.Type == CacheType::kNone) continue;
    auto lines = r.ToAtsCfg();
    if (!lines.ok()) return lines.error();
    out += *lines;
    out += '\n';
  }
  return out;
}

std::optional<std::string> PageRuleCacheText(corvane::v1::Site* site) {
  auto* rules = site->mutable_page_rule_config()->mutable_data();
  // Sorts the caller's message in place, and mutable access creates the page-rule part if it was
  // absent. Rules with equal property keep their order.
  std::stable_sort(rules->begin(), rules->end(),
                   [](const auto& a, const auto& b) { return a.property() < b.property(); });
  std::vector<Rule> out;
  for (const auto& rule : *rules) {
    if (!rule.is_enabled()) continue;  // decided here: disabled rules cache nothing
    for (const auto& opt : rule.options()) {
      if (opt.Setting_case() != corvane::v1::Site::PageRule::Option::kEdgeCacheTtl) continue;
      Rule r;
      r.Type = CacheType::kFullPath;
      r.Content = ReplaceAll(rule.url(), "*", ".*");
      // The running index as priority keeps the sorted order, which Render then reverses: the rule
      // with the highest property comes first.
      r.PriorityLevel = static_cast<int64_t>(out.size());
      // No one-second floor here, so a TTL of 0 means "never-cache".
      r.CacheTime = Seconds(opt.edge_cache_ttl());
      out.push_back(std::move(r));
    }
  }
  if (out.empty()) return std::nullopt;
  // Page-rule lines carry no domain of their own, so no rule is refused.
  auto text = Render(std::move(out));
  if (!text.ok()) return std::nullopt;
  return *text;
}

xerrors::Result<std::string> FixedCacheText(const model::NodeConfig& node) {
  std::vector<Rule> rules;
  for (const auto& entry : node.fixed_cache_config()) {
    for (const auto& type : entry.file_type()) {
      // The type is written into the line unescaped, so one that fails the token check stops the
      // whole node's text.
      if (!corvane::v1::IsSafeConfigToken(type)) {
        auto err = global::ErrorWithDescribe(
            global::ConfigNodeIllegal().WithMetadata({{"file_type", type}}),
            "非法的固定缓存文件类型");
        return err;
      }
      Rule r;
      r.Domain = "*";
      r.Type = CacheType::kFileSuffix;
      r.Content = type;
      // The TTL is in hours: 2 gives 7200 seconds, 0 gives one second.
      r.CacheTime = AtLeastOneSecond(Hours(entry.cache_ttl()));
      rules.push_back(std::move(r));
    }
  }
  return Render(std::move(rules));
}

xerrors::Result<std::string> RawCacheText(const model::RawCacheData& data) {
  if (data.cache_suffix().empty()) return std::string();
  std::vector<Rule> rules;
  // Every subdomain is paired with every suffix, so 2 subdomains and 3 suffixes give 6 rules;
  // repeats are dropped first so that no line is doubled.
  for (const auto& sub : Unique(data.subdomains())) {
    for (const auto& suffix : Unique(data.cache_suffix())) {
      Rule r;
      r.Domain = sub;
      r.Type = CacheType::kFileSuffix;
      r.Content = suffix;
      r.CacheTime = AtLeastOneSecond(Seconds(data.refresh()));
      rules.push_back(std::move(r));
    }
  }
  return Render(std::move(rules));
}

std::string CacheConfigText(const std::vector<std::string>& head, const std::vector<std::string>& lines) {
  std::string out;
  // One flag spans both lists, so head and lines are joined by a newline only when both have
  // entries, and the text does not end in an added one. Testing for empty output instead would
  // lose the break after an empty first line.
  bool first = true;
  for (const auto* list : {&head, &lines}) {
    for (const auto& l : *list) {
      if (!first) out += '\n';
      out += l;
      first = false;
    }
  }
  return out;
}

}  // namespace atscfggen::cache
