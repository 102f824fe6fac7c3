/*
 * Checks the logger through its public interface, from level parsing and JSON encoding to hooks,
 * termination, the process-wide default and file output. Encoder and logger tests log through an
 * observer and inspect the captured entry or its encoded line, while builder tests log to a file
 * in a temporary directory and read it back. Expected times are eight hours ahead of UTC, so the
 * time checks hold only when the process runs in a +08:00 zone. The default-logger test also needs
 * the global logger to be uninstalled when it starts, so a test that installs one must put the old
 * one back.
 */
#include "common/logkit/logkit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "tests/support/local_zone.h"

namespace logkit {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// 2023-11-14 22:13:20 UTC + 0.25 s
const xsync::WallTime kStart = xsync::WallTime(std::chrono::seconds(1700000000)) + std::chrono::milliseconds(250);

// Returns the top-level keys in the order they were written. This needs `ordered_json`, because
// the plain `json` type sorts its keys and would hide a wrong order.
std::vector<std::string> Keys(const std::string& json) {
  std::vector<std::string> keys;
  ordered_json j = ordered_json::parse(json);
  for (auto& [k, v] : j.items()) keys.push_back(k);
  return keys;
}

// Yields an empty string when the file can't be opened, so an empty result doesn't tell a missing
// file from an empty one.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Owns a fresh directory for one test and deletes it with everything inside on destruction.
// Declare it before any logger that writes there, so that the logger is destroyed first.
class TempDir {
 public:
  TempDir() {
    // `mkdtemp` replaces the X's in place, so the template must be a writable array. The pointer
    // it returns points into that array, and `path_` copies the text before the array goes out of
    // scope.
    char tmpl[] = "/tmp/logkit_test_XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

TEST(LevelTest, ParsesNamesInAnyCase) {
  struct Case {
    std::string text;
    Level want;
  } cases[] = {
      {"", Level::kInfo},        {"info", Level::kInfo},   {"WARN", Level::kWarn},
      {"warn", Level::kWarn},    {"Debug", Level::kDebug}, {"error", Level::kError},
      {"DPANIC", Level::kDPanic}, {"panic", Level::kPanic}, {"FaTaL", Level::kFatal},
  };
  for (const auto& c : cases) {
    auto got = ParseLevel(c.text);
    ASSERT_TRUE(got.ok()) << c.text;
    EXPECT_EQ(*got, c.want) << c.text;
  }
  EXPECT_FALSE(ParseLevel("verbose").ok());
  EXPECT_EQ(ParseLevel("verbose").error().ToString(), "unrecognized level: \"verbose\"");
}

TEST(LevelTest, NamesAreCapitals) {
  EXPECT_EQ(LevelName(Level::kDebug), "DEBUG");
  EXPECT_EQ(LevelName(Level::kWarn), "WARN");
  EXPECT_EQ(LevelName(Level::kDPanic), "DPANIC");
  EXPECT_EQ(LevelName(Level::kFatal), "FATAL");
}

// `kStart` is 22:13:20.250 UTC on the 14th; eight hours more gives 06:13:20.250 on the 15th, the
// text expected for "Time".
TEST(EncoderTest, InfoEntryWithoutFieldsHasExactlyTheBaseKeys) {
  xsync::FakeClock clock(kStart);
  auto obs = NewObserver(Level::kDebug, &clock);
  obs.logger.Info("hello");
  auto all = obs.logs->All();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_THAT(Keys(all[0].json), ::testing::ElementsAre("Level", "Time", "caller", "Msg"));
  auto j = ordered_json::parse(all[0].json);
  EXPECT_EQ(j["Level"], "INFO");
  EXPECT_EQ(j["Time"], "2023-11-15 06:13:20.250");
  EXPECT_EQ(j["Msg"], "hello");
  std::string caller = j["caller"];
  EXPECT_THAT(caller, ::testing::MatchesRegex(".*common/logkit/logkit_test\\.cc:[0-9]+"));
  EXPECT_EQ(caller.front(), '/');  // the full source path
}

// The logger's own field (`SERVER`) has to come before the fields of the call, which keep their
// argument order, and the stack goes last. Calling `Named` twice joins the names with a dot.
TEST(EncoderTest, KeyOrderWithNameFieldsAndStack) {
  xsync::FakeClock clock(kStart);
  auto obs = NewObserver(Level::kDebug, &clock);
  auto log = obs.logger.Named("gen").Named("render").With(String("SERVER", "ATSCFGGEN"));
  log.Error("写入失败", Error(xerrors::Error::Plain("disk full")), String("domain", "a.com"), Int("id", 7),
            Stack());
  auto all = obs.logs->All();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_THAT(Keys(all[0].json), ::testing::ElementsAre("Level", "Time", "logger", "caller", "Msg", "SERVER",
                                                        "error", "domain", "id", "Stacktrace"));
  auto j = ordered_json::parse(all[0].json);
  EXPECT_EQ(j["logger"], "gen.render");
  EXPECT_EQ(j["Msg"], "写入失败");
  EXPECT_EQ(j["error"], "disk full");
  EXPECT_EQ(j["id"], 7);
  EXPECT_FALSE(std::string(j["Stacktrace"]).empty());
  EXPECT_EQ(all[0].entry.Find("domain")->Text(), "a.com");
}

TEST(EncoderTest, FieldValueForms) {
  xerrors::Error structured = xerrors::Error::New(404, "ResourceNotFound", "资源不存在");
  // `want_json` is the raw encoded text rather than a parsed value, so that quoting and number
  // format are checked too: 1500 ms must appear as 1.5 and zero seconds as 0, not 0.0. The
  // unsigned case is the largest 64-bit value, which would not fit in `int64_t`.
  struct Case {
    Field field;
    std::string want_json;  // the value as written
  } cases[] = {
      {String("s", "x"), R"("x")"},
      {Int("i", -3), "-3"},
      {Int("u", uint64_t{18446744073709551615u}), "18446744073709551615"},
      {Bool("b", true), "true"},
      {Float("f", 0.5), "0.5"},
      {Duration("d", std::chrono::milliseconds(1500)), "1.5"},
      {Duration("d0", std::chrono::seconds(0)), "0"},
      {Strings("l", {"a", "b\""}), R"(["a","b\""])"},
      {Json("j", R"({"k":1})"), R"({"k":1})"},
      {Error(structured), "\"" + structured.ToString() + "\""},
      {Time("t", kStart), R"("2023-11-15 06:13:20.250")"},
  };
  for (auto& c : cases) {
    auto obs = NewObserver();
    obs.logger.Info("m", c.field);
    std::string json = obs.logs->All().at(0).json;
    // The closing brace pins the end of the value. The field is the last one in the object, so the
    // search is for text such as `"i":-3}`, and a longer number like -30 would not match.
    std::string needle = "\"" + c.field.key + "\":" + c.want_json + "}";
    EXPECT_NE(json.find(needle), std::string::npos) << json << " lacks " << needle;
    EXPECT_NO_THROW(ordered_json::parse(json)) << json;
  }
}

// An `Error` field made from an empty error holds `std::monostate`, so not even its key may
// appear.
TEST(EncoderTest, NoErrorFieldIsLeftOut) {
  auto obs = NewObserver();
  obs.logger.Info("m", Error(xerrors::Error()));
  EXPECT_THAT(Keys(obs.logs->All().at(0).json), ::testing::ElementsAre("Level", "Time", "caller", "Msg"));
}

TEST(EncoderTest, EscapesMessagesAndFields) {
  // The NUL case passes its length, 9 (3 + 1 + 4 + 1 bytes), because a plain literal would be cut
  // at the NUL. Each invalid byte becomes its own U+FFFD (EF BF BD): the truncated character has
  // two bytes left, so two replacements are expected.
  struct Case {
    std::string in;
    std::string want;  // the decoded text
  } cases[] = {
      {"quote \" backslash \\", "quote \" backslash \\"},
      {"line\nbreak\ttab\r", "line\nbreak\ttab\r"},
      {std::string("nul\0bell\x07", 9), std::string("nul\0bell\x07", 9)},
      {"中文 ok", "中文 ok"},
      {"bad \xff\xfe utf8", "bad \xEF\xBF\xBD\xEF\xBF\xBD utf8"},
      {"truncated \xE4\xB8", "truncated \xEF\xBF\xBD\xEF\xBF\xBD"},
      {"</script>&", "</script>&"},
  };
  for (const auto& c : cases) {
    auto obs = NewObserver();
    // The same text serves as message, field key and field value, so all three escaping paths are
    // covered.
    obs.logger.Info(c.in, String(c.in, c.in));
    std::string json = obs.logs->All().at(0).json;
    // A raw newline inside the entry would split it in two in a file that holds one object per
    // line.
    EXPECT_EQ(json.find('\n'), std::string::npos);
    auto j = ordered_json::parse(json);
    EXPECT_EQ(j["Msg"], c.want);
    // Indexing with a key that is absent gives null, which differs from the wanted text, so a
    // wrongly escaped key fails here as well.
    EXPECT_EQ(j[c.want], c.want);
  }
}

TEST(LoggerTest, LevelFilters) {
  auto obs = NewObserver(Level::kWarn);
  obs.logger.Debug("d");
  obs.logger.Info("i");
  obs.logger.Warn("w");
  obs.logger.Error("e");
  auto all = obs.logs->All();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].entry.message, "w");
  EXPECT_EQ(all[1].entry.level, Level::kError);
  EXPECT_FALSE(obs.logger.Enabled(Level::kInfo));
}

