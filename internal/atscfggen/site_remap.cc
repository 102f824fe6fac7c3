/*
 * Turns a site into per-host remap records and then into the model records built by
 * MakeRenderData, keeping both stages in caches carried by the context. intoRemapForSite does the
 * conversion, with Ports supplying one port and redirect list that all hosts of the site share.
 * SharedSingleRemap caches that first stage, and sharedRemapRenderDataFromSite builds the second
 * on it; the two forms that return values only copy what is cached. A cache made by a call hangs
 * on the context it returns, so a caller that goes on with its old context converts again.
 * PreparedRemaps fills the second cache ahead of time on several threads, and Attach puts it into
 * a context.
 */
#include "internal/atscfggen/site_remap.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "api/corvane/v1/site_rules.h"
#include "internal/global/errors.h"

namespace atscfggen {
namespace {

using corvane::v1::Site;
using remap::HttpProtocol;
using remap::ReLocation;
using remap::RedirectKind;
using remap::SingleMap;

xerrors::Error Fail(const xerrors::Error& base, const std::string& describe, xerrors::Metadata meta) {
  return global::ErrorWithDescribe(base.WithMetadata(std::move(meta)), describe);
}

// The cast to unsigned char is needed because toupper is undefined for negative values, which a
// plain char holding a non-ASCII byte can have.
std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// DstPort stays at its default here; Ports reads a zero DstPort later as "not a redirect".
ReLocation Plain(HttpProtocol proto, int32_t port) {
  ReLocation r;
  r.SrcProto = proto;
  r.SrcPort = port;
  return r;
}

// Step 2 and 3 of the conversion: the site's listening ports and redirects.
xerrors::Result<std::vector<ReLocation>> Ports(const Site& site, std::span<const uint16_t> reserved) {
  // Entries are built in three passes whose order matters: first the ports of the mode, then the
  // redirects, then the HTTP/2 change, which must know which entries redirect.
  const auto& pc = site.protocol_config();
  std::vector<ReLocation> out;
  auto addLists = [&](bool https) {
    for (int32_t p : pc.http_listen_port()) out.push_back(Plain(HttpProtocol::kHTTP, p));
    if (https)
      for (int32_t p : pc.https_listen_port()) out.push_back(Plain(HttpProtocol::kHTTPS, p));
  };
  switch (pc.ty()) {
    case Site::ProtocolConfig::ProtocolForceHTTP:
      out.push_back(Plain(HttpProtocol::kHTTP, 80));
      addLists(false);
      break;
    case Site::ProtocolConfig::ProtocolForceHTTPS: {
      out.push_back(Plain(HttpProtocol::kHTTP, 80));
      out.push_back(Plain(HttpProtocol::kHTTPS, 443));
      addLists(true);
      const int32_t jump = pc.https_jump_port();
      // With a jump port of its own, every entry except those already on that port redirects
      // there, HTTPS ones included. For jump 8443 and an HTTPS list of 8443, the entries 80 and
      // 443 redirect to 8443 and the entry 8443 keeps serving.
      if (jump != 0 && jump != 443) {
        const auto jump16 = static_cast<uint16_t>(jump);
        if (std::find(reserved.begin(), reserved.end(), jump16) != reserved.end())
          return Fail(global::ConfigSiteIllegal(), "使用了保留端口",
                      {{"port", std::to_string(jump)}, {"site_id", site.id()}});
        for (auto& e : out) {
          if (e.SrcPort == jump) continue;
          e.JumpKind = RedirectKind::kTemporary;
          e.DstProto = HttpProtocol::kHTTPS;
          e.DstPort = jump;
        }
      } else {
        // Without a separate jump port only plain HTTP entries redirect, to 443. An entry already
        // on 443 is left out, as it would redirect to its own port.
        for (auto& e : out) {
          if (e.SrcProto != HttpProtocol::kHTTP || e.SrcPort == 443) continue;
          e.JumpKind = RedirectKind::kTemporary;
          e.DstProto = HttpProtocol::kHTTPS;
          e.DstPort = 443;
        }
      }
      break;
    }
    case Site::ProtocolConfig::ProtocolHTTPOrHTTPS:
      out.push_back(Plain(HttpProtocol::kHTTP, 80));
      out.push_back(Plain(HttpProtocol::kHTTPS, 443));
      addLists(true);
      break;
    default:
      return Fail(global::ConfigSiteIllegal(), "无效协议模式配置",
                  {{"id", site.id()},
                   {"domain", site.domain()},
                   {"mode", corvane::v1::EnumValueName(Site::ProtocolConfig::Protocol_descriptor(), pc.ty())}});
  }
  // Only HTTPS entries that serve content become HTTP/2. A redirecting entry has a non-zero
  // DstPort and keeps its protocol, so in the 8443 case above just the entry 8443 changes.
  if (site.network_config().enable_http_2()) {
    for (auto& e : out)
      if (e.DstPort == 0 && e.SrcProto == HttpProtocol::kHTTPS) e.SrcProto = HttpProtocol::kHTTP2;
  }
  return out;
}

// ---- the per-transaction caches ----------------------------------------------

template <typename T>
struct SiteCache {
  struct Entry {
    std::string content;  // the site's bytes when the entry was made
    std::shared_ptr<const T> value;
    xerrors::Error err;
  };
  // Keyed by address alone, so a site has at most one entry; when its content changes, the new
  // result replaces the old one.
  std::unordered_map<const Site*, Entry> entries;

