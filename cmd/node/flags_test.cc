/*
 * Checks the command line parser, the usage text and the argument filter for the background copy.
 * The two parser tests are tables: each row goes through ParseFlags, and the result is compared
 * with the expected fields or the exact error message. The other tests compare fixed inputs with
 * fixed outputs.
 */
#include "cmd/node/flags.h"

#include <gtest/gtest.h>

namespace node {
namespace {

using Args = std::vector<std::string>;

TEST(FlagsTest, AcceptsOneOrTwoHyphensAndBothValueForms) {
  struct Case {
    Args args;
    bool version;
    std::string c;
    bool daemon;
    std::string pidfile;
  };
  // In the last row "-c" takes the next word as its value although it looks like a flag, so
  // version stays false.
  const Case cases[] = {
      {{}, false, "./config.toml", false, ""},
      {{"-version"}, true, "./config.toml", false, ""},
      {{"--version"}, true, "./config.toml", false, ""},
      {{"-version=false"}, false, "./config.toml", false, ""},
      {{"-c", "/etc/n.toml"}, false, "/etc/n.toml", false, ""},
      {{"--c=/etc/n.toml"}, false, "/etc/n.toml", false, ""},
      {{"-c=", "-daemon"}, false, "", true, ""},
      {{"-daemon=1", "--pidfile", "/run/n.pid"}, false, "./config.toml", true, "/run/n.pid"},
      {{"-daemon=F"}, false, "./config.toml", false, ""},
      // A truth-value flag takes no separate value: "false" ends the flags.
      {{"-daemon", "false", "-version"}, false, "./config.toml", true, ""},
      {{"-c", "a", "--", "-version"}, false, "a", false, ""},
      {{"positional", "-version"}, false, "./config.toml", false, ""},
      {{"-c", "-version"}, false, "-version", false, ""},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (auto& a : c.args) joined += a + " ";
    // Names the row's arguments in a failure message, since all rows share the same checks.
    SCOPED_TRACE(joined);
    auto r = ParseFlags(c.args);
    // A failed ASSERT leaves the whole test, so the rows after it are not run.
    ASSERT_FALSE(r.err) << r.err.message();
    EXPECT_FALSE(r.help);
    EXPECT_EQ(r.flags.version, c.version);
    EXPECT_EQ(r.flags.c, c.c);
    EXPECT_EQ(r.flags.daemon, c.daemon);
    EXPECT_EQ(r.flags.pidfile, c.pidfile);
  }
}

TEST(FlagsTest, BadCommandLinesAreErrors) {
  struct Case {
    Args args;
    std::string message;
  };
  // An unknown flag is reported with one hyphen however it was typed, so "--config" gives
  // "-config", while a syntax error quotes the argument unchanged.
  const Case cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--config", "a"}, "flag provided but not defined: -config"},
      {{"-c"}, "flag needs an argument: -c"},
      {{"-daemon=maybe"}, "invalid boolean value \"maybe\" for -daemon: parse error"},
      {{"---c"}, "bad flag syntax: ---c"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto r = ParseFlags(c.args);
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err.message(), c.message);
  }
  // Help is a separate result and not an error, so it is checked outside the table.
  EXPECT_TRUE(ParseFlags({"-h"}).help);
  EXPECT_TRUE(ParseFlags({"--help"}).help);
}

TEST(FlagsTest, UsageListsEveryFlag) {
  auto u = Usage("node");
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // check.
  EXPECT_EQ(u.rfind("Usage of node:\n", 0), 0u);
  for (const char* part : {"-c string", "config path (default \"./config.toml\")", "-daemon", "turn to daemon process",
                           "-pidfile string", "systemd pid file", "-version"}) {
    EXPECT_NE(u.find(part), std::string::npos) << part;
  }
}

TEST(FlagsTest, DaemonChildDropsEveryFormOfTheDaemonFlag) {
  EXPECT_EQ(DaemonChildArgs({"/bin/node", "-daemon", "-c", "/etc/n.toml"}), (Args{"/bin/node", "-c", "/etc/n.toml"}));
  EXPECT_EQ(DaemonChildArgs({"./node", "--daemon", "-c=x", "-daemon=true", "--daemon=1", "-pidfile", "p"}),
            (Args{"./node", "-c=x", "-pidfile", "p"}));
  // The program path is kept whatever it is called; look-alikes stay.
  EXPECT_EQ(DaemonChildArgs({"-daemon", "-daemonize"}), (Args{"-daemon", "-daemonize"}));
}

}  // namespace
}  // namespace node