TEST(LoggerTest, FormattedVariants) {
  auto obs = NewObserver();
  std::string name = "x";
  obs.logger.Infof("loaded {} files for {}", 3, name);
  obs.logger.Errorf("plain");
  auto all = obs.logs->All();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].entry.message, "loaded 3 files for x");
  EXPECT_EQ(all[1].entry.message, "plain");
  // The position is captured when the format string converts to `FormatMsg` at the call site, so
  // it must name this file and not the header that forwards the call.
  EXPECT_THAT(all[0].entry.caller.file, ::testing::EndsWith("logkit_test.cc"));
}

TEST(LoggerTest, DefaultLoggerWritesNothing) {
  Logger nop;
  EXPECT_FALSE(nop.Enabled(Level::kFatal));
  nop.Error("nothing");
  nop.Named("x").With(String("a", "b")).Info("nothing");
}

// With a disabled level, `Log` skips `Write` but still calls `Terminate` for panic and above.
// `EXPECT_EXIT` runs its statement in a child process, so the test itself carries on after the
// exit.
TEST(LoggerTest, PanicAndFatalTerminateEvenWhenNotWritten) {
  Logger nop;
  EXPECT_THROW(nop.Panic("bad state"), PanicError);
  EXPECT_EXIT(nop.Fatal("stop"), ::testing::ExitedWithCode(1), "");
  auto obs = NewObserver(Level::kError);
  int called = 0;
  // Above its level an observer still writes; below it nothing is written
  // but the fatal hook still runs.
  obs.logger.WithFatalHook([&] { ++called; }).Fatal("written");
  EXPECT_EQ(called, 1);
  EXPECT_EQ(obs.logs->Len(), 1u);
}

