/*
 * Turns site records into the texts of Traffic Server's remap, parent and certificate settings in
 * two stages. MakeRenderData sorts the records and validates them one by one, collecting remap,
 * parent and certificate entries in one RenderData; the first error ends the run and the partial
 * result is dropped. The Render functions then only format those entries. A set of domain and port
 * pairs is shared by all records of a run, so two records cannot claim the same listener. Map
 * lines and parent lines are joined by the parent name, which must be equal in both.
 */
#include "internal/atscfggen/gen/remap/remap.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "internal/atscfggen/gen/remap/graph.h"
#include "internal/global/errors.h"

namespace atscfggen::remap {
namespace {

using xerrors::Error;
using xerrors::Metadata;

// A copy of `base` whose metadata is exactly `meta` plus "describe".
Error Fail(const Error& base, const std::string& describe, Metadata meta = {}) {
  return global::ErrorWithDescribe(base.WithMetadata(std::move(meta)), describe);
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool HasPrefix(std::string_view s, std::string_view p) { return s.size() >= 2 && s.substr(0, p.size()) == p; }

// Drops one leading "@." and then one leading "*." (texts of 2 bytes or more).
std::string ShortHost(std::string_view domain) {
  // The order matters: "@.*.a.com" becomes "a.com", but "*.@.a.com" keeps its "@.".
  if (HasPrefix(domain, "@.")) domain.remove_prefix(2);
  if (HasPrefix(domain, "*.")) domain.remove_prefix(2);
  return std::string(domain);
}

// Used for the host inside a regex rule, where a bare dot would match any character: "a.com"
// becomes "a\.com".
std::string EscapeDots(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '.') out += '\\';
    out += c;
  }
  return out;
}

bool InRange(int32_t port) { return port >= kMinPort && port <= kMaxPort; }

Error PortOutOfRange(const std::string& id, int32_t port) {
  return Fail(global::ConfigSiteIllegal(), "端口超出范围", {{"id", id}, {"端口", std::to_string(port)}});
}

bool IsTls(HttpProtocol p) { return p == HttpProtocol::kHTTPS || p == HttpProtocol::kHTTP2; }

// A port registered with one protocol and met again with an incompatible one.
Error ProtocolConflict(const char* describe, const std::string& id, HttpProtocol registered, HttpProtocol met,
                       int32_t port) {
  return Fail(global::ConfigSiteIllegal(), describe,
              {{"id", id}, {"源协协议", String(registered)}, {"冲突协议", String(met)}, {"端口", std::to_string(port)}});
}

// Port 80 stays plain HTTP, whatever path claims it: the agent's local
// calls to the plug-in use it, and "80:ssl" would take it away.
Error PlainHttpPortClaimed(const std::string& id, int32_t port, HttpProtocol proto) {
  // An empty Error means no objection; callers test it as a bool.
  if (port != kPlainHttpPort || !IsTls(proto)) return {};
  Metadata meta{{"port", std::to_string(port)}, {"protocol", String(proto)}};
  if (!id.empty()) meta["id"] = id;
  return Fail(global::ConfigPortProtocolConflict(), "80端口只能用于HTTP", std::move(meta));
}

model::ParentData::Item::ProxyMethod ToModel(ProxyMethod m) {
  switch (m) {
    case ProxyMethod::kMainSlave: return model::ParentData::Item::MainSlave;
    case ProxyMethod::kRoundRobbin: return model::ParentData::Item::RoundRobbin;
    default: return model::ParentData::Item::_ProxyMethod;
  }
}

// HTTP2 is folded into HTTPS, because the origin model is given just the two.
model::ParentData::Item::Origin::Protocol ToOriginModel(HttpProtocol p) {
  switch (p) {
    case HttpProtocol::kHTTP: return model::ParentData::Item::Origin::HTTP;
    case HttpProtocol::kHTTPS:
    case HttpProtocol::kHTTP2: return model::ParentData::Item::Origin::HTTPS;
    default: return model::ParentData::Item::Origin::_Protocol;
  }
}

model::RemapData::Redirect::Kind ToModel(RedirectKind k) {
  switch (k) {
    case RedirectKind::kForever: return model::RemapData::Redirect::Forever;
    case RedirectKind::kTemporary: return model::RemapData::Redirect::Temp;
    default: return model::RemapData::Redirect::_Kind;
  }
}

// Validates one record and appends its entries.
Error RenderRecord(SingleMap& m, std::set<std::pair<std::string, int32_t>>& used, RenderData& out) {
  // Apply fills the domain and wildcard values that the rest of this function reads.
  m.Apply();
  const std::string& id = m.ID;
  static const std::vector<ReLocation> kNone;
  // The empty list is static so that the reference stays valid when the record has no ReLocs.
  const std::vector<ReLocation>& relocs = m.ReLocs ? *m.ReLocs : kNone;

  std::map<int32_t, HttpProtocol> registered;  // port -> first protocol
  std::vector<int32_t> sources;                 // in registration order
  std::set<int32_t> sourceSet;
  std::set<int32_t> redirected;
  std::map<int32_t, HttpProtocol> listening;  // ascending port: the order of the map lines
  RedirectGraph graph;

  for (const ReLocation& e : relocs) {
    // Zero means the port is missing and gets its own error, ahead of the range check.
    if (e.SrcPort == 0) return Fail(global::ConfigMissListenPort(), "缺少源端口", {{"id", id}});
    if (!InRange(e.SrcPort)) return PortOutOfRange(id, e.SrcPort);
    if (auto err = PlainHttpPortClaimed(id, e.SrcPort, e.SrcProto); err) return err;
    // A port may already be known as the destination of an earlier redirect. That is how chains
    // form: after 80 -> 443, an entry 443 -> 8443 is fine, and only a port first registered as a
    // source counts as a repeat. Such a middle port is not added to sources, since the walk from
    // the chain's start passes through it.
    if (auto it = registered.find(e.SrcPort); it != registered.end()) {
      if (!Compatible(it->second, e.SrcProto))
        return ProtocolConflict("源端口协议冲突", id, it->second, e.SrcProto, e.SrcPort);
      if (sourceSet.count(e.SrcPort))
        return Fail(global::ConfigSiteIllegal(), "源端口重复监听", {{"id", id}, {"端口", std::to_string(e.SrcPort)}});
    } else {
      graph.AddVertex(e.SrcPort);
      registered[e.SrcPort] = e.SrcProto;
      sources.push_back(e.SrcPort);
      sourceSet.insert(e.SrcPort);
    }
    // No destination means the port serves content itself instead of redirecting.
    if (e.DstPort == 0) {
      listening[e.SrcPort] = e.SrcProto;
      continue;
    }
    // One destination per source keeps each redirect path a straight line, which the search for
    // its end below relies on.
    if (!redirected.insert(e.SrcPort).second)
      return Fail(global::ConfigSiteIllegal(), "出现一个原端口对应多个目的端口", {{"id", id}});
    if (!InRange(e.DstPort)) return PortOutOfRange(id, e.DstPort);
    if (auto err = PlainHttpPortClaimed(id, e.DstPort, e.DstProto); err) return err;
    if (auto it = registered.find(e.DstPort); it != registered.end()) {
      if (!Compatible(it->second, e.DstProto))
        return ProtocolConflict("出现端口协议冲突", id, it->second, e.DstProto, e.DstPort);
    } else {
      graph.AddVertex(e.DstPort);
      registered[e.DstPort] = e.DstProto;
    }
    // Both ends are vertices and the source has no edge yet, so a refusal can only mean a redirect
    // to itself or a closed cycle.
    if (!graph.AddEdge(e.SrcPort, e.DstPort))
      return Fail(global::ConfigSiteIllegal(), "出现循环重定向", {{"id", id}, {"端口", std::to_string(e.DstPort)}});
  }

  for (int32_t s : sources) {
    auto chain = graph.Descendants(s);
    if (!chain.ok()) return Fail(global::OperationFailed(), "未知错误");
    if (chain->empty()) continue;
    // The last descendant is where the chain ends, and that port must listen even if no entry says
    // so. For 80 -> 443 -> 8443 only 8443 is added; 80 and 443 just redirect.
    const int32_t end = chain->back();
    listening[end] = registered.at(end);
  }

  // The origin ports are checked before anything is appended to the output.
  for (const AddrInfo& a : m.origin.Addrs)
    if (!InRange(a.Port)) return PortOutOfRange(id, a.Port);

  auto* item = out.parent.add_data();
  // RenderParent writes this name as dest_domain, and the map entries below carry the same name as
  // their target.
  item->set_name(m.PhantomDomain());
  item->set_method(ToModel(m.Method));
  item->mutable_origin()->set_protocol(ToOriginModel(m.origin.Proto));
  for (const AddrInfo& a : m.origin.Addrs) {
    auto* addr = item->mutable_origin()->add_address();
    addr->set_addr(a.Addr);
    addr->set_port(a.Port);
  }
  item->set_id(m.ApplyDomain());

  // One certificate entry serves the record, however many TLS ports it listens on; a record
  // without TLS gets none.
  if (std::any_of(listening.begin(), listening.end(), [](const auto& kv) { return IsTls(kv.second); })) {
    auto* cert = out.certs.add_data();
    cert->set_cert(m.Cert.CertFile);
    cert->set_pri(m.Cert.PriFile);
    cert->set_id(m.Domain);
  }

  const std::string parent = m.PhantomDomain();
  const std::string origin = Lower(String(m.origin.Proto));
  const bool wildcard = m.IsWildcard();
  for (const auto& [port, proto] : listening) {
    if (auto err = PlainHttpPortClaimed(id, port, proto); err) return err;
    // The set also holds the pairs of earlier records, so this catches the same domain and port in
    // two of them.
    if (!used.emplace(m.ApplyDomain(), port).second)
      return Fail(global::ConfigSiteIllegal(), "监听的域名和端口存在冲突", {{"id", id}, {"port", std::to_string(port)}});
    auto* r = out.remap.add_maps();
    r->set_protocol(Lower(String(proto)));
    r->set_parent(parent);
    r->set_domain(m.ApplyDomain());
    r->set_port(port);
    r->set_originprotocol(origin);
    r->set_iswildcard(wildcard);
  }
  for (const ReLocation& e : relocs) {
    if (e.SrcPort == 0 || e.DstPort == 0) continue;
    // Map ports went into the same set just above. A port that both serves and redirects for one
    // domain is therefore refused here.
    if (!used.emplace(m.ApplyDomain(), e.SrcPort).second)
      return Fail(global::ConfigSiteIllegal(), "监听的域名和端口存在冲突", {{"id", id}, {"domain", m.ApplyDomain()}});
    auto* r = out.remap.add_redirects();
    r->set_fromport(e.SrcPort);
    r->set_toport(e.DstPort);
    r->set_fromprotocol(Lower(String(e.SrcProto)));
    r->set_toprotocol(Lower(String(e.DstProto)));
    r->set_domain(m.ApplyDomain());
    r->set_iswildcard(wildcard);
    r->set_kind(ToModel(e.JumpKind));
    r->set_id(m.Domain);
  }
  return {};
}

}  // namespace

