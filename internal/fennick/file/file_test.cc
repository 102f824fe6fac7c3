/*
 * Runs AppendIFExists against real files in temporary directories and compares both the returned
 * flag and the resulting file text. Together the cases fix the matching rule: lines are compared
 * without surrounding white space, and a missing line is added trimmed, after a newline. The other
 * tests pin the exact error text for paths that cannot be opened.
 */
#include "internal/fennick/file/file.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/temp_dir.h"

namespace fennick::file {
namespace {

using testsupport::ReadText;
using testsupport::TempDir;
using testsupport::WriteText;

TEST(AppendIFExistsTest, Table) {
  // Longer than 4096 characters, so the last two cases show that neither a whole long line nor its
  // first 4096 characters are matched piecewise.
  const std::string long_line(5000, 'x');
  struct Case {
    std::string before;
    std::string line;
    bool appended;
    std::string after;
  } cases[] = {
      {"", "  new line ", true, "\nnew line"},
      {"a\nb", "c", true, "a\nb\nc"},
      {"a\nb\n", "c", true, "a\nb\n\nc"},  // a final newline leaves an empty line before
      {"a\n  c \t\nb", "c", false, "a\n  c \t\nb"},
      {"a\r\nc\r\n", " c", false, "a\r\nc\r\n"},
      {"c", "c", false, "c"},
      {"a\n\nb", "", false, "a\n\nb"},  // an empty line equals an empty line
      {"a\nb", "", true, "a\nb\n"},
      // A line longer than the read buffer is still compared whole.
      {"a\n" + long_line + "\nb", long_line, false, "a\n" + long_line + "\nb"},
      {long_line, long_line.substr(0, 4096), true, long_line + "\n" + long_line.substr(0, 4096)},
  };
  for (const auto& c : cases) {
    TempDir dir("append");
    const auto path = dir / "f";
    WriteText(path, c.before);
    auto r = AppendIFExists(path.string(), c.line);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(*r, c.appended) << c.before.substr(0, 20);
    EXPECT_EQ(ReadText(path), c.after) << c.before.substr(0, 20);
  }
}

TEST(AppendIFExistsTest, MissingFileIsNotCreated) {
  TempDir dir("append");
  const auto path = (dir / "missing").string();
  auto r = AppendIFExists(path, "x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "open " + path + ": No such file or directory");
  EXPECT_TRUE(dir.Names().empty());
}

TEST(AppendIFExistsTest, DirectoryIsAnError) {
  TempDir dir("append");
  auto r = AppendIFExists(dir.path().string(), "x");
  ASSERT_FALSE(r.ok());
  // Opening a directory fails with this text only when write access is asked for.
  EXPECT_EQ(r.error().Text(), "open " + dir.path().string() + ": Is a directory");
}

}  // namespace
}  // namespace fennick::file
