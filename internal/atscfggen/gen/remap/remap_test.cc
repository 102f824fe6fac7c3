// MakeRenderData on hand-made records (the site conversion's cases are in
// internal/atscfggen/site_remap_test.cc) and the three renderers.
#include "internal/atscfggen/gen/remap/remap.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <google/protobuf/text_format.h>

#include "internal/global/errors.h"

namespace atscfggen::remap {
namespace {

using P = HttpProtocol;

// DstPort 0 marks the entry as a plain listening port. The braces fill ReLocation by member order,
// with the redirect kind first, so reordering that struct would silently swap ports or break this
// helper.
ReLocation Listen(P proto, int32_t port) { return {RedirectKind::kUnset, proto, port, P::kUnset, 0}; }
// Every redirect built here is temporary, which is why a successful case expects kind Temp in the
// remap record.
ReLocation Jump(P from, int32_t src, P to, int32_t dst) { return {RedirectKind::kTemporary, from, src, to, dst}; }

// Builds a host that passes validation by itself, so a failure comes from the redirect list or
// from what a test changes afterwards. OriginHost stays empty, so the parent name is derived from
// the domain, and the id "s1" is what the failures carry as "id".
SingleMap Host(const std::string& domain, std::vector<ReLocation> relocs) {
  SingleMap m;
  m.ID = "s1";
  m.Domain = domain;
  m.origin.Proto = P::kHTTP;
  m.origin.Addrs = {{"192.0.2.1", 80}};
  m.ReLocs = std::make_shared<const std::vector<ReLocation>>(std::move(relocs));
  m.Method = ProxyMethod::kRoundRobbin;
  // The certificate names are set even for HTTP-only hosts, so a test can tell that certificate
  // records depend on the ports and not on these names.
  m.Cert = {"a.example.cert", "a.example.pri"};
  return m;
}

// MakeRenderData sorts its argument in place and takes a non-const reference, so the list needs a
// named variable.
xerrors::Result<RenderData> Make(std::vector<ReLocation> relocs) {
  std::vector<SingleMap> maps{Host("www.a.example", std::move(relocs))};
  return MakeRenderData(maps);
}

// Compares the reason, the description and then the whole remaining metadata, so an extra key
// fails a test just as a missing one does.
void ExpectFailure(const xerrors::Result<RenderData>& r, const xerrors::Error& reason, const std::string& describe,
                   const xerrors::Metadata& meta) {
  // A fatal assertion leaves only this helper, not the calling test. It keeps error() from being
  // read on a successful result.
  ASSERT_FALSE(r.ok());
  const auto& err = r.error();
  EXPECT_TRUE(err.Is(reason)) << err.ToString();
  EXPECT_EQ(err.Meta("describe"), describe) << err.ToString();
  xerrors::Metadata got = err.metadata() ? err.metadata()->Snapshot() : xerrors::Metadata{};
  // The description was compared above; removing it lets callers list just the other keys.
  got.erase("describe");
  EXPECT_EQ(got, meta) << err.ToString();
}

TEST(EnumNamesTest, NamesAndFallbacks) {
  EXPECT_EQ(String(P::kHTTP), "HTTP");
  EXPECT_EQ(String(P::kHTTPS), "HTTPS");
  EXPECT_EQ(String(P::kHTTP2), "HTTP2");
  // The enum has a fixed uint8_t base, so 9 is a valid value without a name and must print as a
  // number.
  EXPECT_EQ(String(static_cast<P>(9)), "HttpProtocol(9)");
  EXPECT_EQ(String(ProxyMethod::kMainSlave), "MainSlave");
  EXPECT_EQ(String(ProxyMethod::kRoundRobbin), "RoundRobbin");
  // kUnset has no name of its own and takes the numeric fallback.
  EXPECT_EQ(String(static_cast<ProxyMethod>(0)), "ProxyMethod(0)");
  EXPECT_EQ(String(RedirectKind::kForever), "Forever");
  EXPECT_EQ(String(RedirectKind::kTemporary), "Temporary");
  EXPECT_EQ(String(static_cast<RedirectKind>(7)), "RedirectKind(7)");
  EXPECT_EQ(Jump(P::kHTTP, 80, P::kHTTPS, 443).LogJson(),
            R"({"SrcProto":"HTTP","SrcPort":80,"DstProto":"HTTPS","DstPort":443})");
}

TEST(LocalParentNameTest, Examples) {
  EXPECT_EQ(LocalParentName("www.example.com", false), "www.example.com");
  EXPECT_EQ(LocalParentName("@.example.com", false), "example.com");
  EXPECT_EQ(LocalParentName("*.example.com", true), "parent.wildcard.cdn.example.com");
  // One byte is too short for either prefix, so the text stays as it is.
  EXPECT_EQ(LocalParentName("x", false), "x");
  // The wildcard flag alone adds the parent prefix; the text need not start with "*.".
  EXPECT_EQ(LocalParentName("x", true), "parent.wildcard.cdn.x");
}

TEST(MakeRenderDataTest, EmptyListGivesThreeEmptyRecords) {
  std::vector<SingleMap> none;
  auto r = MakeRenderData(none);
  ASSERT_TRUE(r.ok());
  // The sizes are unsigned, so a zero sum means that each record is empty.
  EXPECT_EQ(r->remap.ByteSizeLong() + r->parent.ByteSizeLong() + r->certs.ByteSizeLong(), 0u);
}

// The failures of the validation (the graph query failure cannot be reached
// from outside: every source port is a vertex), port 80 and the port range.
TEST(MakeRenderDataTest, Failures) {
  // Port 0 is also outside 1..65535, but a missing source port has its own reason and carries no
  // port in the metadata.
  ExpectFailure(Make({Listen(P::kHTTP, 0)}), global::ConfigMissListenPort(), "缺少源端口", {{"id", "s1"}});
  // The first protocol reported is the one registered earlier, the second is the newcomer;
  // swapping the two entries would swap the values.
  ExpectFailure(Make({Listen(P::kHTTP, 8080), Listen(P::kHTTPS, 8080)}), global::ConfigSiteIllegal(),
                "源端口协议冲突", {{"id", "s1"}, {"源协协议", "HTTP"}, {"冲突协议", "HTTPS"}, {"端口", "8080"}});
  // With equal protocols there is no protocol conflict, so the repeat itself is reported.
  ExpectFailure(Make({Listen(P::kHTTP, 80), Listen(P::kHTTP, 80)}), global::ConfigSiteIllegal(), "源端口重复监听",
                {{"id", "s1"}, {"端口", "80"}});
  // 8443 first met as a destination, then listed twice as a source with a
  // destination: the second destination fails.
  ExpectFailure(Make({Jump(P::kHTTP, 80, P::kHTTPS, 8443), Jump(P::kHTTPS, 8443, P::kHTTPS, 443),
                      Jump(P::kHTTPS, 8443, P::kHTTPS, 9443)}),
                global::ConfigSiteIllegal(), "出现一个原端口对应多个目的端口", {{"id", "s1"}});
  // A port registered as a source and listed again fails earlier.
  ExpectFailure(Make({Jump(P::kHTTP, 8080, P::kHTTPS, 443), Jump(P::kHTTP, 8080, P::kHTTPS, 9443)}),
                global::ConfigSiteIllegal(), "源端口重复监听", {{"id", "s1"}, {"端口", "8080"}});
  // Port 8080 is registered as HTTP by the listener, then named as an HTTPS destination.
  // Destinations are held to the registered protocol too.
  ExpectFailure(Make({Listen(P::kHTTP, 8080), Jump(P::kHTTP, 81, P::kHTTPS, 8080)}), global::ConfigSiteIllegal(),
                "出现端口协议冲突", {{"id", "s1"}, {"源协协议", "HTTP"}, {"冲突协议", "HTTPS"}, {"端口", "8080"}});
  ExpectFailure(Make({Jump(P::kHTTP, 8080, P::kHTTP, 8080)}), global::ConfigSiteIllegal(), "出现循环重定向",
                {{"id", "s1"}, {"端口", "8080"}});
  // The port redirects to itself here as well, but the differing protocols are reported before the
  // loop.
  ExpectFailure(Make({Jump(P::kHTTP, 8080, P::kHTTPS, 8080)}), global::ConfigSiteIllegal(), "出现端口协议冲突",
                {{"id", "s1"}, {"源协协议", "HTTP"}, {"冲突协议", "HTTPS"}, {"端口", "8080"}});
  // Both ports keep one protocol throughout, so only the loop 80 -> 8443 -> 80 is left to fail. It
  // is reported at port 80, the source registered first.
  ExpectFailure(Make({Jump(P::kHTTP, 80, P::kHTTPS, 8443), Jump(P::kHTTPS, 8443, P::kHTTP, 80)}),
                global::ConfigSiteIllegal(), "出现循环重定向", {{"id", "s1"}, {"端口", "80"}});
  {
    std::vector<SingleMap> maps{Host("www.a.example", {Listen(P::kHTTP, 80)}),
                                Host("www.a.example", {Listen(P::kHTTP, 80)})};
    auto r = MakeRenderData(maps);
    // Each record is valid alone; the clash shows only across the records of one site. This
    // failure names the port under "port", not "端口".
    ExpectFailure(r, global::ConfigSiteIllegal(), "监听的域名和端口存在冲突", {{"id", "s1"}, {"port", "80"}});
  }
  {
    // The same host redirects from a port another record of it listens on.
    std::vector<SingleMap> maps{Host("www.a.example", {Listen(P::kHTTP, 8080)}),
                                Host("www.a.example", {Jump(P::kHTTP, 8080, P::kHTTPS, 443)})};
    auto r = MakeRenderData(maps);
    ExpectFailure(r, global::ConfigSiteIllegal(), "监听的域名和端口存在冲突",
                  {{"id", "s1"}, {"domain", "www.a.example"}});
  }
}

TEST(MakeRenderDataTest, Port80ServesPlainHttpOnly) {
  ExpectFailure(Make({Listen(P::kHTTPS, 80)}), global::ConfigPortProtocolConflict(), "80端口只能用于HTTP",
                {{"id", "s1"}, {"port", "80"}, {"protocol", "HTTPS"}});
  ExpectFailure(Make({Listen(P::kHTTP2, 80)}), global::ConfigPortProtocolConflict(), "80端口只能用于HTTP",
                {{"id", "s1"}, {"port", "80"}, {"protocol", "HTTP2"}});
  // As a redirect destination (ForceHTTPS with jump port 80).
  ExpectFailure(Make({Listen(P::kHTTP, 80), Jump(P::kHTTPS, 443, P::kHTTPS, 80)}),
                global::ConfigPortProtocolConflict(), "80端口只能用于HTTP",
                {{"id", "s1"}, {"port", "80"}, {"protocol", "HTTPS"}});
}

TEST(MakeRenderDataTest, PortsOutsideTheRangeAreRefusedNotCut) {
  // Cut to 16 bits, 65616 would become 80 (65616 - 65536) and pass as a plain HTTP port.
  ExpectFailure(Make({Listen(P::kHTTP, 65616)}), global::ConfigSiteIllegal(), "端口超出范围",
                {{"id", "s1"}, {"端口", "65616"}});
  // Cut to 16 bits, -1 would become 65535, the highest valid port.
  ExpectFailure(Make({Listen(P::kHTTP, -1)}), global::ConfigSiteIllegal(), "端口超出范围",
                {{"id", "s1"}, {"端口", "-1"}});
  // Destinations are checked too: 70000 would be cut to 4464.
  ExpectFailure(Make({Jump(P::kHTTP, 81, P::kHTTPS, 70000)}), global::ConfigSiteIllegal(), "端口超出范围",
                {{"id", "s1"}, {"端口", "70000"}});
  std::vector<SingleMap> maps{Host("www.a.example", {Listen(P::kHTTP, 80)})};
  // The listening port is valid, so the failure can only come from the origin's port.
  maps[0].origin.Addrs = {{"192.0.2.1", 65536}};
  ExpectFailure(MakeRenderData(maps), global::ConfigSiteIllegal(), "端口超出范围",
                {{"id", "s1"}, {"端口", "65536"}});
}

TEST(MakeRenderDataTest, ChainEndsListenWithTheirFirstProtocol) {
  // 8443 first met as a destination may then be listed as a plain HTTPS port.
  auto r = Make({Jump(P::kHTTP, 80, P::kHTTPS, 8443), Listen(P::kHTTP2, 8443)});
  ASSERT_TRUE(r.ok()) << r.error().ToString();
  // Port 80 only redirects, so it gives no map entry; the end of the chain, 8443, gives the single
  // one.
  ASSERT_EQ(r->remap.maps_size(), 1);
  // Step 2.3 replaces the plain port's protocol by the registered one.
  EXPECT_EQ(r->remap.maps(0).protocol(), "https");
  EXPECT_EQ(r->remap.maps(0).port(), 8443);
  ASSERT_EQ(r->remap.redirects_size(), 1);
  EXPECT_EQ(r->remap.redirects(0).kind(), model::RemapData::Redirect::Temp);
  // The HTTPS port needs a certificate, while the redirecting HTTP port adds none.
  EXPECT_EQ(r->certs.data_size(), 1);
  // Listed with HTTP after being registered as an HTTPS destination: conflict.
  ExpectFailure(Make({Jump(P::kHTTP, 81, P::kHTTPS, 8443), Listen(P::kHTTP, 8443)}), global::ConfigSiteIllegal(),
                "源端口协议冲突", {{"id", "s1"}, {"源协协议", "HTTPS"}, {"冲突协议", "HTTP"}, {"端口", "8443"}});
}

TEST(MakeRenderDataTest, WildcardSortsLastAndCarriesItsParent) {
  // "*" sorts before "@" and "w" in byte order, so the wildcard ends up last only because the
  // wildcard flag is compared before the domain.
  std::vector<SingleMap> maps{Host("*.a.example", {Listen(P::kHTTP, 80)}), Host("www.a.example", {Listen(P::kHTTP, 80)}),
                              Host("@.a.example", {Listen(P::kHTTP, 80)})};
  auto r = MakeRenderData(maps);
  ASSERT_TRUE(r.ok()) << r.error().ToString();
  ASSERT_EQ(r->remap.maps_size(), 3);
  EXPECT_EQ(r->remap.maps(0).domain(), "@.a.example");
  // The domain keeps its "@." while the parent name drops it.
  EXPECT_EQ(r->remap.maps(0).parent(), "a.example");
  EXPECT_EQ(r->remap.maps(1).domain(), "www.a.example");
  EXPECT_EQ(r->remap.maps(2).domain(), "*.a.example");
  EXPECT_TRUE(r->remap.maps(2).iswildcard());
  EXPECT_EQ(r->remap.maps(2).parent(), "parent.wildcard.cdn.a.example");
  EXPECT_EQ(r->parent.data(2).name(), "parent.wildcard.cdn.a.example");
  // The parent record is named after the derived parent, and its id keeps the host as the site
  // writes it.
  EXPECT_EQ(r->parent.data(2).id(), "*.a.example");
  // All three hosts listen on plain HTTP, so no certificate is recorded although each host names
  // one.
  EXPECT_EQ(r->certs.data_size(), 0);
}

// ---- renderers ---------------------------------------------------------------------

template <typename M>
M Parse(const std::string& text) {
  // A failed parse is a non-fatal failure because ASSERT macros cannot be used in a function that
  // returns a value.
  M m;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &m)) << text;
  return m;
}