std::string String(HttpProtocol p) {
  switch (p) {
    case HttpProtocol::kHTTP: return "HTTP";
    case HttpProtocol::kHTTPS: return "HTTPS";
    case HttpProtocol::kHTTP2: return "HTTP2";
    default: return fmt::format("HttpProtocol({})", static_cast<int>(p));
  }
}

std::string String(ProxyMethod m) {
  switch (m) {
    case ProxyMethod::kMainSlave: return "MainSlave";
    case ProxyMethod::kRoundRobbin: return "RoundRobbin";
    default: return fmt::format("ProxyMethod({})", static_cast<int>(m));
  }
}

std::string String(RedirectKind k) {
  switch (k) {
    case RedirectKind::kForever: return "Forever";
    case RedirectKind::kTemporary: return "Temporary";
    default: return fmt::format("RedirectKind({})", static_cast<int>(k));
  }
}

// HTTPS and HTTP2 can share a port, since both run over TLS; plain HTTP goes only with itself.
bool Compatible(HttpProtocol a, HttpProtocol b) { return a == b || (IsTls(a) && IsTls(b)); }

std::string ReLocation::LogJson() const {
  // Doubled braces are fmt's way to write a literal one. The protocol names need no JSON escaping,
  // as String yields only plain words and numbers.
  return fmt::format(R"({{"SrcProto":"{}","SrcPort":{},"DstProto":"{}","DstPort":{}}})", String(SrcProto),
                     static_cast<uint16_t>(SrcPort), String(DstProto), static_cast<uint16_t>(DstPort));
}