// `WithHook` returns a new handle: its child `Named("child")` keeps the hook, while `obs.logger`
// stays without one. The warning does reach the hook, which filters it out itself, so exactly one
// line is collected.
TEST(LoggerTest, HooksSeeEveryEntryAndChildrenKeepThem) {
  auto obs = NewObserver();
  std::vector<std::string> lines;
  auto log = obs.logger.WithHook([&](const Entry& e) {
    if (e.level == Level::kError) lines.push_back(FormatRfc3339(e.time) + " " + e.message);
  });
  log.Named("child").Error("boom", String("k", "v"));
  log.Warn("not me");
  obs.logger.Error("unhooked");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}(Z|[+-][0-9]{2}:[0-9]{2}) boom"));
}

// The entry must be recorded before the exception leaves the call, hence the count of one after
// the throw.
TEST(LoggerTest, PanicThrowsAfterWriting) {
  auto obs = NewObserver();
  EXPECT_THROW(obs.logger.Panic("bad state"), PanicError);
  EXPECT_EQ(obs.logs->Len(), 1u);
}

TEST(LoggerTest, FatalRunsTheFatalHook) {
  auto obs = NewObserver();
  int called = 0;
  // The hook replaces the exit, so `Fatal` returns here and the checks below can run.
  obs.logger.WithFatalHook([&] { ++called; }).Fatal("stop");
  EXPECT_EQ(called, 1);
  EXPECT_EQ(obs.logs->FilterLevel(Level::kFatal).size(), 1u);
}

