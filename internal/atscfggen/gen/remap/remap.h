#pragma once
// remap: the per-host remap model of one site, its render data and
// validation, and the renderers of remap.config, parent.config and
// ssl_multicert.config fragments.
//
// `MakeRenderData` turns the `SingleMap`s of one site into the three stored
// model records and refuses the whole site on the first conflict; the
// renderers are pure functions of a stored record.
//
// Fixed orders: a record's map entries
// come in ascending port order; source ports are followed in the order they
// were first registered; of two parent addresses with equal text the one
// listed first stays first.
//
// Deliberate choices:
//   - RoundRobbin parent lines end with "round_robin=strict" (Traffic Server
//     9.2 discards a line with "round_robin=weighted"); MainSlave keeps
//     "latched".
//   - Port 80 is plain HTTP only: a source, destination or listening port 80
//     with HTTPS or HTTP2 fails with ConfigPortProtocolConflict (describe
//     "80端口只能用于HTTP"), before the other conflict checks.
//   - Ports are carried at their full width and every port outside 1..65535
//     fails with ConfigSiteIllegal (describe "端口超出范围"); a source port 0
//     keeps ConfigMissListenPort "缺少源端口".
//
// Thread safety: plain values and pure functions; a SingleMap belongs to one
// caller.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/atscfggen/model/types.pb.h"
#include "pkg/xerrors/error.h"

namespace atscfggen::remap {

namespace model = corvane::atscfggen::model::v1;

enum class HttpProtocol : uint8_t { kUnset = 0, kHTTP = 1, kHTTPS = 2, kHTTP2 = 3 };
enum class ProxyMethod : uint8_t { kUnset = 0, kMainSlave = 1, kRoundRobbin = 2 };
enum class RedirectKind : uint8_t { kUnset = 0, kForever = 1, kTemporary = 2 };

// "HTTP", "HTTPS", "HTTP2"; "HttpProtocol(%d)" for any other value.
std::string String(HttpProtocol p);
// "MainSlave", "RoundRobbin"; "ProxyMethod(%d)".
std::string String(ProxyMethod m);
// "Forever", "Temporary"; "RedirectKind(%d)".
std::string String(RedirectKind k);

// Two protocols are compatible when equal, or when each is HTTPS or HTTP2.
bool Compatible(HttpProtocol a, HttpProtocol b);

// The lowest and highest port a site may name.
inline constexpr int32_t kMinPort = 1;
inline constexpr int32_t kMaxPort = 65535;
// The port the agent's local calls to the plug-in use; plain HTTP only.
inline constexpr int32_t kPlainHttpPort = 80;

struct CertificateInfo {
  std::string CertFile;  // site domain + ".cert"
  std::string PriFile;   // site domain + ".pri"
};

struct AddrInfo {
  std::string Addr;  // the origin address as the site states it
  int32_t Port = 0;  // full width as ordered; MakeRenderData checks the range
};

struct Origin {
  HttpProtocol Proto = HttpProtocol::kUnset;
  std::vector<AddrInfo> Addrs;
};

// A listening port of the host (DstPort 0) or a redirect SrcPort -> DstPort.
struct ReLocation {
  RedirectKind JumpKind = RedirectKind::kUnset;
  HttpProtocol SrcProto = HttpProtocol::kUnset;
  int32_t SrcPort = 0;
  HttpProtocol DstProto = HttpProtocol::kUnset;
  int32_t DstPort = 0;

  // The structured-log form: {"SrcProto","SrcPort","DstProto","DstPort"}.
  std::string LogJson() const;
};

// One host of a site.
struct SingleMap {
  std::string ID;          // the site's id
  std::string Domain;      // name + "." + site domain
  std::string OriginHost;  // origin host name the site names, else empty
  Origin origin;
  // Shared by every SingleMap of one site; read only.
  std::shared_ptr<const std::vector<ReLocation>> ReLocs;
  ProxyMethod Method = ProxyMethod::kUnset;
  CertificateInfo Cert;

  // Runs apply; true for a host "*.<...>".
  bool IsWildcard();
  // Runs apply; OriginHost when set, else LocalParentName(Domain, wildcard).
  std::string PhantomDomain();
  // The domain in effect (set by apply).
  const std::string& ApplyDomain() const { return applyDomain_; }
  // The wildcard flag as apply last left it.
  bool Wildcard() const { return wildcardDomain_; }

  void Apply();

 private:
  std::string applyDomain_;
  bool wildcardDomain_ = false;
};

// Strips one leading "@." and then one leading "*." (each only when the text
// has at least 2 bytes); a wildcard gives "parent.wildcard.cdn." + the rest.
std::string LocalParentName(std::string_view domain, bool wildcard);

struct RenderData {
  model::RemapData remap;
  model::ParentData parent;
  model::SllMulticertData certs;
};

// Sorts `maps` in place (non-wildcard first, then by applied
// domain), validates ports and redirects and builds the three records. On
// failure nothing of the partial work is returned.
xerrors::Result<RenderData> MakeRenderData(std::vector<SingleMap>& maps);

// "http" for "http", "https" for "https" and "http2" (case-insensitive),
// empty otherwise.
std::string Scheme(std::string_view protocol);

// The renderers: one site's fragment of each file.
std::string RenderRemap(const model::RemapData& data);
std::string RenderParent(const model::ParentData& data);
std::string RenderSSLMulticard(const model::SllMulticertData& data);

}  // namespace atscfggen::remap
