/*
 * Checks the cache.config text that rules turn into: single rules through Ok, sorted lists through
 * OkRender, then the builders that derive rules from page rules, a node's fixed file types and raw
 * cache data. R makes a rule from plain values and Text unwraps a result, so expectations compare
 * whole strings and also catch a change in word order, duration form or final line end. Refusals
 * are checked by error kind and by metadata. PageRuleCacheText sorts the site it is given, so its
 * tests pass a named, mutable site.
 */
#include "internal/atscfggen/gen/cache/cache.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/global/errors.h"

namespace atscfggen::cache {
namespace {

using namespace std::chrono_literals;

// The level comes last with a default of 0, since few cases depend on it. Name and Description
// stay empty because they have no effect on the text.
Rule R(std::string domain, CacheType type, std::string content, std::chrono::nanoseconds ttl, int64_t level = 0) {
  Rule r;
  r.Domain = std::move(domain);
  r.Type = type;
  r.Content = std::move(content);
  r.CacheTime = ttl;
  r.PriorityLevel = level;
  return r;
}

// ADD_FAILURE marks the test failed but lets it run on, so a refused result must not be
// dereferenced here; the placeholder takes its place and cannot match an expected text.
std::string Text(const xerrors::Result<std::string>& text) {
  if (!text.ok()) {
    ADD_FAILURE() << text.error().ToString();
    return "<refused>";
  }
  return *text;
}
std::string Ok(const Rule& r) { return Text(r.ToAtsCfg()); }
std::string OkRender(std::vector<Rule> rules) { return Text(Render(std::move(rules))); }

TEST(CacheRuleTest, Examples) {
  // 86400 s is exactly one day: the zero hours are left out, but zero minutes and seconds are
  // written. With 90000 s below, the 3600 s left over give 1d1h0m0s.
  EXPECT_EQ(Ok(R("*", CacheType::kFileSuffix, "jpg", 86400s)), "url_regex=.* suffix=jpg ttl-in-cache=1d0m0s");
  // The leading "*." becomes a character-class group and the dots of the remaining name are
  // escaped, so they match literal dots.
  EXPECT_EQ(Ok(R("*.img.example", CacheType::kFileSuffix, "png", 2h)),
            "host_regex=([A-Za-z0-9.]+)\\.img\\.example suffix=png ttl-in-cache=2h0m0s");
  // With an empty domain the content alone forms the url_regex, so it has to carry the host
  // itself.
  EXPECT_EQ(Ok(R("", CacheType::kFullPath, "static.example/assets/.*", 600s)),
            "url_regex=static.example/assets/.* ttl-in-cache=10m0s");
  // A zero time switches the action word; it is not written as a ttl of 0s.
  EXPECT_EQ(Ok(R("a.example", CacheType::kFileSuffix, "css", 0s)),
            "dest_domain=a.example suffix=css action=never-cache");
  EXPECT_EQ(Ok(R("a.example", CacheType::kFileSuffix, "css", 90000s)),
            "dest_domain=a.example suffix=css ttl-in-cache=1d1h0m0s");
  // The blank line between the two values yields no line of its own, and a Dir value gains a
  // closing slash.
  EXPECT_EQ(Ok(R("a.example", CacheType::kDir, "img\n\nstatic", 60s)),
            "dest_domain=a.example prefix=img/ ttl-in-cache=1m0s\ndest_domain=a.example prefix=static/ ttl-in-cache=1m0s");
  // Unlike a Dir value, a Prefix value is written as given, so "img" also covers paths such as
  // "image".
  EXPECT_EQ(Ok(R("a.example", CacheType::kPrefix, "img", 60s)), "dest_domain=a.example prefix=img ttl-in-cache=1m0s");
  // The doubled slash is collapsed and the last one dropped before the path is joined to the
  // domain.
  EXPECT_EQ(Ok(R("a.example", CacheType::kFullPath, "x//y/", 60s)), "url_regex=a.example/x/y ttl-in-cache=1m0s");
  // Every leading "*" and "." goes; "**." does not begin with "*.".
  EXPECT_EQ(Ok(R("*.*.x.example", CacheType::kFileSuffix, "a", 1s)),
            Ok(R("*.x.example", CacheType::kFileSuffix, "a", 1s)));
  EXPECT_EQ(Ok(R("**.x.example", CacheType::kFileSuffix, "a", 1s)), "dest_domain=**.x.example suffix=a ttl-in-cache=1s");
  EXPECT_EQ(String(CacheType::kDir), "Dir");
  // The enum has a fixed underlying type, so 9 is a valid value without an enumerator and reaches
  // the numeric fallback.
  EXPECT_EQ(String(static_cast<CacheType>(9)), "cacheType(9)");
}

// A wildcard with no name after its "*." would match every host: the rule,
// a list holding it and raw cache data naming it are refused.
TEST(CacheRuleTest, AWildcardWithoutANameIsRefused) {
  // These names consist of stars and dots alone, so nothing is left once the leading ones are
  // stripped.
  for (const std::string domain : {"*.", "*.*", "*.*.", "*..", "*.**."}) {
    SCOPED_TRACE(domain);
    auto lines = R(domain, CacheType::kFileSuffix, "js", 1s).ToAtsCfg();
    ASSERT_FALSE(lines.ok());
    EXPECT_TRUE(lines.error().Is(global::ConfigSiteIllegal()));
    EXPECT_EQ(lines.error().Meta("describe"), "无效的域名");
    EXPECT_EQ(lines.error().Meta("domain"), domain);
    // A valid rule stands beside the bad one, which shows that Render returns no partial text. The
    // bad rule is a Prefix rule here, so the refusal does not hang on the suffix type.
    auto text = Render({R("a.example", CacheType::kFileSuffix, "js", 1s), R(domain, CacheType::kPrefix, "p", 1s)});
    ASSERT_FALSE(text.ok());
    EXPECT_EQ(text.error().Meta("domain"), domain);
    model::RawCacheData d;
    d.add_subdomains("a.example");
    d.add_subdomains(domain);
    d.add_cache_suffix("js");
    EXPECT_TRUE(RawCacheText(d).error().Is(global::ConfigSiteIllegal()));
  }
  // A rule of no type renders nothing and so refuses nothing.
  EXPECT_EQ(OkRender({R("*.", CacheType::kNone, "js", 1s)}), "");
  // A single letter after "*." is name enough to be accepted.
  EXPECT_EQ(Ok(R("*.a", CacheType::kFileSuffix, "js", 1s)), "host_regex=([A-Za-z0-9.]+)\\.a suffix=js ttl-in-cache=1s");
}

TEST(CacheRuleTest, RenderSkipsTypeZeroAndKeepsALineEndForEmptyContent) {
  EXPECT_EQ(OkRender({}), "");
  EXPECT_EQ(OkRender({R("*", CacheType::kNone, "jpg", 1s)}), "");
  // The rule itself gives an empty text, but Render still adds the line end that follows a typed
  // rule.
  EXPECT_EQ(OkRender({R("*", CacheType::kFileSuffix, "", 1s)}), "\n");
}

TEST(CacheRuleTest, RenderOrderHighestLevelFirstLowestTypeFirstGreatestDomainFirst) {
  // The level 1 rule comes first. Among the level 0 rules, FileSuffix (3) precedes Prefix (4), and
  // of the two suffix rules domain b precedes a.
  std::vector<Rule> rules{
      R("a", CacheType::kFileSuffix, "x", 1s, 0), R("b", CacheType::kFileSuffix, "x", 1s, 0),
      R("a", CacheType::kPrefix, "x", 1s, 0),     R("a", CacheType::kFileSuffix, "y", 1s, 1),
  };
  EXPECT_EQ(OkRender(rules),
            "dest_domain=a suffix=y ttl-in-cache=1s\n"
            "dest_domain=b suffix=x ttl-in-cache=1s\n"
            "dest_domain=a suffix=x ttl-in-cache=1s\n"
            "dest_domain=a prefix=x ttl-in-cache=1s\n");
}

TEST(CacheRuleTest, LessOrdersNestedDirs) {
  const Rule outer = R("a", CacheType::kDir, "img", 1s);
  const Rule inner = R("a", CacheType::kDir, "img/big", 1s);
  EXPECT_TRUE(Less(outer, inner));   // inner contains "img/"
  EXPECT_FALSE(Less(inner, outer));
  // Reversed, the deeper folder comes first in cache.config.
  EXPECT_EQ(OkRender({outer, inner}),
            "dest_domain=a prefix=img/big/ ttl-in-cache=1s\ndest_domain=a prefix=img/ ttl-in-cache=1s\n");
}

// Tuples hold property, url, TTL in seconds and the enabled flag. The first option of a rule
// carries no TTL, so the builder has to look past it to find the second.
corvane::v1::Site SiteWithRules(std::vector<std::tuple<int, std::string, int64_t, bool>> rules) {
  corvane::v1::Site s;
  for (auto& [prop, url, ttl, enabled] : rules) {
    auto* r = s.mutable_page_rule_config()->add_data();
    r->set_property(prop);
    r->set_url(url);
    r->set_is_enabled(enabled);
    r->add_options()->set_always_https(true);
    r->add_options()->set_edge_cache_ttl(ttl);
  }
  return s;
}

TEST(PageRuleCacheTest, DescendingPropertyAndCleanedPaths) {
  // The rules are handed over out of order: sorting gives properties 1, 2, and the reversal in
  // rendering then puts property 2 first. The "*" of a page-rule url comes out as ".*".
  auto site = SiteWithRules({{2, "a.example/x/*", 60, true}, {1, "a.example/y/*", 120, true}});
  auto text = PageRuleCacheText(&site);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "url_regex=a.example/x/.* ttl-in-cache=1m0s\nurl_regex=a.example/y/.* ttl-in-cache=2m0s\n");
  // The list is sorted in place by property.
  EXPECT_EQ(site.page_rule_config().data(0).property(), 1);
  auto slash = SiteWithRules({{1, "a.example/x//", 60, true}});
  EXPECT_EQ(*PageRuleCacheText(&slash), "url_regex=a.example/x ttl-in-cache=1m0s\n");
  auto never = SiteWithRules({{1, "a.example/n", 0, true}});
  EXPECT_EQ(*PageRuleCacheText(&never), "url_regex=a.example/n action=never-cache\n");
}

TEST(PageRuleCacheTest, DecidedOnlyEnabledRulesAndNothingWithoutTtl) {
  auto disabled = SiteWithRules({{1, "a.example/x", 60, false}});
  EXPECT_FALSE(PageRuleCacheText(&disabled));
  // The disabled rule must neither add a line nor suppress the text of the enabled one.
  auto mixed = SiteWithRules({{1, "a.example/x", 60, false}, {2, "a.example/y", 30, true}});
  EXPECT_EQ(*PageRuleCacheText(&mixed), "url_regex=a.example/y ttl-in-cache=30s\n");
  corvane::v1::Site none;
  // An enabled rule without options gives no value at all, which differs from an empty text.
  none.mutable_page_rule_config()->add_data()->set_is_enabled(true);
  EXPECT_FALSE(PageRuleCacheText(&none));
  // Huge and negative TTLs are held in range.
  auto huge = SiteWithRules({{1, "a.example/h", INT64_MAX, true}, {2, "a.example/m", -5, true}});
  // The largest TTL is held at 36500 days, and -5 ends up as zero, hence never-cache.
  EXPECT_EQ(*PageRuleCacheText(&huge),
            "url_regex=a.example/m action=never-cache\nurl_regex=a.example/h ttl-in-cache=36500d0m0s\n");
}

TEST(FixedCacheTest, OneSuffixRulePerFileTypeAtLeastOneSecond) {
  model::NodeConfig node;
  auto* e = node.add_fixed_cache_config();
  e->add_file_type("jpg");
  e->add_file_type("png");
  // A zero TTL is raised to 1 s, so it does not turn into never-cache. The TTL of 2 set below
  // renders as 2h, which shows that this field counts hours.
  e->set_cache_ttl(0);
  auto* f = node.add_fixed_cache_config();
  f->add_file_type("css");
  f->set_cache_ttl(2);
  auto text = FixedCacheText(node);
  ASSERT_TRUE(text.ok());
  // Equal rules keep list order through the stable sort, then the reversal.
  EXPECT_EQ(*text,
            "url_regex=.* suffix=css ttl-in-cache=2h0m0s\n"
            "url_regex=.* suffix=png ttl-in-cache=1s\n"
            "url_regex=.* suffix=jpg ttl-in-cache=1s\n");
  // A node without fixed cache entries succeeds with an empty text.
  EXPECT_EQ(*FixedCacheText(model::NodeConfig()), "");
}

TEST(FixedCacheTest, SafeFormRefusesFileTypesThatAreNoConfigToken) {
  // The second name holds a line end, which would otherwise begin another cache.config line with a
  // rule of its own.
  for (const std::string bad : {"jpg png", "a\nurl_regex=.*", "x\"y", "tab\t"}) {
    model::NodeConfig node;
    node.add_fixed_cache_config()->add_file_type(bad);
    auto text = FixedCacheText(node);
    ASSERT_FALSE(text.ok()) << bad;
    EXPECT_TRUE(text.error().Is(global::ConfigNodeIllegal()));
    EXPECT_EQ(text.error().Meta("file_type"), bad);
    EXPECT_EQ(text.error().Meta("describe"), "非法的固定缓存文件类型");
  }
}

TEST(RawCacheTest, SubdomainsTimesSuffixesWithoutRepeats) {
  model::RawCacheData d;
  // Repeats are dropped from both lists, so two domains times two suffixes give four lines. Within
  // one domain the reversal puts css before js.
  for (auto s : {"a.example", "b.example", "a.example"}) d.add_subdomains(s);
  for (auto s : {"js", "css", "js"}) d.add_cache_suffix(s);
  // A refresh of 0 is raised to one second, as for fixed file types.
  d.set_refresh(0);
  EXPECT_EQ(Text(RawCacheText(d)),
            "dest_domain=b.example suffix=css ttl-in-cache=1s\n"
            "dest_domain=b.example suffix=js ttl-in-cache=1s\n"
            "dest_domain=a.example suffix=css ttl-in-cache=1s\n"
            "dest_domain=a.example suffix=js ttl-in-cache=1s\n");
  // The subdomains remain, but without a suffix there is no pair to write.
  d.clear_cache_suffix();
  EXPECT_EQ(Text(RawCacheText(d)), "");
}

TEST(CacheConfigTextTest, HeadLinesThenComposedLines) {
  EXPECT_EQ(CacheConfigText({"h1", "h2"}, {}), "h1\nh2");
  // An empty composed line is kept as a blank line.
  EXPECT_EQ(CacheConfigText({"h1", "h2"}, {"", "a"}), "h1\nh2\n\na");
  EXPECT_EQ(CacheConfigText({}, {}), "");
}

}  // namespace
}  // namespace atscfggen::cache