TEST(RenderParentTest, MainSlaveRoundRobinEmptyAndByteOrder) {
  auto data = Parse<model::ParentData>(R"pb(
    data { name: "a" method: MainSlave origin { address { addr: "192.0.2.20" port: 80 } address { addr: "192.0.2.100" port: 81 } } }
    data { name: "b" method: RoundRobbin origin { address { addr: "192.0.2.20" port: 80 } address { addr: "192.0.2.100" port: 81 } } }
    data { name: "c" method: RoundRobbin }
    data { name: "d" origin { address { addr: "192.0.2.1" port: 80 } } }
  )pb");
  EXPECT_EQ(RenderParent(data),
            "dest_domain=a parent=\"192.0.2.100:81,192.0.2.20:80\" parent_is_proxy=false round_robin=latched\n"
            "dest_domain=b parent=\"192.0.2.100:81|1,192.0.2.20:80|1\" parent_is_proxy=false round_robin=strict\n"
            "dest_domain=c parent=\"\" parent_is_proxy=false round_robin=strict\n"
            "dest_domain=d parent=\"\" parent_is_proxy=false round_robin=\n");
}

TEST(RenderRemapTest, SiteWithoutRedirectsStartsWithAnEmptyLine) {
  auto data = Parse<model::RemapData>(R"pb(
    maps { protocol: "http" parent: "a.example" domain: "@.a.example" port: 80 originProtocol: "https" }
    maps { protocol: "http2" parent: "o.example" domain: "www.a.example" port: 443 originProtocol: "http" }
  )pb");
  // The leading line break remains when there are no redirects. The source host loses "@." and
  // shows its port even when it is the scheme's default, the target is the parent without a port,
  // and "http2" is written as https.
  EXPECT_EQ(RenderRemap(data),
            "\nmap http://a.example:80/ https://a.example\n"
            "map https://www.a.example:443/ http://o.example\n\n");
  auto forever = Parse<model::RemapData>(R"pb(
    redirects { fromPort: 8080 toPort: 443 fromProtocol: "http" toProtocol: "https" domain: "w.a.example" kind: Forever }
  )pb");
  // The line breaks around the empty map part are kept, so the redirect line ends with three of
  // them.
  EXPECT_EQ(RenderRemap(forever), "redirect http://w.a.example:8080/ https://w.a.example:443/\n\n\n");
}

TEST(RenderSSLMulticardTest, OneLinePerItem) {
  auto data = Parse<model::SllMulticertData>(R"pb(data { cert: "a.cert" pri: "a.pri" } data { cert: "b.cert" pri: "b.pri" })pb");
  // The last line ends with a line break as well.
  EXPECT_EQ(RenderSSLMulticard(data),
            "ssl_cert_name=a.cert ssl_key_name=a.pri\nssl_cert_name=b.cert ssl_key_name=b.pri\n");
  EXPECT_EQ(Scheme("HTTP2"), "https");
  // An unknown protocol gives an empty scheme, not an error, so a caller has to check for it.
  EXPECT_EQ(Scheme("ftp"), "");
}

}  // namespace
}  // namespace atscfggen::remap
