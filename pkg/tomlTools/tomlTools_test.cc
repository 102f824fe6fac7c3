/*
 * Checks Get and Set against real files, each written into a fresh temporary directory. Get is
 * compared with the expected text for each value. Set is checked in two ways: by reading the key
 * back through Get, and by comparing the raw bytes of the rewritten file where layout or number
 * type matters. The failure tests also check that the old content stays and that no extra file
 * appears.
 */
#include "pkg/tomlTools/tomlTools.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "tests/support/temp_dir.h"

namespace tomlTools {
namespace {

using testsupport::ReadText;
using testsupport::TempDir;
using testsupport::WriteText;

// Holds one value of several TOML kinds plus tables nested three deep. Its top-level keys are not
// in byte order, so a rewrite would move them and show up in the byte comparison of the failure
// test.
constexpr const char* kDoc = R"(top = "t"
port = 80
ratio = 1.5
whole = 8080.0
big = 1e21
tiny = 1e-7
on = true
list = [1, 2]
day = 1979-05-27
when = 1979-05-27T07:32:00Z
point = { x = 1, y = "two" }

[heartOption]
addr = "http://cc.example.com"
internal = 10

[a]
k = "v"

[a.b]
c = 1

[a.b.d]
e = "deep"
)";

// Floats come out in fixed notation, so 1e21 gives a 1 with 21 zeros. In "a.b.c.x" the walk meets
// the integer c where it needs a table and gives "". A table prints its sub-table headers relative
// to itself, so "a" shows [b] and not [a.b].
TEST(TomlGetTest, ValuesAsText) {
  TempDir dir("tomlTools");
  const std::string file = (dir / "c.toml").string();
  WriteText(file, kDoc);
  struct Case {
    const char* key;
    const char* want;
  } cases[] = {
      {"top", "t"},
      {"port", "80"},
      {"ratio", "1.5"},
      {"whole", "8080"},
      {"big", "1000000000000000000000"},
      {"tiny", "0.0000001"},
      {"on", "true"},
      {"list", ""},
      {"day", "1979-05-27"},
      {"when", "1979-05-27T07:32:00Z"},
      {"heartOption.internal", "10"},
      {"a.b.d.e", "deep"},
      {"a.b.c.x", ""},
      {"missing", ""},
      {"heartOption.missing", ""},
      {"a.b.d", "e = \"deep\""},
      {"point", "x = 1\ny = \"two\""},
      {"point.y", "two"},
      {"a", "k = \"v\"\n\n[b]\nc = 1\n\n  [b.d]\n  e = \"deep\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Get(file, c.key), c.want) << c.key;
}

// A missing file and a syntax error both end as a failed load, which Get turns into "".
TEST(TomlGetTest, UnreadableFileGivesEmpty) {
  TempDir dir("tomlTools");
  EXPECT_EQ(Get((dir / "missing.toml").string(), "a"), "");
  WriteText(dir / "bad.toml", "a = = 1\n");
  EXPECT_EQ(Get((dir / "bad.toml").string(), "a"), "");
}

// Each case starts from its own copy of kDoc, so one case cannot affect the next.
TEST(TomlSetTest, StoresJsonValues) {
  struct Case {
    const char* key;
    const char* value;
    const char* get_key;  // where the value lands
    const char* want;     // Get of it afterwards
  } cases[] = {
      {"heartOption.internal", "8080", "heartOption.internal", "8080"},
      {"ratio", "2.25", "ratio", "2.25"},
      {"ratio", "8e3", "ratio", "8000"},
      {"top", "\"new text\"", "top", "new text"},
      {"on", "false", "on", "false"},
      {"a.b.d.e", "\"deeper\"", "a.b.d.e", "deeper"},
      // The walk stops at the first segment that is not a table: a has no x,
      // so c of a is set.
      {"a.x.c", "5", "a.c", "5"},
      {"port.sub", "1", "sub", "1"},
      {"fresh", "\"added\"", "fresh", "added"},
  };
  for (const auto& c : cases) {
    TempDir dir("tomlTools");
    const std::string file = (dir / "c.toml").string();
    WriteText(file, kDoc);
    ASSERT_FALSE(Set(file, c.key, c.value)) << c.key;
    EXPECT_EQ(Get(file, c.get_key), c.want) << c.key;
    // A value deep in another table must still be there after the whole file was rewritten.
    EXPECT_EQ(Get(file, "a.b.d.e").empty(), false) << c.key;
  }
}

// Compares raw text because Get gives "10" for both 10 and 10.0 and would hide a changed type.
TEST(TomlSetTest, IntegerStaysIntegerAndFloatStaysFloat) {
  TempDir dir("tomlTools");
  const std::string file = (dir / "c.toml").string();
  WriteText(file, "[heartOption]\ninternal = 5\n");
  ASSERT_FALSE(Set(file, "heartOption.internal", "10"));
  EXPECT_EQ(ReadText(file), "[heartOption]\ninternal = 10\n");
  ASSERT_FALSE(Set(file, "heartOption.internal", "10.0"));
  EXPECT_EQ(ReadText(file), "[heartOption]\ninternal = 10.0\n");
}

// The input has its keys out of order. In [t], "list" sorts before "u", yet [t.u] is expected
// first because sub-tables come before lists of tables.
TEST(TomlSetTest, WritesSortedLayoutWithTwoSpaceIndentation) {
  TempDir dir("tomlTools");
  const std::string file = (dir / "c.toml").string();
  WriteText(file, "# comment\nz = 1\n[t]\ny = 2\nx = \"a\\\"b\"\n[t.u]\nw = [1, 2]\n[[t.list]]\nn = 1\n");
  ASSERT_FALSE(Set(file, "b", "[\"x\", 2, true]"));
  EXPECT_EQ(ReadText(file),
            "b = [ \"x\", 2, true ]\n"
            "z = 1\n"
            "\n"
            "[t]\n"
            "x = \"a\\\"b\"\n"
            "y = 2\n"
            "\n"
            "  [t.u]\n"
            "  w = [ 1, 2 ]\n"
            "\n"
            "  [[t.list]]\n"
            "  n = 1\n");
}

// The quoted key "a.b" cannot be reached through Get, which splits at the dot, but it has to
// survive the rewrite with its quotes.
TEST(TomlSetTest, TextsAndKeysSurviveTheRewrite) {
  TempDir dir("tomlTools");
  const std::string file = (dir / "c.toml").string();
  WriteText(file, "\"odd key\" = \"加载配置文件\"\n[t]\n\"a.b\" = 1\n");
  ASSERT_FALSE(Set(file, "t.s", "\"line\\none\\ttab \\\"q\\\"\""));
  EXPECT_EQ(ReadText(file),
            "\"odd key\" = \"加载配置文件\"\n"
            "\n"
            "[t]\n"
            "\"a.b\" = 1\n"
            "s = \"line\\none\\ttab \\\"q\\\"\"\n");
  // The file holds escapes, while Get returns the real newline, tab and quotes.
  EXPECT_EQ(Get(file, "t.s"), "line\none\ttab \"q\"");
}

// The bare word, the empty text and "1 2" fail as JSON. The object, null and the list holding an
// object parse but have no TOML form. Both kinds fail before anything is written.
TEST(TomlSetTest, FailuresLeaveTheFileUntouched) {
  struct Case {
    const char* key;
    const char* value;
  } cases[] = {
      {"top", "bareword"},      {"top", "{\"a\": 1}"}, {"top", "null"},
      {"top", "[1, {\"a\": 1}]"}, {"top", ""},         {"top", "1 2"},
  };
  for (const auto& c : cases) {
    TempDir dir("tomlTools");
    const std::string file = (dir / "c.toml").string();
    WriteText(file, kDoc);
    EXPECT_TRUE(Set(file, c.key, c.value)) << c.value;
    EXPECT_EQ(ReadText(file), kDoc) << c.value;
    // Also shows that no temporary file is left beside the target.
    EXPECT_EQ(dir.Names(), std::vector<std::string>{"c.toml"}) << c.value;
  }
}

// Loading comes first, so a missing file is not created and a broken one keeps its text.
TEST(TomlSetTest, MissingOrBrokenFileIsAnError) {
  TempDir dir("tomlTools");
  EXPECT_TRUE(Set((dir / "missing.toml").string(), "a", "1"));
  EXPECT_TRUE(dir.Names().empty());
  WriteText(dir / "bad.toml", "a = = 1\n");
  EXPECT_TRUE(Set((dir / "bad.toml").string(), "a", "1"));
  EXPECT_EQ(ReadText(dir / "bad.toml"), "a = = 1\n");
}

TEST(TomlSetTest, KeepsPermissionBits) {
  TempDir dir("tomlTools");
  const std::string file = (dir / "c.toml").string();
  WriteText(file, "a = 1\n");
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  ASSERT_FALSE(Set(file, "a", "2"));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file-type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(ReadText(file), "a = 2\n");
}

}  // namespace
}  // namespace tomlTools
