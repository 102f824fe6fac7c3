// The site conversion and its validation as a table of edge cases, run
// inside transactions of a real store
// with the three records stored as the triggers store them; and the
// per-transaction cache.
#include "internal/atscfggen/site_remap.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/atscfggen/testing_store.h"
#include "internal/global/errors.h"

namespace atscfggen {
namespace {

using testing::Host;
using testing::MakeSite;
using testing::SiteOrder;

// The table pairs site orders with the exact text fragments, or the refusal, that each must give,
// and one test runs every case through the conversion and, on success, through the store's appends
// in a transaction. The other tests call the conversion directly for wildcard names, the missing
// origin protocol and the cache. The cache tests count conversions by a log message: a host with
// origin protocol 0 warns once each time its site is converted. A finished conversion travels in
// the returned context, so which context a call is given decides whether it converts again.
struct Case {
  std::string name;
  SiteOrder order;
  // Handed to the conversion as its reserved ports; empty in every case but the one that expects a
  // refusal for 18800.
  std::vector<uint16_t> reserved;
  // On success: the remap fragment, the parent fragment, the number of
  // certificate entries.
  std::string remap;
  // Left empty, it is compared only when the order has no hosts; otherwise the parent text of that
  // case goes unchecked.
  std::string parent;
  // Compared on every success, so a case that leaves it out asserts that there is no certificate
  // entry.
  int certs = 0;
  // On failure: the reason, describe and the metadata entries to check.
  const xerrors::Error* reason = nullptr;
  // Must equal the error's "describe" metadata exactly.
  std::string describe;
  // A subset: entries of the error that are not listed here do not fail the case.
  xerrors::Metadata meta;
};

const Host kWww{"www", "192.0.2.10"};

// SiteOrder defaults to mode 2 (ForceHTTPS), id s1 and domain example.com, so a case that names no
// mode tests ForceHTTPS.
std::vector<Case> Cases() {
  std::vector<Case> c;
  // A negative mode makes MakeSite leave out the protocol configuration altogether; the refusal
  // still has to report a mode, here _Protocol.
  c.push_back({.name = "no protocol configuration",
               .order = {.mode = -1, .hosts = {kWww}},
               .reason = &global::ConfigSiteIllegal(),
               .describe = "无效协议模式配置",
               .meta = {{"id", "s1"}, {"domain", "example.com"}, {"mode", "_Protocol"}}});
  // A number the enum has no name for is reported as its digits.
  c.push_back({.name = "mode without a name",
               .order = {.mode = 7, .hosts = {kWww}},
               .reason = &global::ConfigSiteIllegal(),
               .describe = "无效协议模式配置",
               .meta = {{"mode", "7"}}});
  // Mode 0 is refused once there is a host to convert, as the cache test below shows, but without
  // hosts it passes. The two newlines are what remains of the text when both the redirect block
  // and the map block are empty: each block is followed by one newline.
  c.push_back({.name = "no subdomain records, invalid mode", .order = {.mode = 0}, .remap = "\n\n", .parent = ""});
  c.push_back({.name = "other record types ignored, lower-case a counts",
               .order = {.mode = 1,
                        .hosts = {{"www", "192.0.2.10", 1, 0, "", "a"}, {"cdn", "x.example", 1, 0, "", "CNAME"},
                                  {"v6", "2001:db8::1", 1, 0, "", "AAAA"}}},
               .remap = "\nmap http://www.example.com:80/ http://www.example.com\n\n",
               .parent = "dest_domain=www.example.com parent=\"192.0.2.10:80|1\" parent_is_proxy=false "
                         "round_robin=strict\n"});
  // The two www addresses are joined in one parent line in record order, while WWW gets lines of
  // its own. Hosts come out in byte order, so WWW precedes www although it was listed last.
  c.push_back({.name = "two A records of one name give one host; names are case-sensitive",
               .order = {.mode = 1,
                        .hosts = {{"www", "192.0.2.10"}, {"www", "192.0.2.11"}, {"WWW", "192.0.2.12"}}},
               .remap = "\nmap http://WWW.example.com:80/ http://WWW.example.com\n"
                        "map http://www.example.com:80/ http://www.example.com\n\n",
               .parent = "dest_domain=WWW.example.com parent=\"192.0.2.12:80|1\" parent_is_proxy=false "
                         "round_robin=strict\n"
                         "dest_domain=www.example.com parent=\"192.0.2.10:80|1,192.0.2.11:80|1\" "
                         "parent_is_proxy=false round_robin=strict\n"});
  // The second www record has port 0 and takes 8080 from the first. The api record comes after
  // both and still gets 443, the start value for an HTTPS origin. The origin protocol also sets
  // the scheme of the map target, but not the listening side, which stays http on port 80.
  c.push_back({.name = "a port carries over to later records; https starts at 443",
               .order = {.mode = 1,
                        .hosts = {{"www", "192.0.2.10", 1, 8080}, {"www", "192.0.2.11", 1, 0},
                                  {"api", "192.0.2.20", 2, 0}}},
               .remap = "\nmap http://api.example.com:80/ https://api.example.com\n"
                        "map http://www.example.com:80/ http://www.example.com\n\n",
               .parent = "dest_domain=api.example.com parent=\"192.0.2.20:443|1\" parent_is_proxy=false "
                         "round_robin=strict\n"
                         "dest_domain=www.example.com parent=\"192.0.2.10:8080|1,192.0.2.11:8080|1\" "
                         "parent_is_proxy=false round_robin=strict\n"});
  // Port 80 only redirects and 443 is the one mapped port. The target is http because kWww has an
  // HTTP origin. Three cases share this text to show that they render the same.
  const std::string forceHttps =
      "redirect_temporary http://www.example.com:80/ https://www.example.com:443/\n\n"
      "map https://www.example.com:443/ http://www.example.com\n\n";
  c.push_back({.name = "ForceHTTPS without jump port", .order = {.hosts = {kWww}}, .remap = forceHttps, .certs = 1});
  // 443 is not redirected to itself when it is named as the jump port.
  c.push_back({.name = "ForceHTTPS with jump port 443 is the same",
               .order = {.jump = 443, .hosts = {kWww}},
               .remap = forceHttps,
               .certs = 1});
  // HTTP/2 does not show in the remap text: the mapped scheme stays https.
  c.push_back({.name = "ForceHTTPS with HTTP/2 still maps 443 as https",
               .order = {.http2 = true, .hosts = {kWww}},
               .remap = forceHttps,
               .certs = 1});
  // 8443 is both the jump port and a listed HTTPS port, and this does not count as listening
  // twice. With another jump port 443 loses its map and becomes a redirect.
  c.push_back({.name = "jump port 8443 listed as HTTPS port: 80 and 443 redirect to it",
               .order = {.jump = 8443, .https_ports = {8443}, .hosts = {kWww}},
               .remap = "redirect_temporary http://www.example.com:80/ https://www.example.com:8443/\n"
                        "redirect_temporary https://www.example.com:443/ https://www.example.com:8443/\n\n"
                        "map https://www.example.com:8443/ http://www.example.com\n\n",
               .certs = 1});
  // The extra HTTP port 8080 redirects as well, after the two standard ports, so the order leaves
  // one map line.
  c.push_back({.name = "jump port not listed is the only listening port",
               .order = {.jump = 8443, .http_ports = {8080}, .hosts = {kWww}},
               .remap = "redirect_temporary http://www.example.com:80/ https://www.example.com:8443/\n"
                        "redirect_temporary https://www.example.com:443/ https://www.example.com:8443/\n"
                        "redirect_temporary http://www.example.com:8080/ https://www.example.com:8443/\n\n"
                        "map https://www.example.com:8443/ http://www.example.com\n\n",
               .certs = 1});
  // This refusal names its metadata port and site_id, where other refusals of the conversion use
  // id and a Chinese key for the port.
  c.push_back({.name = "reserved jump port",
               .order = {.jump = 18800, .hosts = {kWww}},
               .reserved = {18800},
               .reason = &global::ConfigSiteIllegal(),
               .describe = "使用了保留端口",
               .meta = {{"port", "18800"}, {"site_id", "s1"}}});
  // Both standard ports are mapped here and neither redirects, so the redirect block is empty and
  // the text starts with a newline.
  c.push_back({.name = "HTTPOrHTTPS with HTTP/2",
               .order = {.mode = 3, .http2 = true, .hosts = {kWww}},
               .remap = "\nmap http://www.example.com:80/ http://www.example.com\n"
                        "map https://www.example.com:443/ http://www.example.com\n\n",
               .certs = 1});
  // Mode 1 already listens on 80 by itself, so listing it makes 80 appear twice for the same host.
  c.push_back({.name = "80 listed again",
               .order = {.mode = 1, .http_ports = {80}, .hosts = {kWww}},
               .reason = &global::ConfigSiteIllegal(),
               .describe = "源端口重复监听",
               .meta = {{"id", "s1"}, {"端口", "80"}}});
  // The HTTP use is reported as the existing one and HTTPS as the conflicting one.
  c.push_back({.name = "one extra port as HTTP and as HTTPS",
               .order = {.mode = 3, .http_ports = {8080}, .https_ports = {8080}, .hosts = {kWww}},
               .reason = &global::ConfigSiteIllegal(),
               .describe = "源端口协议冲突",
               .meta = {{"源协协议", "HTTP"}, {"冲突协议", "HTTPS"}, {"端口", "8080"}}});
  // The listed HTTPS port 8443 is passed over in mode 1 rather than refused.
  c.push_back({.name = "ForceHTTP: HTTP ports only, no certificate",
               .order = {.mode = 1, .http_ports = {8080}, .https_ports = {8443}, .hosts = {kWww}},
               .remap = "\nmap http://www.example.com:80/ http://www.example.com\n"
                        "map http://www.example.com:8080/ http://www.example.com\n\n"});
  // The name @ stands for the bare domain. Ports are checked for duplicates per host, so both
  // hosts may listen on 80.
  c.push_back({.name = "@ and www with the same ports do not conflict",
               .order = {.mode = 1, .hosts = {{"@", "192.0.2.1"}, kWww}},
               .remap = "\nmap http://example.com:80/ http://example.com\n"
                        "map http://www.example.com:80/ http://www.example.com\n\n"});
  c.push_back({.name = "origin host names the remap target",
               .order = {.mode = 1, .hosts = {{"www", "192.0.2.10", 1, 0, "origin.example"}}},
               .remap = "\nmap http://www.example.com:80/ http://origin.example\n\n",
               .parent = "dest_domain=origin.example parent=\"192.0.2.10:80|1\" parent_is_proxy=false "
                         "round_robin=strict\n"});
  // Mode 3 also listens on 80 for HTTP, yet the expected error is the one special to port 80 and
  // not the general protocol conflict of the 8080 case above.
  c.push_back({.name = "HTTPS on port 80",
               .order = {.mode = 3, .https_ports = {80}, .hosts = {kWww}},
               .reason = &global::ConfigPortProtocolConflict(),
               .describe = "80端口只能用于HTTP",
               .meta = {{"port", "80"}, {"protocol", "HTTPS"}}});
  // With HTTP/2 enabled, a listed HTTPS port is reported as HTTP2.
  c.push_back({.name = "HTTP/2 on port 80",
               .order = {.mode = 3, .https_ports = {80}, .http2 = true, .hosts = {kWww}},
               .reason = &global::ConfigPortProtocolConflict(),
               .describe = "80端口只能用于HTTP",
               .meta = {{"port", "80"}, {"protocol", "HTTP2"}}});
  // The jump port is served as HTTPS, so 80 is refused here like a listed HTTPS port.
  c.push_back({.name = "jump port 80",
               .order = {.jump = 80, .hosts = {kWww}},
               .reason = &global::ConfigPortProtocolConflict(),
               .describe = "80端口只能用于HTTP",
               .meta = {{"port", "80"}, {"protocol", "HTTPS"}}});
  // 65616 - 65536 = 80, so a port cut to 16 bits would end in the duplicate refusal of the "80
  // listed again" case instead of the range refusal.
  c.push_back({.name = "a port is not cut to 16 bits (65616 is not 80)",
               .order = {.mode = 1, .http_ports = {65616}, .hosts = {kWww}},
               .reason = &global::ConfigSiteIllegal(),
               .describe = "端口超出范围",
               .meta = {{"端口", "65616"}}});
  // Origin ports share the range refusal with listening ports.
  c.push_back({.name = "negative origin port",
               .order = {.mode = 1, .hosts = {{"www", "192.0.2.10", 1, -1}}},
               .reason = &global::ConfigSiteIllegal(),
               .describe = "端口超出范围",
               .meta = {{"端口", "-1"}}});
  return c;
}

TEST(SiteRemapTableTest, EdgeCasesOnTheStore) {
  testing::Store store;
  for (const Case& tc : Cases()) {
    SCOPED_TRACE(tc.name);
    const auto site = MakeSite(tc.order);
    // The outcome is carried out of the callback and checked after the transaction, since ASSERT
    // macros return void and cannot be used in a function that returns an error.
    std::optional<remap::RenderData> data;
    xerrors::Error failure;
    store.MustUpdate([&](const xsync::Context& ctx) -> xerrors::Error {
      auto got = remapRenderDataFromSite(ctx, site, tc.reserved, store.observer.logger);
      // An expected refusal is kept and not returned, because MustUpdate reports any returned
      // error as a test failure.
      if (!got.result.ok()) {
        failure = got.result.error();
        return {};
      }
      data = *got.result;
      // The appends use the returned context, which belongs to the same transaction and also
      // carries the conversion.
      if (auto err = store.repo->AppendRemap(got.ctx, site.domain(), data->remap); err) return err;
      if (auto err = store.repo->AppendParent(got.ctx, site.domain(), data->parent); err) return err;
      return store.repo->AppendSSLMulticard(got.ctx, site.domain(), data->certs);
    });
    if (tc.reason) {
      ASSERT_TRUE(failure) << "expected " << tc.describe;
      EXPECT_TRUE(failure.Is(*tc.reason)) << failure.ToString();
      EXPECT_EQ(failure.Meta("describe"), tc.describe) << failure.ToString();
      for (const auto& [k, v] : tc.meta) EXPECT_EQ(failure.Meta(k), v) << k << ": " << failure.ToString();
      continue;
    }
    ASSERT_FALSE(failure) << failure.ToString();
    EXPECT_EQ(remap::RenderRemap(data->remap), tc.remap);
    // An empty text is a real expectation only for an order without hosts.
    if (!tc.parent.empty() || tc.order.hosts.empty()) {
      EXPECT_EQ(remap::RenderParent(data->parent), tc.parent);
    }
    EXPECT_EQ(data->certs.data_size(), tc.certs);
  }
}

TEST(SiteRemapTest, WildcardWithoutOriginHostUsesTheFixedParentName) {
  auto site = MakeSite({.hosts = {{"*", "192.0.2.20", 2, 8443}, kWww}});
  auto r = remapRenderDataFromSite(xsync::Context::Background(), site, {}, logkit::Logger());
  ASSERT_TRUE(r.result.ok());
  const auto& maps = r.result->remap.maps();
  ASSERT_EQ(maps.size(), 2);
  EXPECT_EQ(maps[1].domain(), "*.example.com");
  EXPECT_TRUE(maps[1].iswildcard());
  // The name is built from the site's domain with a fixed prefix in place of the host.
  EXPECT_EQ(maps[1].parent(), "parent.wildcard.cdn.example.com");
  ASSERT_EQ(r.result->remap.redirects_size(), 2);
  EXPECT_TRUE(r.result->remap.redirects(1).iswildcard());
  EXPECT_EQ(r.result->remap.redirects(1).id(), "*.example.com");
  // One certificate entry per site although both hosts serve TLS.
  EXPECT_EQ(r.result->certs.data_size(), 1);
}

// This calls the conversion below the cache, which takes no context. Protocol 0 counts as HTTP,
// and the missing port then becomes 80.
TEST(SiteRemapTest, MissingOriginProtocolWarnsAndUsesHttp) {
  auto obs = logkit::NewObserver();
  auto site = MakeSite({.mode = 1, .hosts = {{"www", "192.0.2.10", 0}}});
  auto r = intoRemapForSite(site, {}, obs.logger);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)[0].origin.Proto, remap::HttpProtocol::kHTTP);
  EXPECT_EQ((*r)[0].origin.Addrs[0].Port, 80);
  auto warn = obs.logs->FilterMessage("没有配置回源协议");
  ASSERT_EQ(warn.size(), 1u);
  // The entry must say which site it concerns; its value is not compared.
  ASSERT_NE(warn[0].entry.Find("site_id"), nullptr);
}