  const Entry* Find(const Site& site) const {
    auto it = entries.find(&site);
    // A miss and an outdated entry both give null, and the caller then computes the result again.
    // The reserved ports and the logger are not compared, so calls that share a cache must pass
    // the same reserved ports to get matching results.
    if (it == entries.end()) return nullptr;
    // The site's bytes go to a buffer of the thread that is reused: the
    // triggers of one site ask several times.
    thread_local std::string bytes;
    if (!site.SerializeToString(&bytes) || it->second.content != bytes) return nullptr;
    return &it->second;
  }
};

struct keySingleRemap {
  SiteCache<std::vector<SingleMap>> cache;
};
struct keyRemapRenderData {
  SiteCache<remap::RenderData> cache;
};

// The key's cache in ctx, or a new child context carrying a new one.
template <typename Key>
std::pair<xsync::Context, std::shared_ptr<Key>> Holder(const xsync::Context& ctx) {
  // A holder already in the context is reused even when it lacks the site, so the results of
  // several sites gather in one cache and the context chain does not grow with each site.
  if (auto held = ctx.Value<Key>()) return {ctx, held};
  auto fresh = std::make_shared<Key>();
  return {xsync::WithValue(ctx, fresh), fresh};
}

template <typename T>
WithContext<std::shared_ptr<const T>> FromEntry(const xsync::Context& ctx, const typename SiteCache<T>::Entry& e) {
  // The error is tested first because a failed entry has a null value, which must not reach a
  // caller as a success.
  if (e.err) return {ctx, e.err};
  return {ctx, e.value};
}

// The copy the public forms hand out.
template <typename T>
WithContext<T> Copied(WithContext<std::shared_ptr<const T>> shared) {
  if (!shared.result.ok()) return {std::move(shared.ctx), shared.result.error()};
  return {std::move(shared.ctx), **shared.result};
}

}  // namespace

xerrors::Result<std::vector<SingleMap>> intoRemapForSite(const Site& site, std::span<const uint16_t> reserved,
                                                         const logkit::Logger& logger) {
  const auto& records = site.subdomain().data();
  // This return comes before Ports, so a site without records gives an empty result even if its
  // protocol mode is invalid. A site whose records are all of other types than A still has its
  // ports checked and can fail.
  if (records.empty()) return std::vector<SingleMap>{};
  auto ports = Ports(site, reserved);
  if (!ports.ok()) return ports.error();
  auto relocs = std::make_shared<const std::vector<ReLocation>>(std::move(*ports));

  // Groups by exact name, in the order of each name's first A record.
  std::vector<std::string> order;
  // The map sorts by name, so the separate order list is what keeps hosts in record order. With A
  // records b, a, b the result is b with two addresses, then a with one.
  std::map<std::string, std::vector<const Site::Subdomain*>> groups;
  for (const auto& r : records) {
    if (Upper(r._type()) != "A") continue;
    auto [it, fresh] = groups.try_emplace(r.name());
    if (fresh) order.push_back(r.name());
    it->second.push_back(&r);
  }

  std::vector<SingleMap> out;
  for (const auto& name : order) {
    const auto& group = groups[name];
    // The first record of a group sets the origin host and protocol for the whole host. A group is
    // created together with its first record, so front() is valid.
    const auto& first = *group.front();
    SingleMap m;
    m.ID = site.id();
    m.Domain = name + "." + site.domain();
    m.OriginHost = first.origin_protocol().domain();
    m.Cert = {fmt::format("{}.cert", site.domain()), fmt::format("{}.pri", site.domain())};
    m.ReLocs = relocs;
    m.Method = remap::ProxyMethod::kRoundRobbin;
    int32_t port = 80;
    // The protocol gives the default origin port, which a non-zero port in a record overrides:
    // https with port 0 in the first record gives 443, with 8443 it gives 8443.
    switch (first.origin_protocol().protocol()) {
      case Site::Subdomain::OriginProtocol::http:
        m.origin.Proto = HttpProtocol::kHTTP;
        port = 80;
        break;
      case Site::Subdomain::OriginProtocol::https:
        m.origin.Proto = HttpProtocol::kHTTPS;
        port = 443;
        break;
      default:
        logger.Warn("没有配置回源协议", logkit::String("site_id", site.id()));
        m.origin.Proto = HttpProtocol::kHTTP;
        port = 80;
        break;
    }
    for (const auto* r : group) {
      if (r->origin_protocol().port() != 0) port = r->origin_protocol().port();
      m.origin.Addrs.push_back({r->value(), port});
    }
    out.push_back(std::move(m));
  }
  return out;
}

namespace {

WithContext<std::shared_ptr<const std::vector<SingleMap>>> SharedSingleRemap(const xsync::Context& ctx,
                                                                               const Site& site,
                                                                               std::span<const uint16_t> reserved,
                                                                               const logkit::Logger& logger) {
  if (auto held = ctx.Value<keySingleRemap>())
    if (const auto* e = held->cache.Find(site)) return FromEntry<std::vector<SingleMap>>(ctx, *e);
  auto [next, holder] = Holder<keySingleRemap>(ctx);
  auto result = intoRemapForSite(site, reserved, logger);
  auto& entry = holder->cache.entries[&site];
  // Clears what an outdated entry left behind; an old error kept here would hide the new value,
  // since FromEntry looks at the error first.
  entry = {};
  entry.content = site.SerializeAsString();
  if (!result.ok()) {
    // Failures are cached too, so asking again for the unchanged site returns the same error
    // without a second conversion.
    entry.err = result.error();
    return {next, result.error()};
  }
  entry.value = std::make_shared<const std::vector<SingleMap>>(std::move(*result));
  return {next, entry.value};
}

}  // namespace

WithContext<std::vector<SingleMap>> singleRemapFromSite(const xsync::Context& ctx, const Site& site,
                                                        std::span<const uint16_t> reserved,
                                                        const logkit::Logger& logger) {
  return Copied(SharedSingleRemap(ctx, site, reserved, logger));
}

namespace {

// The model records of a site's conversion (`single` is reordered).
void RenderDataInto(SiteCache<remap::RenderData>::Entry& entry, std::vector<SingleMap>& single) {
  auto data = remap::MakeRenderData(single);
  if (!data.ok()) {
    entry.err = data.error();
    return;
  }
  // A site names the same two files for every host: one certificate entry.
  auto* certs = data->certs.mutable_data();
  std::set<std::string> seen;
  // The index moves on only when an entry is kept, because a deletion shifts the next one into
  // position i. The first of each equal pair stays, in its order.
  for (int i = 0; i < certs->size();) {
    if (seen.insert(fmt::format("{}|{}", certs->Get(i).cert(), certs->Get(i).pri())).second) {
      ++i;
    } else {
      certs->DeleteSubrange(i, 1);
    }
  }
  entry.value = std::make_shared<const remap::RenderData>(std::move(*data));
}

}  // namespace

WithContext<std::shared_ptr<const remap::RenderData>> sharedRemapRenderDataFromSite(
    const xsync::Context& ctx, const Site& site, std::span<const uint16_t> reserved, const logkit::Logger& logger) {
  if (auto held = ctx.Value<keyRemapRenderData>())
    if (const auto* e = held->cache.Find(site)) return FromEntry<remap::RenderData>(ctx, *e);
  auto maps = SharedSingleRemap(ctx, site, reserved, logger);
  // A failed conversion is held in the first cache only. Returning maps.ctx hands that cache to
  // the caller, so the error is found again there.
  if (!maps.result.ok()) return {maps.ctx, maps.result.error()};
  auto [next, holder] = Holder<keyRemapRenderData>(maps.ctx);
  // References into an unordered_map stay valid when other entries are added, so this one can be
  // filled in place and then read.
  auto& entry = holder->cache.entries[&site];
  entry = {};
  entry.content = site.SerializeAsString();
  // The copy keeps the cached host order intact for singleRemapFromSite, which reads the same
  // vector.
  std::vector<SingleMap> single = **maps.result;  // MakeRenderData reorders its input
  RenderDataInto(entry, single);
  return FromEntry<remap::RenderData>(next, entry);
}

// Held through a shared pointer so that contexts made by Attach keep the cache alive by
// themselves.
struct PreparedRemaps::Entries {
  std::shared_ptr<keyRemapRenderData> holder = std::make_shared<keyRemapRenderData>();
};

PreparedRemaps::PreparedRemaps(std::span<const Site> sites, std::span<const uint16_t> reserved,
                               const logkit::Logger& logger, size_t threads)
    : entries_(std::make_unique<Entries>()) {
  // Each thread converts every n-th site into its own slots; the table is
  // filled afterwards, on this thread.
  std::vector<std::optional<SiteCache<remap::RenderData>::Entry>> made(sites.size());
  auto convert = [&](size_t first, size_t step) {
    // With 5 sites and 2 threads, this thread takes 0, 2 and 4 and the worker takes 1 and 3. No
    // slot is written by two threads, so no lock is needed, but the logger may be called from
    // several threads at once.
    for (size_t i = first; i < sites.size(); i += step) {
      try {
        auto single = intoRemapForSite(sites[i], reserved, logger);
        if (!single.ok()) continue;
        SiteCache<remap::RenderData>::Entry entry;
        entry.content = sites[i].SerializeAsString();
        RenderDataInto(entry, *single);
        // The slot is set only once the entry is complete. An error from MakeRenderData is part of
        // the entry and is kept, unlike a failed conversion, which leaves the slot empty.
        made[i] = std::move(entry);
      } catch (...) {
        // Left without an entry: its use converts it again and fails there,
        // in the transaction, as it would without this.
      }
    }
  };
  // At least one share is needed even for zero threads or no sites, because n is also the step of
  // the loop; a step of 0 would never end.
  const size_t n = std::max<size_t>(1, std::min(threads, sites.size()));
  std::vector<std::thread> workers;
  for (size_t t = 1; t < n; ++t) workers.emplace_back(convert, t, n);
  convert(0, n);
  // All workers must finish before the slots are read below, and before the locals they use by
  // reference go away.
  for (auto& w : workers) w.join();
  auto& entries = entries_->holder->cache.entries;
  for (size_t i = 0; i < sites.size(); ++i)
    if (made[i]) entries.emplace(&sites[i], std::move(*made[i]));
}

PreparedRemaps::~PreparedRemaps() = default;

xsync::Context PreparedRemaps::Attach(const xsync::Context& ctx) const {
  // Every context shares the one cache: an entry is a function of its
  // site's content, whichever transaction made it.
  return xsync::WithValue(ctx, entries_->holder);
}

WithContext<remap::RenderData> remapRenderDataFromSite(const xsync::Context& ctx, const Site& site,
                                                       std::span<const uint16_t> reserved,
                                                       const logkit::Logger& logger) {
  return Copied(sharedRemapRenderDataFromSite(ctx, site, reserved, logger));
}

}  // namespace atscfggen
