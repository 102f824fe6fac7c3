#include "plugins/sarvick/decisions.h"

#include <gtest/gtest.h>

#include "common/src/origin_reply.h"

namespace sarvick {
namespace {

HostConfig accessHost() {
  HostConfig host;
  host.enable_access_control = true;
  host.ip_allow_list = {{"192.0.2.7", ""}};
  host.ip_block_list = {{"192.0.2.7", ""}, {"192.0.2.8", ""}};
  return host;
}

TEST(Decisions, IpAllowAndBlock) {
  const HostConfig on = accessHost();
  HostConfig off = accessHost();
  off.enable_access_control = false;
  HostConfig empty;
  empty.enable_access_control = true;
  struct Case {
    const HostConfig* host;
    const char* ip;
    bool allowed;
    AccessMatch match;
  };
  const std::vector<Case> cases = {
      {&on, "192.0.2.7", true, AccessMatch::kAllowList},   // allow list wins
      {&on, "192.0.2.8", false, AccessMatch::kBlockList},  // blocked
      {&on, "192.0.2.9", true, AccessMatch::kNoEntry},     // on neither list
      {&on, "::ffff:192.0.2.8", true, AccessMatch::kNoEntry},  // text equality only
      {&off, "192.0.2.8", true, AccessMatch::kSwitchedOff},
      {&empty, "192.0.2.8", true, AccessMatch::kNoEntry},
  };
  for (const auto& c : cases) {
    const AccessVerdict verdict = ipAccess(*c.host, c.ip);
    EXPECT_EQ(verdict.allowed, c.allowed) << c.ip;
    EXPECT_EQ(verdict.match, c.match) << c.ip;
  }
}

TEST(Decisions, Referer) {
  HostConfig host;
  host.enable_anti_stealing_link = true;
  host.referer_allow_list = {"*.site-a.test"};
  host.referer_block_list = {"other.test"};
  HostConfig allow_empty = host;
  allow_empty.referer_allow_empty = true;
  HostConfig star = host;
  star.referer_allow_list = {"*"};
  HostConfig off = host;
  off.enable_anti_stealing_link = false;
  struct Case {
    const HostConfig* host;
    std::optional<std::string> referer;  // the Referer field, nullopt: none
    bool allowed;
    AccessMatch match;
  };
  const std::vector<Case> cases = {
      {&host, std::nullopt, false, AccessMatch::kNoEntry},
      {&allow_empty, std::nullopt, true, AccessMatch::kNoEntry},
      {&host, "http://IMG.Site-A.test/x.png", true, AccessMatch::kAllowList},
      {&host, "https://user@img.site-a.test:8443/x", true, AccessMatch::kAllowList},
      {&host, "http://other.test/", false, AccessMatch::kBlockList},  // the block list only names the refusal
      {&host, "http://third.test/", false, AccessMatch::kNoEntry},
      {&host, "", false, AccessMatch::kNoEntry},
      {&host, "img.site-a.test/no-scheme", false, AccessMatch::kNoEntry},
      // Not an absolute URL: empty host, which not even "*" matches.
      {&star, "not a url", false, AccessMatch::kNoEntry},
      {&star, "http://any.test/", true, AccessMatch::kAllowList},
      {&off, "http://third.test/", true, AccessMatch::kSwitchedOff},
  };
  for (const auto& c : cases) {
    std::optional<std::string> referer_host;
    if (c.referer) referer_host = refererHost(*c.referer);
    const AccessVerdict verdict = refererAccess(*c.host, referer_host);
    EXPECT_EQ(verdict.allowed, c.allowed) << c.referer.value_or("(none)");
    EXPECT_EQ(verdict.match, c.match) << c.referer.value_or("(none)");
  }
}

TEST(Decisions, RefererHost) {
  EXPECT_EQ(refererHost("http://a.test/x"), "a.test");
  EXPECT_EQ(refererHost("https://a.test:443?q"), "a.test");
  EXPECT_EQ(refererHost("http://[2001:db8::1]:80/"), "2001:db8::1");
  EXPECT_EQ(refererHost("/relative"), "");
  EXPECT_EQ(refererHost("://a.test/"), "");
}

TEST(Decisions, CompressionChoiceAndLengthWindow) {
  HostConfig host;
  host.enable_compress_content = true;
  host.compress_rules = {{"text/html", "gzip", 6, 1024, 1048576}, {"text/css", "gzip", 2, 512, 4096}};
  auto rule = chooseCompressRule(host, "text/html; charset=utf-8");
  ASSERT_TRUE(rule);
  EXPECT_EQ(rule->level, 6u);
  EXPECT_EQ(chooseCompressRule(host, "text/css")->level, 2u);
  EXPECT_FALSE(chooseCompressRule(host, "TEXT/HTML"));
  EXPECT_FALSE(chooseCompressRule(host, ""));
  EXPECT_FALSE(chooseCompressRule(host, "image/png"));
  HostConfig off = host;
  off.enable_compress_content = false;
  EXPECT_FALSE(chooseCompressRule(off, "text/html"));

  struct Case {
    uint64_t length;
    bool within;
  };
  for (const Case& c : std::vector<Case>{{0, false}, {1023, false}, {1024, true}, {4096, true}, {1048576, true},
                                         {1048577, false}}) {
    EXPECT_EQ(lengthWithin(*rule, c.length), c.within) << c.length;
  }
}

// The whole Accept-Encoding list, as clients spell it.
TEST(Decisions, AcceptEncodingList) {
  struct Case {
    const char* field;
    bool gzip;
  };
  const std::vector<Case> cases = {
      {"gzip", true},
      {"deflate", false},
      {"br", false},
      {"identity", false},
      {"", false},
      {" , ,", false},
      // gzip anywhere in the list, as browsers and command-line tools send it
      {"deflate, gzip", true},
      {"br, gzip", true},
      {"gzip, deflate, br", true},
      {"deflate,gzip", true},
      {"  gzip  ", true},
      {"GZip", true},
      {"x-gzip", true},
      {"X-GZIP;q=0.5", true},
      // a name that only contains gzip is another coding
      {"gzipper", false},
      {"not-gzip", false},
      // q-values
      {"gzip;q=1", true},
      {"gzip; q=1.0", true},
      {"gzip;Q=0.5", true},
      {"gzip ; q = 0.5", true},
      {"gzip;q=0.001", true},
      {"gzip;q=1.000", true},
      {"gzip;q=0", false},
      {"gzip;q=0.", false},
      {"gzip;q=0.000", false},
      {"gzip; q=0", false},
      {"gzip;q=0, deflate", false},
      {"deflate, gzip;q=0", false},
      {"gzip;level=1", true},  // another parameter says nothing of q
      {"gzip;level=1;q=0", false},
      // malformed q-values refuse
      {"gzip;q=", false},
      {"gzip;q", false},
      {"gzip;q=abc", false},
      {"gzip;q=2", false},
      {"gzip;q=1.5", false},
      {"gzip;q=-1", false},
      {"gzip;q=0.0001", false},
      {"gzip;q=0.5x", false},
      // "*" stands for gzip only when gzip is not listed
      {"*", true},
      {"*;q=0.1", true},
      {"*;q=0", false},
      {"br, *", true},
      {"gzip;q=0, *", false},
      {"*, gzip;q=0", false},
      {"*;q=0, gzip", true},
      {"identity, *;q=0", false},
      // a name listed twice: any acceptance takes it
      {"gzip;q=0, x-gzip", true},
  };
  for (const Case& c : cases) EXPECT_EQ(acceptsGzip(c.field), c.gzip) << '"' << c.field << '"';
}

TEST(Decisions, GzipNegotiation) {
  // A stored gzip body goes inflated to a client that does not take gzip.
  EXPECT_TRUE(inflateHit("gzip", false));
  EXPECT_TRUE(inflateHit("X-Gzip", false));
  EXPECT_FALSE(inflateHit("gzip", true));
  EXPECT_FALSE(inflateHit("", false));
  EXPECT_FALSE(inflateHit("br", false));
  // The compressed-origin test that keeps an origin's encoded body from
  // being compressed again.
  EXPECT_EQ(cdn_common::originEncoding("gzip"), cdn_common::OriginEncoding::kGzip);
  EXPECT_EQ(cdn_common::originEncoding("br"), cdn_common::OriginEncoding::kOther);
  EXPECT_EQ(cdn_common::originEncoding("identity"), cdn_common::OriginEncoding::kIdentity);
  EXPECT_EQ(cdn_common::originEncoding(""), cdn_common::OriginEncoding::kIdentity);
}

// Which origin answers are kept out of the cache, by the lookup that came
// before them.
TEST(Decisions, OnlyARevalidating304JoinsThe200InTheStore) {
  struct Row {
    int origin_status;
    int lookup_status;  // 0 miss, 1 stale hit, 2 fresh hit
    bool kept_out;
  };
  const Row rows[] = {
      {200, 0, false}, {200, 1, false},  // a new object, a new body for a stale one
      {304, 1, false}, {304, 2, false},  // the stored object revalidated: renewed
      {304, 0, true},  {304, 3, true},   // a client's own conditional request on a miss, a skipped lookup
      {206, 0, true},  {404, 1, true},  {500, 1, true}, {503, 1, true}, {302, 0, true},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(keepOutOfStore(row.origin_status, row.lookup_status), row.kept_out)
        << row.origin_status << " after lookup " << row.lookup_status;
  }
}

TEST(Decisions, ReplyFormFollowsWhatTheProxyServes) {
  struct Row {
    const char* what;
    bool stored_gzip;
    bool client_gzip;
    int reply_status;
    const char* reply_encoding;
    int origin_status;  // 0: the origin was not asked, or could not be reached
    ReplyForm form;
  };
  const Row rows[] = {
      {"fresh hit", true, false, 200, "gzip", 0, ReplyForm::kInflated},
      {"fresh hit, gzip client", true, true, 200, "gzip", 0, ReplyForm::kStoredGzip},
      {"stale hit renewed by 304", true, false, 200, "gzip", 304, ReplyForm::kInflated},
      {"stale hit, origin 503", true, false, 200, "gzip", 503, ReplyForm::kInflated},
      {"stale hit, origin 503, gzip client", true, true, 200, "gzip", 503, ReplyForm::kStoredGzip},
      {"stale hit, origin down", true, false, 200, "gzip", 0, ReplyForm::kInflated},
      {"stale hit, origin's 503 sent", true, false, 503, "", 503, ReplyForm::kOther},
      {"stale hit, proxy's own 502", true, false, 502, "", 0, ReplyForm::kOther},
      {"stale hit, new plain 200", true, false, 200, "", 200, ReplyForm::kOther},
      {"stale hit, new 200 compressed for a gzip client", true, true, 200, "gzip", 200, ReplyForm::kStoredGzip},
      {"conditional on a fresh hit", true, false, 304, "", 0, ReplyForm::kInflated},
      {"conditional on a stale hit renewed", true, false, 304, "", 304, ReplyForm::kInflated},
      {"conditional matching a new 200", true, false, 304, "", 200, ReplyForm::kOther},
      {"conditional, gzip client", true, true, 304, "", 0, ReplyForm::kStoredGzip},
      {"stored plain", false, false, 200, "", 0, ReplyForm::kOther},
      {"stored plain, gzip client", false, true, 200, "", 0, ReplyForm::kOther},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(replyForm(row.stored_gzip, row.client_gzip, row.reply_status, row.reply_encoding, row.origin_status),
              row.form)
        << row.what;
  }
}

TEST(Decisions, InflatedFormHasTheWeakValidator) {
  EXPECT_EQ(inflatedValidator("\"v1\""), "W/\"v1\"");
  EXPECT_EQ(inflatedValidator("W/\"v1\""), "W/\"v1\"");
  EXPECT_EQ(inflatedValidator(""), "");
  // Not an entity tag: left alone rather than made into a wrong one.
  EXPECT_EQ(inflatedValidator("v1"), "v1");
  EXPECT_TRUE(labelledGzip("gzip"));
  EXPECT_TRUE(labelledGzip("GZip"));
  EXPECT_TRUE(labelledGzip("x-gzip"));
  EXPECT_FALSE(labelledGzip(""));
  EXPECT_FALSE(labelledGzip("br"));
  EXPECT_FALSE(labelledGzip("identity"));
}

TEST(Decisions, ForwardedForModes) {
  EXPECT_EQ(forwardedForValue("$standard_x_forwarded_for", std::nullopt, "192.0.2.7", "198.51.100.1", 0, 0),
            "192.0.2.7,198.51.100.1");
  EXPECT_EQ(forwardedForValue("$standard_x_forwarded_for", "203.0.113.5", "192.0.2.7", "198.51.100.1", 0, 0),
            "203.0.113.5,198.51.100.1");
  EXPECT_EQ(forwardedForValue("$transparent_x_forwarded_for", std::nullopt, "192.0.2.7", "198.51.100.1", 0, 0),
            "192.0.2.7");
  EXPECT_EQ(forwardedForValue("$transparent_x_forwarded_for", "203.0.113.5", "192.0.2.7", "x", 0, 0),
            "203.0.113.5");
  EXPECT_EQ(forwardedForValue("$random_x_forwarded_for", "203.0.113.5", "c", "i", 0x01020304u, 0xC0000207u),
            "1.2.3.4,192.0.2.7");
  EXPECT_EQ(forwardedForValue("fixed", std::nullopt, "c", "i", 0, 0), "fixed");
}

// The basic plug-in's redirect cases through the common decision; none
// means the redirect goes to the client as it is.
TEST(Decisions, OriginRedirects) {
  enum Kind { kNone, kFollow, kRewrite };
  struct Case {
    int status;
    const char* location;
    bool following;
    Kind kind;
    const char* url;
  };
  const std::vector<Case> cases = {
      {200, "http://o.test/a", false, kNone, ""},
      {302, "", false, kNone, ""},
      {302, "http://O.test/a.html", false, kRewrite, "http://p.test/a.html"},
      {301, "http://o.test:8080/a", false, kRewrite, "http://p.test:8080/a"},
      {302, "http://o.test", false, kRewrite, "http://p.test/"},
      {302, "http://elsewhere.test/a", false, kNone, ""},
      {302, "http://p.test/dir/a.html", true, kFollow, "http://o.test/dir/a.html"},
      // Another host is never followed: the origin cannot send the edge elsewhere.
      {302, "http://elsewhere.test/a", true, kNone, ""},
      // Ending in "/": handled as with following off.
      {302, "http://p.test/dir/", true, kNone, ""},
      {302, "http://o.test/dir/", true, kRewrite, "http://p.test/dir/"},
  };
  for (const auto& c : cases) {
    const auto d = cdn_common::decideRedirect(c.status, c.location, "p.test", "o.test", 80, c.following);
    const Kind kind = !d ? kNone : d->follow ? kFollow : d->rewritten ? kRewrite : kNone;
    EXPECT_EQ(kind, c.kind) << c.location;
    if (kind != kNone) {
      EXPECT_EQ(d->location, c.url) << c.location;
    }
  }
}

TEST(Decisions, CacheStatusText) {
  EXPECT_STREQ(cacheStatusText(0), "MISS");
  EXPECT_STREQ(cacheStatusText(1), "HIT_STALE");
  EXPECT_STREQ(cacheStatusText(2), "HIT_FRESH");
  EXPECT_STREQ(cacheStatusText(3), "LOOKUP_SKIPPED");
  EXPECT_STREQ(cacheStatusText(-1), "UNKNOWN");
}

}  // namespace
}  // namespace sarvick
