/*
 * Runs Gen against real temporary folders and environment variables, then checks the rendered
 * text, the modes of what was created, and that a failing step reports its message and leaves an
 * existing output alone.
 */
#include "internal/fennick/config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "tests/support/temp_dir.h"

namespace fennick::config {
namespace {

using testsupport::ReadText;
using testsupport::TempDir;
using testsupport::WriteText;

// A failed stat gives 0, which no expected mode equals, so a missing path fails the check. The
// mask drops the file type bits.
uint32_t ModeOf(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST(ConfigGenTest, RendersEnvironmentIntoNewFolders) {
  TempDir dir("gen");
  setenv("corvane_qx_gen_origin", "10.0.0.1", 1);
  // The empty item between the two commas is dropped, and the escaped comma stays inside its item,
  // so three hosts result, the last being "c,d".
  setenv("corvane_qx_gen_hosts", "a.example.com, b.example.com,,c\\,d", 1);
  unsetenv("corvane_qx_gen_missing");
  // Each "{{-" eats the newline before it, and the loop body starts with its own, so every host
  // gets one line with no blank lines between.
  WriteText(dir / "t.tmpl",
            "origin={{ env \"corvane_qx_gen_origin\" \"none\" }}\n"
            "port={{ env \"corvane_qx_gen_missing\" \"8080\" }}\n"
            "{{- range $i, $h := envArray \"corvane_qx_gen_hosts\" }}\n"
            "host{{ $i }}={{ $h }}\n"
            "{{- end }}\n");
  const auto out = dir / "a" / "b" / "out.conf";
  ASSERT_FALSE(Gen((dir / "t.tmpl").string(), out.string()));
  EXPECT_EQ(ReadText(out), "origin=10.0.0.1\nport=8080\nhost0=a.example.com\nhost1=b.example.com\nhost2=c,d\n");
  EXPECT_EQ(ModeOf(dir / "a"), 0755u);
  EXPECT_EQ(ModeOf(dir / "a" / "b"), 0755u);
  EXPECT_EQ(ModeOf(out), 0644u);
  unsetenv("corvane_qx_gen_origin");
  unsetenv("corvane_qx_gen_hosts");
}

TEST(ConfigGenTest, FailuresLeaveTheOutputUntouched) {
  struct Case {
    const char* name;
    const char* tmpl;  // nullptr: no template file
    const char* error_start;
  } cases[] = {
      {"missing template", nullptr, "open "},
      {"undefined function", "{{ nofunc }}", "template: configTmpl:1: function \"nofunc\" not defined\n"},
      {"execution", "{{ env \"x\" }}",
       "template: configTmpl:1: executing \"configTmpl\" at <env>: wrong number of args for env: want 2 got 1\n"},
  };
  for (const auto& c : cases) {
    TempDir dir("gen");
    const auto out = dir / "out.conf";
    // The output exists beforehand, so truncating or replacing it on a failure would show in the
    // last check.
    WriteText(out, "old");
    if (c.tmpl) WriteText(dir / "t.tmpl", c.tmpl);
    auto err = Gen((dir / "t.tmpl").string(), out.string());
    ASSERT_TRUE(err) << c.name;
    const std::string text = err.Text();
    // rfind from position 0 tests for a prefix, since the source location follows the message.
    EXPECT_EQ(text.rfind(c.error_start, 0), 0u) << c.name << ": " << text;
    // The place the error was raised follows the message.
    EXPECT_NE(text.find("fennick::config::Gen"), std::string::npos) << text;
    EXPECT_NE(text.find("internal/fennick/config/config.cc:"), std::string::npos) << text;
    EXPECT_EQ(ReadText(out), "old") << c.name;
  }
}

TEST(ConfigGenTest, ParentThatIsAFileFails) {
  TempDir dir("gen");
  WriteText(dir / "t.tmpl", "x");
  WriteText(dir / "file", "");
  // The template is valid, so the error comes from the write step: "file" is a regular file and
  // cannot hold "out".
  auto err = Gen((dir / "t.tmpl").string(), (dir / "file" / "out").string());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().rfind("parent is file", 0), 0u) << err.Text();
}

}  // namespace
}  // namespace fennick::config