// Only a leading "*." makes a wildcard, and the flag is never set back to false. Repeated calls
// change nothing while Domain stays the same.
void SingleMap::Apply() {
  if (HasPrefix(Domain, "*.")) wildcardDomain_ = true;
  applyDomain_ = Domain;
}

bool SingleMap::IsWildcard() {
  Apply();
  return wildcardDomain_;
}

std::string SingleMap::PhantomDomain() {
  Apply();
  // A configured origin host takes precedence over the name derived from the domain.
  if (!OriginHost.empty()) return OriginHost;
  return LocalParentName(Domain, wildcardDomain_);
}

std::string LocalParentName(std::string_view domain, bool wildcard) {
  std::string rest = ShortHost(domain);
  // The prefix keeps a wildcard apart from the exact host of the same name: "*.a.com" gives
  // "parent.wildcard.cdn.a.com", while "a.com" stays "a.com".
  if (wildcard) return fmt::format("parent.wildcard.cdn.{}", rest);
  return rest;
}

xerrors::Result<RenderData> MakeRenderData(std::vector<SingleMap>& maps) {
  // This has to come before the sort, because the comparison works on const records and reads the
  // values that Apply stores.
  for (auto& m : maps) m.Apply();
  // Exact hosts go before wildcards, so their rules stand first in the output, and each group is
  // ordered by domain. The caller's vector itself is reordered.
  std::stable_sort(maps.begin(), maps.end(), [](const SingleMap& a, const SingleMap& b) {
    const bool wa = a.Wildcard(), wb = b.Wildcard();
    if (wa != wb) return !wa;
    return a.ApplyDomain() < b.ApplyDomain();
  });
  RenderData out;
  std::set<std::pair<std::string, int32_t>> used;
  for (auto& m : maps) {
    if (auto err = RenderRecord(m, used, out); err) return err;
  }
  return out;
}