// The child process writes the entry and exits; the parent then reads the file, which proves the
// entry was flushed first. Both must share `cfg.path`, so the child has to be forked from this
// point: one that re-ran the test from its start would create another directory. Exiting doesn't
// destroy local objects, so the child leaves `dir` in place for the parent.
TEST(LoggerTest, FatalEndsTheProcessWithStatusOne) {
  TempDir dir;
  Config cfg;
  cfg.path = (dir.path() / "node.log").string();
  EXPECT_EXIT(
      {
        auto log = BuildLogger(cfg);
        log->Fatal("加载失败");
      },
      ::testing::ExitedWithCode(1), "");
  EXPECT_NE(ReadFile(cfg.path).find("\"Level\":\"FATAL\""), std::string::npos);
}

TEST(GlobalTest, ReplaceAndRestore) {
  EXPECT_FALSE(L().Enabled(Level::kFatal));
  auto obs = NewObserver();
  auto restore = ReplaceGlobals(obs.logger);
  L().Info("via global");
  EXPECT_EQ(obs.logs->Len(), 1u);
  restore();
  L().Info("dropped");
  EXPECT_EQ(obs.logs->Len(), 1u);
}

// The RFC 3339 form drops the 250 ms and carries the offset; the "Time" form keeps the
// milliseconds and has no offset.
TEST(TimeTest, Rfc3339UsesTheLocalOffset) {
  EXPECT_EQ(FormatRfc3339(kStart), "2023-11-15T06:13:20+08:00");
  EXPECT_EQ(FormatTime(kStart), "2023-11-15 06:13:20.250");
}

// A bad level is not a build failure: the logger falls back to info and reports the problem in a
// single diagnostic line.
TEST(BuildLoggerTest, WarnsAboutUnknownLevelAndUsesInfo) {
  TempDir dir;
  Config cfg;
  cfg.path = (dir.path() / "node.log").string();
  cfg.level = "verbose";
  std::vector<std::string> diag;
  auto log = BuildLogger(cfg, {WithDiagnostic([&](std::string_view l) { diag.emplace_back(l); })});
  ASSERT_TRUE(log.ok());
  ASSERT_EQ(diag.size(), 1u);
  EXPECT_EQ(diag[0], "解析日志等级错误 unrecognized level: \"verbose\" level verbose 默认等级 info");
  EXPECT_FALSE(log->Enabled(Level::kDebug));
  EXPECT_TRUE(log->Enabled(Level::kInfo));
}

