// Process tests of the fennick binary: each case runs the built program with
// an argument vector and an environment, as an update script does, and
// checks its exit status, standard output, standard error and the files it
// leaves behind.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/conf/conf.h"
#include "pkg/xenv/xenv.h"
#include "pkg/xfs/xfs.h"
#include "tests/support/node_process.h"
#include "tests/support/temp_dir.h"

#ifndef FENNICK_BINARY
#error FENNICK_BINARY must name the fennick program
#endif

namespace {

namespace fs = std::filesystem;
using testsupport::ReadText;
using testsupport::TempDir;
using testsupport::WriteText;

// Both texts stay empty whenever status is nullopt, because RunFennick returns before reading
// them. Check status first: an empty err alone does not prove that the program ran quietly.
struct Outcome {
  std::optional<int> status;  // nullopt: did not end in time or ended by a signal
  std::string out;
  std::string err;
};

// "$D" in a text stands for the case's folder.
std::string Expand(const std::string& s, const fs::path& dir) {
  // The search resumes at the start of the text just inserted, not after it, so the folder's path
  // must not itself contain "$D". A string without the marker comes back unchanged.
  std::string out = s;
  for (size_t at = out.find("$D"); at != std::string::npos; at = out.find("$D", at)) {
    out.replace(at, 2, dir.string());
  }
  return out;
}

// Only the arguments are expanded; the environment entries go to the child exactly as given.
// Standard output and standard error are captured in a folder of their own, so they never mix with
// the files a case puts in dir or checks there. Callers also pass relative file names such as
// "conf.toml", which depend on dir being the child's working folder.
Outcome RunFennick(const std::vector<std::string>& args, const std::vector<std::string>& env, const fs::path& dir) {
  TempDir io("fennick_io");
  testsupport::SpawnOptions o;
  o.argv = {FENNICK_BINARY};
  for (const auto& a : args) o.argv.push_back(Expand(a, dir));
  o.env = env;
  o.dir = dir;
  o.stdout_path = io / "stdout";
  o.stderr_path = io / "stderr";
  pid_t pid = 0;
  Outcome r;
  // A failed start and a missed exit both leave status at nullopt, which callers must rule out
  // before they compare exit codes.
  if (testsupport::Spawn(o, &pid) != 0) return r;
  if (!testsupport::AwaitExit(pid, 20000, &r.status)) return r;
  // Read only once the process has ended, so the captured text is complete.
  r.out = ReadText(io / "stdout");
  r.err = ReadText(io / "stderr");
  return r;
}

// A fatal line: "2006/01/02 15:04:05 " and then the error.
std::string WithoutFatalPrefix(const std::string& err) {
  // In the shape, 'd' accepts one decimal digit and any other character must match itself. The
  // digits are not checked as a real date, so "9999/99/99 99:99:99 " passes too.
  constexpr std::string_view kShape = "dddd/dd/dd dd:dd:dd ";
  // At least one character must follow the 20 of the prefix. This also keeps the indexing below
  // within err.
  bool dated = err.size() > kShape.size();
  for (size_t i = 0; dated && i < kShape.size(); ++i) {
    dated = kShape[i] == 'd' ? (err[i] >= '0' && err[i] <= '9') : err[i] == kShape[i];
  }
  // The marker makes the caller's comparison fail while still showing the whole original text. It
  // also means the result is never empty.
  if (!dated) return "<no date prefix>" + err;
  return err.substr(kShape.size());
}

// Keeps the permission, setuid, setgid and sticky bits and drops the file type. A path that cannot
// be examined gives 0, so two missing paths compare equal; callers need a check against a fixed
// mode as well.
uint32_t ModeOf(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Covers an integer, a float, a string and a table nested under an otherwise empty one. Asking for
// "a" yields "[b]" and its key, with the header relative to the requested table, while "a.b.c"
// yields the bare text deep without quotes.
constexpr const char* kToml = R"(port = 80
ratio = 1.5
name = "edge"

[heartOption]
internal = 10

[a]
[a.b]
c = "deep"
)";

// Brackets make empty or untrimmed items visible, and the length after them tells an empty list
// from a list with one empty item: the latter prints "[] 1".
constexpr const char* kListTemplate = "{{range envArray \"L\"}}[{{.}}]{{end}} {{len (envArray \"L\")}}";

// The cases fill this by position, so the order of the fields matters and new ones belong at the
// end with a default. "$D" is expanded in args and err only; the keys of before and after are
// names relative to the case's folder.
struct Case {
  std::string name;
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::map<std::string, std::string> before;  // files in the case's folder
  int status;
  std::string out;
  std::string err;             // after the date prefix; empty: nothing on standard error
  bool err_is_prefix = false;  // the error goes on (a call stack)
  std::map<std::string, std::optional<std::string>> after;  // nullopt: must not exist
};

TEST(FennickCliTest, ArgumentVectors) {
  // Some expectations are easy to misread. appendIfExists compares trimmed lines, so "  b \t"
  // already counts as "b": it exits with 1 and leaves the file alone. When it does append, the
  // newline goes before the trimmed line, so an empty file becomes "\nline". A toml set writes the
  // document out anew, which drops the empty "[a]" header above "[a.b]". In envArray, "a, b,,c"
  // loses its blanks and its empty piece, giving three items, and "\\," in these literals is a
  // backslash and a comma, which keeps "a,b" whole.
  const std::vector<Case> cases = {
      // Switches.
      {"env bool yes", {"env", "bool", "X"}, {"X=yes"}, {}, 1, "", ""},
      {"env bool TRUE", {"env", "bool", "X"}, {"X=TRUE"}, {}, 0, "", ""},
      {"env bool unset", {"env", "bool", "X"}, {}, {}, 1, "", ""},
      {"env exists empty", {"env", "exists", "X"}, {"X="}, {}, 0, "", ""},
      {"env exists unset", {"env", "exists", "X"}, {}, {}, 1, "", ""},
      {"env without verb", {"env"}, {"X=1"}, {}, 0, "", ""},
      // URL parts.
      {"url host", {"url", "parse", "host", "http://cc.example.com:8080/api"}, {}, {}, 0, "cc.example.com", ""},
      {"url port", {"url", "parse", "port", "http://cc.example.com:8080/api"}, {}, {}, 0, "8080", ""},
      {"url port absent", {"url", "parse", "port", "https://cc.example.com/api"}, {}, {}, 0, "", ""},
      {"url host ipv6", {"url", "parse", "host", "http://[::1]:8080/"}, {}, {}, 0, "::1", ""},
      {"url invalid", {"url", "parse", "host", "not a url"}, {}, {}, 1, "", "invalid url format\n"},
      {"url invalid port", {"url", "parse", "port", "cc.example.com"}, {}, {}, 1, "", "invalid url format\n"},
      // appendIfExists.
      {"append missing file", {"file", "appendIfExists", "$D/missing", "x"}, {}, {}, 1, "",
       "open $D/missing: No such file or directory\n", false, {{"missing", std::nullopt}}},
      {"append present", {"file", "appendIfExists", "$D/f", "b"}, {}, {{"f", "a\n  b \t\nc\n"}}, 1, "", "", false,
       {{"f", "a\n  b \t\nc\n"}}},
      {"append empty file", {"file", "appendIfExists", "$D/f", " line "}, {}, {{"f", ""}}, 0, "", "", false,
       {{"f", "\nline"}}},
      {"append after last line", {"file", "appendIfExists", "$D/f", "b"}, {}, {{"f", "a"}}, 0, "", "", false,
       {{"f", "a\nb"}}},
      // toml get.
      {"get missing file", {"toml", "get", "$D/none.toml", "port", "dflt"}, {}, {}, 0, "dflt", ""},
      {"get integer", {"toml", "get", "$D/c.toml", "port", "dflt"}, {}, {{"c.toml", kToml}}, 0, "80", ""},
      {"get float", {"toml", "get", "$D/c.toml", "ratio"}, {}, {{"c.toml", kToml}}, 0, "1.5", ""},
      {"get table", {"toml", "get", "$D/c.toml", "a"}, {}, {{"c.toml", kToml}}, 0, "[b]\nc = \"deep\"", ""},
      {"get three segments", {"toml", "get", "$D/c.toml", "a.b.c"}, {}, {{"c.toml", kToml}}, 0, "deep", ""},
      {"get missing key", {"toml", "get", "$D/c.toml", "nope"}, {}, {{"c.toml", kToml}}, 0, "", ""},
      // toml set.
      {"set integer", {"toml", "set", "$D/c.toml", "port", "8080"}, {}, {{"c.toml", "port = 80\n"}}, 0, "", "",
       false, {{"c.toml", "port = 8080\n"}}},
      {"set float", {"toml", "set", "$D/c.toml", "port", "80.5"}, {}, {{"c.toml", "port = 80\n"}}, 0, "", "", false,
       {{"c.toml", "port = 80.5\n"}}},
      {"set three segments", {"toml", "set", "$D/c.toml", "a.b.c", "\"x\""}, {},
       {{"c.toml", "[a]\n[a.b]\nc = 1\n"}}, 0, "", "", false, {{"c.toml", "[a.b]\nc = \"x\"\n"}}},
      {"set bare word", {"toml", "set", "$D/c.toml", "name", "edge2"}, {}, {{"c.toml", kToml}}, 1, "", "", false,
       {{"c.toml", kToml}}},
      {"set JSON object", {"toml", "set", "$D/c.toml", "name", "{\"a\":1}"}, {}, {{"c.toml", kToml}}, 1, "", "",
       false, {{"c.toml", kToml}}},
      {"set missing file", {"toml", "set", "$D/none.toml", "a", "1"}, {}, {}, 1, "", "", false,
       {{"none.toml", std::nullopt}}},
      // Environment lists through a template.
      {"envArray blanks and empty pieces", {"config", "gen", "$D/t.tmpl", "$D/out"}, {"L=a, b,,c"},
       {{"t.tmpl", kListTemplate}}, 0, "", "", false, {{"out", "[a][b][c] 3"}}},
      {"envArray escaped comma", {"config", "gen", "$D/t.tmpl", "$D/out"}, {"L=a\\,b,c"}, {{"t.tmpl", kListTemplate}},
       0, "", "", false, {{"out", "[a,b][c] 2"}}},
      {"envArray one empty item", {"config", "gen", "$D/t.tmpl", "$D/out"}, {"L=, ,"}, {{"t.tmpl", kListTemplate}},
       0, "", "", false, {{"out", "[] 1"}}},
      {"gen env with default", {"config", "gen", "$D/t.tmpl", "$D/out"}, {"SET="},
       {{"t.tmpl", "<{{env \"SET\" \"d1\"}}><{{env \"UNSET\" \"d2\"}}>"}}, 0, "", "", false, {{"out", "<><d2>"}}},
      {"gen undefined function", {"config", "gen", "$D/t.tmpl", "$D/out"}, {}, {{"t.tmpl", "a\n{{nofunc}}"}}, 1, "",
       "template: configTmpl:2: function \"nofunc\" not defined\nxerrors::Error fennick::config::Gen(", true,
       {{"out", std::nullopt}}},
      // Nothing to do.
      {"no arguments", {}, {}, {}, 0, "", ""},
      {"unknown group", {"nope", "x"}, {}, {}, 0, "", ""},
      {"unknown url part", {"url", "parse", "scheme", "http://a.b"}, {}, {}, 0, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh folder for each case, so no file from an earlier one can satisfy or spoil the checks
    // on after.
    TempDir dir("fennick_case");
    for (const auto& [name, text] : c.before) WriteText(dir / name, text);
    const Outcome r = RunFennick(c.args, c.env, dir.path());
    // Guards the dereference below. A failure here leaves the whole test, so the remaining cases
    // do not run.
    ASSERT_TRUE(r.status.has_value());
    EXPECT_EQ(*r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    if (c.err.empty()) {
      EXPECT_EQ(r.err, "");
    } else {
      const std::string want = Expand(c.err, dir.path());
      const std::string got = WithoutFatalPrefix(r.err);
      // The call stack varies, so only its beginning is compared, plus the newline that must end
      // it. A text shorter than want simply fails the comparison, and back() is valid because got
      // is never empty.
      if (c.err_is_prefix) {
        EXPECT_EQ(got.substr(0, want.size()), want) << got;
        EXPECT_EQ(got.back(), '\n');
      } else {
        EXPECT_EQ(got, want);
      }
    }
    for (const auto& [name, text] : c.after) {
      if (!text) {
        EXPECT_FALSE(fs::exists(dir / name)) << name;
      } else {
        EXPECT_EQ(ReadText(dir / name), *text) << name;
      }
    }
  }
}

// A script that sets the heartbeat period must leave a configuration the
// agent still loads: the number stays an integer.
TEST(FennickCliTest, TomlSetKeepsTheAgentsConfigurationLoadable) {
  TempDir dir("fennick_conf");
  const fs::path file = dir / "conf.toml";
  // Works on a copy, since the command rewrites the file it is given.
  WriteText(file, ReadText(EXAMPLE_CONFIG));
  auto before = conf::LoadFile(file.string());
  ASSERT_TRUE(before.ok()) << before.error().Text();

  const Outcome r = RunFennick({"toml", "set", "conf.toml", "heartOption.internal", "10"}, {}, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  auto after = conf::LoadFile(file.string());
  ASSERT_TRUE(after.ok()) << after.error().Text();
  EXPECT_EQ(after->heartOption.internal, 10);
  // Nothing else changed.
  conf::Conf want = *before;
  // Starting from the configuration loaded before the command and changing one field makes the
  // encoded comparison catch any other setting that was lost or altered.
  want.heartOption.internal = 10;
  EXPECT_EQ(conf::Encode(*after), conf::Encode(want));
  EXPECT_EQ(RunFennick({"toml", "get", "conf.toml", "heartOption.internal"}, {}, dir.path()).out, "10");

  // Stored as a float the key would stop the agent from starting.
  WriteText(dir / "float.toml", "[heartOption]\ninternal = 10.0\n");
  EXPECT_FALSE(conf::LoadFile((dir / "float.toml").string()).ok());
}

// A switch means the same to an update script as to the agent.
TEST(FennickCliTest, EnvBoolAgreesWithTheAgent) {
  TempDir dir("fennick_env");
  const std::string name = "corvane_qx_fennick_agree";
  for (const char* text : {"1", "t", "T", "TRUE", "true", "True", "0", "f", "F", "FALSE", "false", "False", "yes"}) {
    // The agent's reader runs inside this process and needs the variable here, while the child
    // gets its own copy through its environment list. The last argument, 1, allows overwriting;
    // without it every pass after the first would still see "1".
    setenv(name.c_str(), text, 1);
    const bool agent = xenv::Bool(name);
    const Outcome r = RunFennick({"env", "bool", name}, {name + "=" + text}, dir.path());
    ASSERT_TRUE(r.status.has_value()) << text;
    // Exit status 0 stands for true. "yes" is in the list because it is not an accepted spelling,
    // and both sides must agree on that too.
    EXPECT_EQ(*r.status == 0, agent) << text;
  }
  // Keeps the variable from leaking into later tests in the same process.
  unsetenv(name.c_str());
}

// Rendered files get the modes of every file the agent writes.
TEST(FennickCliTest, ConfigGenCreatesFoldersAndFileAsTheAgentsWriter) {
  TempDir dir("fennick_gen");
  WriteText(dir / "t.tmpl", "x={{env \"V\" \"\"}}\n");
  const Outcome r = RunFennick({"config", "gen", "t.tmpl", "new/sub/out.conf"}, {"V=1"}, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadText(dir / "new/sub/out.conf"), "x=1\n");
  // The agent's writer creates a parallel tree from the same starting folder, to serve as the
  // reference for the modes below. Its result converts to true on failure.
  ASSERT_FALSE(xfs::WriteFile((dir / "agent/sub/out.conf").string(), "x=1\n"));
  // Both levels are checked because neither folder existed before the command ran.
  for (const char* p : {"new", "new/sub"}) EXPECT_EQ(ModeOf(dir / p), 0755u) << p;
  EXPECT_EQ(ModeOf(dir / "new/sub/out.conf"), 0644u);
  // The fixed modes above already rule out 0 for the rendered paths, so these comparisons cannot
  // pass merely because both sides are missing.
  EXPECT_EQ(ModeOf(dir / "new/sub"), ModeOf(dir / "agent/sub"));
  EXPECT_EQ(ModeOf(dir / "new/sub/out.conf"), ModeOf(dir / "agent/sub/out.conf"));
}

}  // namespace
