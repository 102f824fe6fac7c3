/*
 * Checks the host index in three ways: a table of patterns, hosts and expected answers, hosts
 * longer than the lookup's stack buffer, and random patterns compared with a plain walk of the
 * glob matcher. The tests go through a small wrapper that owns the records and turns the returned
 * pointer back into pattern text, so expectations are simply strings.
 */
#include "plugins/tavrel/config/host_index.h"

#include <deque>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/src/glob.h"
#include "plugins/tavrel/config/host_config.h"

namespace tavrel {
namespace {

// Builds an index over `patterns`; find() answers with the pattern text.
class Index {
 public:
  explicit Index(const std::vector<std::string>& patterns) {
    for (const std::string& p : patterns) {
      records_.emplace_back();
      records_.back().host = p;
      // The text is stored in the record before its address goes to the index, because find()
      // reads it back through that pointer.
      index_.add(p, &records_.back());
    }
  }
  std::string find(const std::string& host) const {
    const HostConfig* found = index_.find(host);
    return found ? found->host : "<none>";
  }

 private:
  // A deque keeps its elements in place when it grows at the end; a vector could move them and
  // leave the index with dangling pointers.
  std::deque<HostConfig> records_;
  HostIndex index_;
};

struct Case {
  std::vector<std::string> patterns;
  std::string host;
  std::string expected;
};

TEST(HostIndexTest, MatchesLikeTheGlobMatcherWithTheMostSpecificPatternFirst) {
  const std::vector<Case> cases = {
      {{"a.example.com"}, "a.example.com", "a.example.com"},
      {{"a.example.com"}, "A.Example.COM", "a.example.com"},
      {{"A.EXAMPLE.com"}, "a.example.com", "A.EXAMPLE.com"},
      {{"a.example.com"}, "b.example.com", "<none>"},
      {{"a.example.com"}, "", "<none>"},
      {{"*.example.com"}, "x.example.com", "*.example.com"},
      {{"*.example.com"}, "x.y.EXAMPLE.com", "*.example.com"},
      {{"*.example.com"}, "example.com", "<none>"},
      {{"*.example.com"}, ".example.com", "*.example.com"},
      {{"**.example.com"}, "x.example.com", "**.example.com"},
      {{"*example.com"}, "myexample.com", "*example.com"},
      {{"*.example.com", "*.b.example.com"}, "a.b.example.com", "*.b.example.com"},
      {{"*.b.example.com", "*.example.com"}, "a.c.example.com", "*.example.com"},
      {{"*.example.com", "a.example.com"}, "a.example.com", "a.example.com"},
      {{"w?w.example.com"}, "wxw.example.com", "w?w.example.com"},
      {{"w?w.example.com", "*.example.com"}, "wxw.example.com", "*.example.com"},
      {{"[ab].example.com"}, "B.example.com", "[ab].example.com"},
      {{"[ab].example.com"}, "c.example.com", "<none>"},
      {{"a.*.com"}, "a.x.com", "a.*.com"},
      {{"*"}, "anything", "*"},
      {{"*"}, "", "<none>"},
      {{"\\*.example.com"}, "*.example.com", "\\*.example.com"},
      {{"\\*.example.com"}, "x.example.com", "<none>"},
      {{"a.example.com", "A.example.com"}, "a.EXAMPLE.com", "a.example.com"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    // Each case builds its own index, so patterns never carry over, and their order in the case is
    // the order of insertion.
    EXPECT_EQ(Index(c.patterns).find(c.host), c.expected);
  }
}

TEST(HostIndexTest, LongHostsAreFoldedToo) {
  std::string label(60, 'a');
  // Five labels of 60, four dots and the 12 bytes of ".example.com" make 316 bytes, which forces
  // the heap branch of the lookup.
  std::string host = label + "." + label + "." + label + "." + label + "." + label + ".example.com";
  ASSERT_GT(host.size(), 256u);
  std::string upper = host;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(Index({host}).find(upper), host);
  EXPECT_EQ(Index({"*.example.com"}).find(upper), "*.example.com");
}

// Whatever the index answers must be a pattern that the glob matcher
// matches, and it answers "none" only when no pattern matches.
TEST(HostIndexTest, AgreesWithALinearGlobWalk) {
  // The fixed seed makes a failing round repeatable.
  std::mt19937 rng(12345);
  const std::vector<std::string> labels = {"a", "B", "www", "x1", "*", "?", "[a-c]", "shop", "Api"};
  // Draws from the first n labels only, so the order of the list matters: the first four must stay
  // free of wildcards, since hosts are built with n = 4.
  auto pick = [&](size_t n) { return labels[rng() % n]; };
  auto name = [&](size_t n, int parts) {
    std::string out = pick(n);
    for (int i = 1; i < parts; ++i) out += "." + pick(n);
    return out;
  };
  for (int round = 0; round < 200; ++round) {
    std::vector<std::string> patterns;
    for (int i = 0; i < 12; ++i) patterns.push_back(name(labels.size(), 1 + static_cast<int>(rng() % 3)));
    Index index(patterns);
    for (int h = 0; h < 30; ++h) {
      std::string host = name(4, 1 + static_cast<int>(rng() % 3));  // labels without wildcards
      std::string found = index.find(host);
      bool any = false;
      // Records whether at least one pattern matches, not which one, because the index may prefer
      // a different pattern from the first match of a linear walk.
      for (const std::string& p : patterns) any = any || cdn_common::globMatch(p, host, true);
      if (found == "<none>") {
        EXPECT_FALSE(any) << host;
      } else {
        EXPECT_TRUE(cdn_common::globMatch(found, host, true)) << found << " vs " << host;
      }
    }
  }
}

}  // namespace
}  // namespace tavrel