TEST(BuildLoggerTest, UpperAndLowerCaseLevelsAgree) {
  TempDir dir;
  for (std::string lvl : {"WARN", "warn"}) {
    Config cfg;
    cfg.path = (dir.path() / "node.log").string();
    cfg.level = lvl;
    int diag = 0;
    auto log = BuildLogger(cfg, {WithDiagnostic([&](std::string_view) { ++diag; })});
    ASSERT_TRUE(log.ok());
    EXPECT_EQ(diag, 0);
    EXPECT_FALSE(log->Enabled(Level::kInfo));
    EXPECT_TRUE(log->Enabled(Level::kWarn));
  }
}

TEST(BuildLoggerTest, ConsoleCopyComesFirstAndOnce) {
  TempDir dir;
  xsync::FakeClock clock(kStart);
  Config cfg;
  // The `sub` directory doesn't exist yet, so building the logger has to create it.
  cfg.path = (dir.path() / "sub" / "node.log").string();
  cfg.is_print_console = true;
  cfg.print_caller = true;
  std::string console;
  std::string file_at_console_time;
  auto log = BuildLogger(cfg, {WithClock(clock), WithSkipCaller(0), WithConsole([&](std::string_view l) {
                                 console += l;
                                 // Overwritten on each console line, so it must be checked after
                                 // the first entry and before the second, when the file would
                                 // already hold "one".
                                 file_at_console_time = ReadFile(cfg.path);
                               })});
  ASSERT_TRUE(log.ok());
  log->Info("one", String("domain", "a.com"));
  EXPECT_EQ(file_at_console_time, "");  // standard output first
  log->Warn("two");
  log->Sync();
  std::string file = ReadFile(cfg.path);
  // The callback adds no newline of its own, so equality with the file means each console line
  // arrives with its newline included.
  EXPECT_EQ(console, file);
  std::istringstream in(file);
  std::string line;
  std::vector<std::string> msgs;
  while (std::getline(in, line)) msgs.push_back(ordered_json::parse(line)["Msg"]);
  EXPECT_THAT(msgs, ::testing::ElementsAre("one", "two"));
  EXPECT_THAT(Keys(file.substr(0, file.find('\n'))),
              ::testing::ElementsAre("Level", "Time", "caller", "Msg", "domain"));
}

TEST(BuildLoggerTest, WithoutCallerAndConsole) {
  TempDir dir;
  Config cfg;
  cfg.path = (dir.path() / "node.log").string();
  std::string console;
  // The callback is supplied but `is_print_console` stays false, so it must not be called.
  auto log = BuildLogger(cfg, {WithConsole([&](std::string_view l) { console += l; })});
  ASSERT_TRUE(log.ok());
  log->Info("m");
  EXPECT_EQ(console, "");
  // There is no `Sync` before this read, so the entry has to be visible in the file once `Info`
  // returns.
  std::string file = ReadFile(cfg.path);
  EXPECT_THAT(Keys(file.substr(0, file.find('\n'))), ::testing::ElementsAre("Level", "Time", "Msg"));
}

TEST(BuildLoggerTest, AppendsToAnExistingFile) {
  TempDir dir;
  Config cfg;
  cfg.path = (dir.path() / "node.log").string();
  {
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // logger opens the file.
    std::ofstream(cfg.path) << "earlier\n";
  }
  auto log = BuildLogger(cfg);
  ASSERT_TRUE(log.ok());
  log->Info("m");
  // `rfind` with position 0 matches only at the start, making this a prefix check: the old line is
  // kept and the new object begins right after it.
  EXPECT_EQ(ReadFile(cfg.path).rfind("earlier\n{", 0), 0u);
}

TEST(BuildLoggerTest, UnwritablePathFails) {
  TempDir dir;
  { std::ofstream(dir.path() / "file") << "x"; }
  Config cfg;
  // A regular file stands where a directory is needed, so opening fails whatever the user's
  // permissions, even for root.
  cfg.path = (dir.path() / "file" / "node.log").string();
  EXPECT_FALSE(BuildLogger(cfg).ok());
}

}  // namespace
}  // namespace logkit