// The cache: one conversion per site object and transaction, kept in the
// returned context; errors are cached too.
TEST(SiteRemapTest, CacheBoundToTheSiteObjectAndTheContextChain) {
  testing::Store store;
  // A separate observer from the store's, so that the count covers only the conversions made here.
  auto obs = logkit::NewObserver();
  auto site = MakeSite({.mode = 1, .hosts = {{"www", "192.0.2.10", 0}}});  // warns once per conversion
  auto conversions = [&] { return obs.logs->FilterMessage("没有配置回源协议").size(); };
  store.MustUpdate([&](const xsync::Context& tx) -> xerrors::Error {
    // The conversion is kept in a.ctx; tx itself does not change, and a later call with tx would
    // convert again.
    auto a = remapRenderDataFromSite(tx, site, {}, obs.logger);
    EXPECT_EQ(conversions(), 1u);
    auto b = remapRenderDataFromSite(a.ctx, site, {}, obs.logger);
    // This function returns another view of the conversion and finds the same entry.
    auto c = singleRemapFromSite(b.ctx, site, {}, obs.logger);
    EXPECT_EQ(conversions(), 1u);
    EXPECT_EQ(a.result->remap.SerializeAsString(), b.result->remap.SerializeAsString());
    EXPECT_EQ(c.result->size(), 1u);
    // The same content in another object is another entry.
    auto copy = site;
    // The returned context is dropped, so b.ctx still holds no entry for the copy.
    remapRenderDataFromSite(b.ctx, copy, {}, obs.logger);
    EXPECT_EQ(conversions(), 2u);
    // An object changed since is computed again.
    site.mutable_subdomain()->mutable_data(0)->set_value("192.0.2.99");
    auto d = remapRenderDataFromSite(b.ctx, site, {}, obs.logger);
    EXPECT_EQ(conversions(), 3u);
    EXPECT_EQ(d.result->parent.data(0).origin().address(0).addr(), "192.0.2.99");
    return {};
  });
  // A failure is cached with the context it returns.
  auto bad = MakeSite({.mode = 0, .hosts = {kWww}});
  auto e1 = remapRenderDataFromSite(xsync::Context::Background(), bad, {}, obs.logger);
  ASSERT_FALSE(e1.result.ok());
  auto e2 = remapRenderDataFromSite(e1.ctx, bad, {}, obs.logger);
  EXPECT_TRUE(e2.result.error().Is(global::ConfigSiteIllegal()));
}

