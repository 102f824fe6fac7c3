/*
 * Checks the purge and scan decisions with literal inputs, without a proxy or a cache. The tests
 * follow a command's path: body to patterns, URL to key, keys against patterns, then the JSON
 * document and its HTTP wrapper. Expected replies are compared as exact text, so a change in key
 * order or spacing fails here.
 */
#include "common/src/cache/cache_control.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace cdn_common {
namespace {

using Strings = std::vector<std::string>;

// The object row gives "1" before "2" because nlohmann's default object iterates by key, "a"
// before "z", whatever the text order. An ignore_query of "yes" or 1 is read as false and does not
// fail the body.
TEST(CacheControlBody, ReadsPatternsInTheirForms) {
  struct Case {
    const char* body;
    Strings patterns;
    bool ignore_query;
  };
  const Case cases[] = {
      {R"({"urls":["*"]})", {"*"}, false},
      {R"({"urls":["http://a/*","*b*"],"ignore_query":true})", {"http://a/*", "*b*"}, true},
      {R"({"urls":"http://one/*"})", {"http://one/*"}, false},
      {R"({"urls":{"z":"2","a":"1"}})", {"1", "2"}, false},
      {R"({"urls":null,"ignore_query":"yes"})", {}, false},
      {R"({})", {}, false},
      {R"({"urls":[],"ignore_query":1})", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    CacheControlRequest r = parseCacheControlBody(c.body);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.patterns, c.patterns);
    EXPECT_EQ(r.ignore_query, c.ignore_query);
  }
}

// The bodies fail at different stages: some are not valid JSON, ["*"] parses but is no object, and
// [1] and 5 fail when converted to a string. In the last one the trailing word fails the whole
// parse, so the valid fields before it have no effect.
TEST(CacheControlBody, BadBodiesFailWithTheParsersMessage) {
  for (const char* body : {"not json", R"(["*"])", R"({"urls":[1]})", R"({"urls":5})", R"({"urls":["a",)",
                           R"({"urls":["*"],"ignore_query":true} trailing)"}) {
    SCOPED_TRACE(body);
    CacheControlRequest r = parseCacheControlBody(body);
    EXPECT_FALSE(r.ok);
    EXPECT_FALSE(r.error.empty());
    EXPECT_TRUE(r.patterns.empty());
    EXPECT_FALSE(r.ignore_query);
  }
}

TEST(CacheControlKeys, IgnoreQueryCutsAtTheFirstQuestionMark) {
  EXPECT_EQ(cacheKeyOf("http://a/p?x=1?y", true), "http://a/p");
  EXPECT_EQ(cacheKeyOf("http://a/p?x=1", false), "http://a/p?x=1");
  EXPECT_EQ(cacheKeyOf("http://a/p", true), "http://a/p");
}

TEST(CacheControlMatch, MatchesFullUrlsCaseSensitivelyOncePerPattern) {
  const Strings scanned = {"http://a.example.com/x.css", "http://b.example.com/y.js", "http://A.example.com/z"};
  EXPECT_EQ(matchScannedUrls(scanned, {"*"}), scanned);
  EXPECT_EQ(matchScannedUrls(scanned, {"http://a.example.com/*"}), Strings{"http://a.example.com/x.css"});
  // A path alone matches nothing: patterns see scheme and host too.
  EXPECT_TRUE(matchScannedUrls(scanned, {"/x.css"}).empty());
  // The first URL fits both patterns and is listed twice. The third does not fit the second
  // pattern, as its host has a capital A.
  EXPECT_EQ(matchScannedUrls(scanned, {"*.css", "*a.example.com*"}),
            (Strings{"http://a.example.com/x.css", "http://a.example.com/x.css"}));
  EXPECT_TRUE(matchScannedUrls(scanned, {}).empty());
}

TEST(CacheControlReply, DocumentsAreCompactSortedAndValid) {
  CacheControlRequest ok;
  EXPECT_EQ(listReplyJson(ok, {}), R"({"result":true,"urls":[]})");
  EXPECT_EQ(listReplyJson(ok, {"http://a/é"}), "{\"result\":true,\"urls\":[\"http://a/\xc3\xa9\"]}");
  CacheControlRequest bad;
  bad.ok = false;
  bad.error = "boom \"quoted\"";
  // The match "x" must not show up: a failed request reports its error alone.
  EXPECT_EQ(listReplyJson(bad, {"x"}), R"({"error":"boom \"quoted\"","result":false})");
  EXPECT_EQ(removeReplyJson(true, "ignored"), R"({"result":true})");
  EXPECT_EQ(removeReplyJson(false, ""), R"({"error":"","result":false})");
  // A cached URL that is not UTF-8 still yields a document that parses.
  std::string reply = listReplyJson(ok, {std::string("http://a/\xff\xfe")});
  EXPECT_TRUE(nlohmann::json::accept(reply));
}

TEST(CacheControlReply, HttpReplyCarriesTheExactLength) {
  const std::string json = R"({"result":true})";
  // The 15 is counted by hand: 8 for the quoted key, 4 for true, and 3 for the colon and braces.
  EXPECT_EQ(httpReply(json),
            "HTTP/1.1 200 OK\r\nContent-Type:application/json\r\nContent-Length: 15\r\n\r\n" + json);
}

}  // namespace
}  // namespace cdn_common
