/*
 * Pins which edges the redirect graph refuses and the order in which it lists descendants.
 */
#include "internal/atscfggen/gen/remap/graph.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace atscfggen::remap {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(RedirectGraphTest, RefusesSelfEdgesRepeatsUnknownEndsAndCycles) {
  RedirectGraph g;
  for (int p : {80, 443, 8443}) g.AddVertex(p);
  EXPECT_FALSE(g.AddEdge(80, 80));
  EXPECT_FALSE(g.AddEdge(80, 9999));
  EXPECT_TRUE(g.AddEdge(80, 8443));
  EXPECT_FALSE(g.AddEdge(80, 8443));  // exists
  EXPECT_TRUE(g.AddEdge(8443, 443));
  EXPECT_FALSE(g.AddEdge(443, 80));   // 80 -> 8443 -> 443 -> 80 would close a cycle
  // Here the way back is the single edge 80 -> 8443.
  EXPECT_FALSE(g.AddEdge(8443, 80));
}

TEST(RedirectGraphTest, DescendantsAreBreadthFirstInEdgeOrder) {
  RedirectGraph g;
  for (int p : {1, 2, 3, 4, 5}) g.AddVertex(p);
  ASSERT_TRUE(g.AddEdge(1, 3));
  ASSERT_TRUE(g.AddEdge(1, 2));
  ASSERT_TRUE(g.AddEdge(3, 4));
  ASSERT_TRUE(g.AddEdge(2, 5));
  auto d = g.Descendants(1);
  ASSERT_TRUE(d.ok());
  // Vertex 1 gives 3 and 2 in insertion order, then 3 gives 4 and 2 gives 5. A depth-first walk
  // would give 3, 4, 2, 5.
  EXPECT_THAT(*d, ElementsAre(3, 2, 4, 5));
  EXPECT_THAT(*g.Descendants(5), IsEmpty());
  EXPECT_FALSE(g.Descendants(6).ok());
}

}  // namespace
}  // namespace atscfggen::remap