// Records prepared on several threads before a transaction: a context
// carrying them finds each site's records without converting it again, with
// the records a conversion in the transaction makes; a site changed since,
// or one whose conversion fails, is converted where it is used.
TEST(SiteRemapTest, PreparedRecordsAreTheCachesRecords) {
  testing::Store store;
  auto obs = logkit::NewObserver();
  // The expected counts are 9 after preparing, 18 after one fresh conversion for each of the nine
  // sites, and 19 after the changed site.
  auto conversions = [&] { return obs.logs->FilterMessage("没有配置回源协议").size(); };
  std::vector<corvane::v1::Site> sites;
  for (int i = 0; i < 9; ++i) {
    auto site = MakeSite({.mode = 1, .hosts = {{"www", "192.0.2.10", 0}}});  // warns once per conversion
    site.set_domain("s" + std::to_string(i) + ".example.com");
    sites.push_back(site);
  }
  // Its host has an origin protocol, so this site logs no warning and never adds to the count.
  sites.push_back(MakeSite({.mode = 0, .hosts = {kWww}}));  // refused
  const PreparedRemaps prepared(sites, {}, obs.logger, 3);
  EXPECT_EQ(conversions(), 9u);
  store.MustUpdate([&](const xsync::Context& tx) -> xerrors::Error {
    // Attach gives a new context and leaves tx without the prepared records, so both can be
    // compared in one transaction.
    const xsync::Context ctx = prepared.Attach(tx);
    for (const auto& site : std::span(sites).first(9)) {
      auto got = sharedRemapRenderDataFromSite(ctx, site, {}, obs.logger);
      // Given tx each time, with the returned context dropped, this converts anew on every pass.
      auto fresh = remapRenderDataFromSite(tx, site, {}, obs.logger);
      EXPECT_EQ((*got.result)->remap.SerializeAsString(), fresh.result->remap.SerializeAsString());
      EXPECT_EQ((*got.result)->parent.SerializeAsString(), fresh.result->parent.SerializeAsString());
      EXPECT_EQ((*got.result)->certs.SerializeAsString(), fresh.result->certs.SerializeAsString());
    }
    EXPECT_EQ(conversions(), 18u) << "one conversion per fresh read, none for the prepared ones";
    auto refused = sharedRemapRenderDataFromSite(ctx, sites.back(), {}, obs.logger);
    EXPECT_TRUE(refused.result.error().Is(global::ConfigSiteIllegal()));
    // The prepared records for this site were made from the old address and no longer match it, so
    // the next read has to convert.
    sites[0].mutable_subdomain()->mutable_data(0)->set_value("192.0.2.99");
    auto changed = sharedRemapRenderDataFromSite(ctx, sites[0], {}, obs.logger);
    EXPECT_EQ(conversions(), 19u);
    EXPECT_EQ((*changed.result)->parent.data(0).origin().address(0).addr(), "192.0.2.99");
    return {};
  });
}

}  // namespace
}  // namespace atscfggen
