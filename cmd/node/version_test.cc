/*
 * Checks that WriteVersion writes two lines for an empty build time and adds a third when one is
 * given.
 */
#include "cmd/node/version.h"

#include <gtest/gtest.h>

#include <sstream>

namespace version {
namespace {

TEST(VersionTest, TwoLinesWithoutBuildTimeThreeWithIt) {
  std::ostringstream two;
  WriteVersion(two, "");
  EXPECT_EQ(two.str(), "Version: v2.0.0\nGit Version: " + GitVersion() + "\n");
  std::ostringstream three;
  WriteVersion(three, "2023-03-28T03:27:02+00:00");
  EXPECT_EQ(three.str(),
            "Version: v2.0.0\nGit Version: " + GitVersion() + "\nbuild at: 2023-03-28T03:27:02+00:00\n");
  // With position 0, rfind can match only at the start, making this a prefix test.
  EXPECT_EQ(GitVersion().rfind("v", 0), 0u);
}

}  // namespace
}  // namespace version