std::string Scheme(std::string_view protocol) {
  const std::string p = Lower(std::string(protocol));
  if (p == "http") return "http";
  // URLs have no scheme of their own for HTTP/2, so it is written as https. An unknown name gives
  // an empty scheme.
  if (p == "https" || p == "http2") return "https";
  return "";
}

std::string RenderRemap(const model::RemapData& data) {
  std::string out;
  for (const auto& r : data.redirects()) {
    const std::string host = ShortHost(r.domain());
    // Any kind other than Temp, the unset one included, is written as a permanent redirect.
    const char* keyword = r.kind() == model::RemapData::Redirect::Temp ? "redirect_temporary" : "redirect";
    if (!r.iswildcard()) {
      out += fmt::format("{} {}://{}:{}/ {}://{}:{}/", keyword, Scheme(r.fromprotocol()), host, r.fromport(),
                         Scheme(r.toprotocol()), host, r.toport());
    } else {
      out += fmt::format("regex_{} {}://(.*)\\.{}:{}/ {}://$1.{}:{}/", keyword, Scheme(r.fromprotocol()),
                         EscapeDots(host), r.fromport(), Scheme(r.toprotocol()), host, r.toport());
    }
    out += '\n';
  }
  out += '\n';
  for (const auto& m : data.maps()) {
    const std::string host = ShortHost(m.domain());
    if (!m.iswildcard()) {
      out += fmt::format("map {}://{}:{}/ ", Scheme(m.protocol()), host, m.port());
    } else {
      out += fmt::format("regex_map {}://(.*)\\.{}:{}/ ", Scheme(m.protocol()), EscapeDots(host), m.port());
    }
    // The target has no port: the real addresses and ports are in the parent line whose
    // dest_domain equals this name.
    out += fmt::format("{}://{}\n", Scheme(m.originprotocol()), m.parent());
  }
  out += '\n';
  return out;
}

std::string RenderParent(const model::ParentData& data) {
  std::string out;
  for (const auto& item : data.data()) {
    std::vector<model::ParentData::Item::Origin::Address> addrs(item.origin().address().begin(),
                                                                 item.origin().address().end());
    std::stable_sort(addrs.begin(), addrs.end(), [](const auto& a, const auto& b) { return a.addr() < b.addr(); });
    out += fmt::format("dest_domain={} ", item.name());
    out += "parent=\"";
    bool first = true;
    for (const auto& a : addrs) {
      if (item.method() == model::ParentData::Item::MainSlave) {
        out += fmt::format("{}{}:{}", first ? "" : ",", a.addr(), a.port());
      } else if (item.method() == model::ParentData::Item::RoundRobbin) {
        out += fmt::format("{}{}:{}|{}", first ? "" : ",", a.addr(), a.port(), 1);
      } else {
        continue;
      }
      // Cleared only after an address was written, so the list never starts with a comma.
      first = false;
    }
    out += "\" parent_is_proxy=false round_robin=";
    if (item.method() == model::ParentData::Item::MainSlave) out += "latched";
    // Traffic Server 9.2 refuses "weighted" and discards the whole line.
    if (item.method() == model::ParentData::Item::RoundRobbin) out += "strict";
    out += '\n';
  }
  return out;
}

std::string RenderSSLMulticard(const model::SllMulticertData& data) {
  std::string out;
  // The lines keep the order of the entries, and both names are written exactly as stored.
  for (const auto& item : data.data())
    out += fmt::format("ssl_cert_name={} ssl_key_name={}\n", item.cert(), item.pri());
  return out;
}

}  // namespace atscfggen::remap
