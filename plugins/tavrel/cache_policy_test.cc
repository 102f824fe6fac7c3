/*
 * Runs the cache policy functions against a FakeEdgeTransaction and reads back the marks they
 * leave on it. Most tests walk a table: each row builds a fresh transaction, host and optional
 * page rule, calls one function and compares the no_store flag, the cache key or the Cache-Control
 * field. A fresh transaction per row matters, because a flag or key set by one row would otherwise
 * decide the next.
 */
#include "plugins/tavrel/cache_policy.h"

#include <gtest/gtest.h>

#include "plugins/tavrel/fake_edge_transaction.h"

namespace tavrel {
namespace {

// The size limit of 1048576 bytes is what the length cases below are measured against: a reply of
// exactly that length may be stored, one of 2000000 may not.
HostConfig hostWithLevel(int32_t level) {
  HostConfig host;
  host.cache.level = level;
  host.cache.max_size = 1048576;
  return host;
}

TEST(CachePolicyTest, CacheLevels) {
  struct Case {
    int32_t host_level;
    int32_t rule_level;  // -1: no rule
    const char* query;
    bool no_store;
    const char* key;
  } cases[] = {
      {0, -1, "", true, ""},          // never stored
      {1, -1, "a=1", true, ""},       // query: not stored
      {1, -1, "", false, ""},         // no query: the proxy's rules
      {2, -1, "v=1", false, "http://origin.test/a.css"},  // key without query
      {3, -1, "v=1", false, ""},      // 3 and 4 change nothing
      {4, -1, "v=1", false, ""},
      {3, 0, "", true, ""},           // the rule's level wins
      {0, 2, "v=2", false, "http://origin.test/a.css"},
  };
  for (const Case& c : cases) {
    FakeEdgeTransaction txn;
    txn.url_path = "a.css";
    txn.url_query = c.query;
    PageRuleSettings rule;
    // Level 0 is a real rule level, so the test for "no rule" is on -1 and not on 0. Row {3, 0}
    // depends on this: the rule's 0 must beat the host's 3.
    rule.has_cache_level = c.rule_level >= 0;
    rule.cache_level = c.rule_level;
    // A row without a rule passes a null pointer, so the table also covers a request that no page
    // rule matched.
    setCacheLevel(txn, hostWithLevel(c.host_level), c.rule_level >= 0 ? &rule : nullptr);
    EXPECT_EQ(txn.no_store, c.no_store) << c.host_level << "/" << c.rule_level;
    EXPECT_EQ(txn.cache_key, c.key) << c.host_level << "/" << c.rule_level;
  }
}

// Level 2 is used because its rows above expect a key to be set. When the transaction refuses that
// key, the reply must not be stored at all.
TEST(CachePolicyTest, RefusedCacheKeyForbidsStoring) {
  FakeEdgeTransaction txn;
  txn.cache_key_accepted = false;
  setCacheLevel(txn, hostWithLevel(2), nullptr);
  EXPECT_TRUE(txn.no_store);
}

TEST(CachePolicyTest, CacheabilityOfA200Reply) {
  struct Case {
    bool development;
    std::vector<std::pair<std::string, std::string>> fields;
    bool no_store;
  } cases[] = {
      {true, {{"Content-Length", "10"}}, true},
      {false, {{"Content-Length", "10"}}, false},
      {false, {}, true},  // chunked
      {false, {{"Content-Length", "2000000"}}, true},
      {false, {{"Content-Length", "1048576"}}, false},  // the limit itself is stored
      {false, {{"Content-Length", " 12abc"}}, false},
      {false, {{"Content-Length", "10"}, {"Content-Range", "bytes 0-99/100"}}, true},
      {false, {{"Content-Length", "10"}, {"Content-Range", "bytes"}}, false},
  };
  for (const Case& c : cases) {
    FakeEdgeTransaction txn;
    txn.server_response.exists = true;
    txn.server_response.fields = c.fields;
    // Level 3 changes nothing by itself, as the table above shows, so a no_store seen here comes
    // from the reply's fields or from development mode.
    HostConfig host = hostWithLevel(3);
    host.cache.development_mode = c.development;
    setOriginResponseCacheable(txn, host);
    // The first field's value names the failing row. The chunked row has no fields, so the empty
    // check keeps fields[0] from reading past the vector.
    EXPECT_EQ(txn.no_store, c.no_store) << (c.fields.empty() ? "" : c.fields[0].second);
  }
}

TEST(CachePolicyTest, BrowserTtlRaisesMaxAgeAlone) {
  struct Case {
    int32_t host_ttl;
    int32_t rule_ttl;  // 0: no rule value
    const char* cache_control;  // nullptr: no field
    const char* expected;       // nullptr: no field
  } cases[] = {
      {3600, 0, "max-age=60", "max-age=3600"},
      {3600, 0, "max-age=7200", "max-age=7200"},
      {3600, 0, "public, max-age=60", "public, max-age=3600"},   // found among all directives
      {3600, 0, "private, Max-Age=60, no-cache", "private, max-age=3600, no-cache"},
      {3600, 0, "no-store", "no-store"},                         // no max-age: unchanged
      {3600, 0, nullptr, "max-age=3600"},
      {0, 0, "max-age=60", "max-age=60"},
      {-5, 0, nullptr, nullptr},                                 // negative reads as 0
      {60, 7200, "max-age=100", "max-age=7200"},                 // the rule's lifetime wins
      // Only the first max-age counts; the list is written back trimmed.
      {3600, 0, "max-age=7200, max-age=10", "max-age=7200, max-age=10"},
      {3600, 0, "max-age=10 ,max-age=7200", "max-age=3600, max-age=7200"},
      {3600, 0, " , max-age=1 ,\tx", "max-age=3600, x"},
      {2147483647, 0, "max-age=1", "max-age=2147483647"},
  };
  for (const Case& c : cases) {
    FakeEdgeTransaction txn;
    txn.client_response.exists = true;
    // A null cache_control leaves the field list empty, which is a different case from a field
    // with an empty value.
    if (c.cache_control) txn.client_response.fields = {{"Cache-Control", c.cache_control}};
    HostConfig host;
    host.cache.browser_ttl = c.host_ttl;
    PageRuleSettings rule;
    // Here 0 stands for "no rule", unlike the level table, where 0 is a level and -1 marks the
    // absence.
    rule.has_browser_ttl = c.rule_ttl > 0;
    rule.browser_ttl = c.rule_ttl;
    updateBrowserCacheTtl(txn, host, c.rule_ttl > 0 ? &rule : nullptr);
    // Collecting every field of that name shows whether the value was replaced in place or added
    // as a second Cache-Control field.
    const auto values = txn.client_response.all("Cache-Control");
    if (c.expected == nullptr) {
      EXPECT_TRUE(values.empty());
    } else {
      // This has to be an ASSERT, since values[0] is read next. A failure ends the whole test, so
      // later rows are not run.
      ASSERT_EQ(values.size(), 1u) << c.expected;
      EXPECT_EQ(values[0], c.expected);
    }
  }
}

}  // namespace
}  // namespace tavrel
