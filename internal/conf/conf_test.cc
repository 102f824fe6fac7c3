/*
 * Checks the configuration record from TOML text to saved file: decoding, defaults, masking for
 * logs, and live changes through the wrapper. The wrapper tests work on a file in a temporary
 * folder; a typical one opens it with New, edits a copy from Load, hands that to Set, and then
 * compares the record and the file, and sometimes a log shared by the watchers. An error object is
 * true when it holds a failure, so ASSERT_FALSE around Set means that the change was accepted.
 * Tests that must drop privileges or set a process-wide limit do so in a forked child, which
 * reports through its exit code.
 */
#include "internal/conf/conf.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <thread>

#include "tests/support/temp_dir.h"

namespace conf {
namespace {

namespace fs = std::filesystem;

using testsupport::ReadText;
using testsupport::TempDir;
using testsupport::WriteText;

// Redirects standard error into a file while alive.
class StderrCapture {
 public:
  // Works on descriptor 2 rather than on a stream object, so output is caught whichever way it is
  // written, also from a child forked during the capture. The duplicate in saved_ is what Restore
  // later puts back.
  StderrCapture() {
    std::string tmpl = (fs::temp_directory_path() / "stderr.XXXXXX").string();
    // mkstemp writes the chosen name over the X characters, so it needs a writable buffer, and
    // path_ may be taken from tmpl only after this call.
    int fd = ::mkstemp(tmpl.data());
    path_ = tmpl;
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  // Restores first, so that standard error no longer points at the file when its name is removed.
  // After Text() the restore is already done and does nothing here.
  ~StderrCapture() {
    Restore();
    fs::remove(path_);
  }
  // Ends the capture before reading: whatever is written afterwards goes to the real standard
  // error, and a second call just reads the same file again.
  std::string Text() {
    Restore();
    return ReadText(path_);
  }

 private:
  // saved_ is both the descriptor and the flag: -1 means already restored. Without the reset,
  // Text() followed by the destructor would close the same number twice, and by then it could
  // belong to another open file.
  void Restore() {
    if (saved_ >= 0) {
      ::dup2(saved_, STDERR_FILENO);
      ::close(saved_);
      saved_ = -1;
    }
  }
  fs::path path_;
  int saved_ = -1;
};

// Where a key has a default, the value here differs from it, so a key that was not read cannot
// pass by luck: reservedPort is [80, 443] although the listen address would give 8888.
// unknownTopLevel stands for a key the record does not have; decoding must still succeed.
const char kFullFile[] = R"(# the node's settings
launchLock = "/run/lock"
initialization = true
httpStatsPath = "/stats"
dbPath = "/var/lib/node/data.db"
negativeLog = "/neg"
updateEnvironmentOption = ["A=1", "B=2"]
unknownTopLevel = "ignored"

[log]
logPrefix = "/var/log/node.log"
logLevel = "DEBUG"
fileMaxSize = 50
printConsole = true

[reportOption]
uploadUrl = "u1"
upSatatUrl = "http://stat"
upStatInterval = 30
unknownSiteFlows = "usf"
per10minute = "/p10"
pre1minute = "/p1"
uploadAddr = "ua"
realFlowPath = "/pipes/flow"
WAFLoggingPath = "/pipes/waf"
levelDBPath = "/ldb"
uploadWsUrl = "ws://x"
uploadHttpUrl = "http://up"
sendTimeoutForHttp = 7

[confOption]
savePath = "/save"
atsRoot = "/opt/ats"
tsOriginConfigPath = "/opt/ats/etc/trafficserver"
certPath = "ssl"
priPath = "key"
certOwnUid = 100
certOwnGid = 101
remapAppendLines = ["map a b"]
reservedPort = [80, 443]
logPipePath = "/pipes/report"
permanents = ["p"]
additionRawCacheTimes = ["dest_domain=x action=never-cache"]
IPResourcePath = "/ip.dat"

[confOption.unReloadableConf]
"records.config" = ["s/^CONFIG proxy.config.http.server_ports.*//"]
"storage.config" = []

[confOption.rabbitMqOption]
rabbitUrl = "amqp://node:brokerpass@mq:5672/"
rabbitExchangeName = "ex"
exchangeType = "direct"
routingKey = "rk"
queueName = "q"

[heartOption]
addr = "http://heart"
internal = 15

[tsMgrOption]
blackIpListFlushDuration = 9
launchShellPath = "/opt/ats/bin/trafficserver"
launchShellCommand = "start"
stopShellCommand = "stop"
ctlShellPath = "/opt/ats/bin/traffic_ctl"
checkIsRunningInternal = 3
AtsStartBeforeCommands = ["ulimit -n 65535"]

[[tsMgrOption.keepalive]]
name = "dns"
isRunning = "pgrep dns"
restart = "dns &"

[[tsMgrOption.keepalive]]
name = "ntp"
isRunning = "pgrep ntp"
restart = "ntp &"

[http]
listenAddr = "0.0.0.0:8888"
accessLog = "/var/log/access.log"
allowList = ["10.0.0.1"]
accessToken = "tok-very-secret"

[bbr]
addr = "http://bbr"
token = "bbr-secret"
)";

// Runs Decode without SetDefault, so each value checked here can only have come from the text. A
// new key of the record needs a line in kFullFile and a check here.
TEST(DecodeTest, ReadsEveryKey) {
  auto r = Decode(kFullFile, "full.toml");
  ASSERT_TRUE(r.ok()) << r.error().ToString();
  const entity::Conf& c = *r;
  EXPECT_EQ(c.launchLock, "/run/lock");
  EXPECT_TRUE(c.initialization);
  EXPECT_EQ(c.httpStatsPath, "/stats");
  EXPECT_EQ(c.dbPath, "/var/lib/node/data.db");
  EXPECT_EQ(c.negativeLog, "/neg");
  EXPECT_EQ(c.updateEnvironmentOption, (std::vector<std::string>{"A=1", "B=2"}));
  EXPECT_EQ(c.log.logPrefix, "/var/log/node.log");
  EXPECT_EQ(c.log.logLevel, "DEBUG");
  EXPECT_EQ(c.log.fileMaxSize, 50);
  EXPECT_TRUE(c.log.printConsole);
  const auto& rp = c.reportOption;
  EXPECT_EQ(rp.uploadUrl, "u1");
  EXPECT_EQ(rp.upSatatUrl, "http://stat");
  EXPECT_EQ(rp.upStatInterval, 30);
  EXPECT_EQ(rp.unknownSiteFlows, "usf");
  EXPECT_EQ(rp.per10minute, "/p10");
  EXPECT_EQ(rp.pre1minute, "/p1");
  EXPECT_EQ(rp.uploadAddr, "ua");
  EXPECT_EQ(rp.realFlowPath, "/pipes/flow");
  EXPECT_EQ(rp.WAFLoggingPath, "/pipes/waf");
  EXPECT_EQ(rp.levelDBPath, "/ldb");
  EXPECT_EQ(rp.uploadWsUrl, "ws://x");
  EXPECT_EQ(rp.uploadHttpUrl, "http://up");
  EXPECT_EQ(rp.sendTimeoutForHttp, 7);
  const auto& o = c.confOption;
  EXPECT_EQ(o.savePath, "/save");
  EXPECT_EQ(o.atsRoot, "/opt/ats");
  EXPECT_EQ(o.tsOriginConfigPath, "/opt/ats/etc/trafficserver");
  EXPECT_EQ(o.certPath, "ssl");
  EXPECT_EQ(o.priPath, "key");
  EXPECT_EQ(o.certOwnUid, 100);
  EXPECT_EQ(o.certOwnGid, 101);
  EXPECT_EQ(o.remapAppendLines, (std::vector<std::string>{"map a b"}));
  // The field is optional, and comparing it with a plain vector is false when it is absent, so
  // this checks presence and content at once.
  EXPECT_EQ(o.reservedPort, (std::vector<uint16_t>{80, 443}));
  EXPECT_EQ(o.logPipePath, "/pipes/report");
  EXPECT_EQ(o.permanents, (std::vector<std::string>{"p"}));
  EXPECT_EQ(o.additionRawCacheTimes, (std::vector<std::string>{"dest_domain=x action=never-cache"}));
  EXPECT_EQ(o.IPResourcePath, "/ip.dat");
  ASSERT_EQ(o.unReloadableConf.size(), 2u);
  EXPECT_EQ(o.unReloadableConf.at("records.config"),
            (std::vector<std::string>{"s/^CONFIG proxy.config.http.server_ports.*//"}));
  // A key with an empty list must stay in the map; it is one of the two entries counted above.
  EXPECT_TRUE(o.unReloadableConf.at("storage.config").empty());
  EXPECT_EQ(o.rabbitMqOption.rabbitUrl, "amqp://node:brokerpass@mq:5672/");
  EXPECT_EQ(o.rabbitMqOption.rabbitExchangeName, "ex");
  EXPECT_EQ(o.rabbitMqOption.exchangeType, "direct");
  EXPECT_EQ(o.rabbitMqOption.routingKey, "rk");
  EXPECT_EQ(o.rabbitMqOption.queueName, "q");
  EXPECT_EQ(c.heartOption.addr, "http://heart");
  EXPECT_EQ(c.heartOption.internal, 15);
  const auto& a = c.tsMgrOption;
  EXPECT_EQ(a.blackIpListFlushDuration, 9);
  EXPECT_EQ(a.launchShellPath, "/opt/ats/bin/trafficserver");
  EXPECT_EQ(a.launchShellCommand, "start");
  EXPECT_EQ(a.stopShellCommand, "stop");
  EXPECT_EQ(a.ctlShellPath, "/opt/ats/bin/traffic_ctl");
  EXPECT_EQ(a.checkIsRunningInternal, 3);
  EXPECT_EQ(a.AtsStartBeforeCommands, (std::vector<std::string>{"ulimit -n 65535"}));
  ASSERT_EQ(a.keepalive.size(), 2u);
  // Checking the second entry shows that repeated tables keep the order of the file and are not
  // merged.
  EXPECT_EQ(a.keepalive[1], (entity::KeepaliveCommand{"ntp", "pgrep ntp", "ntp &"}));
  EXPECT_EQ(c.http.listenAddr, "0.0.0.0:8888");
  EXPECT_EQ(c.http.accessLog, "/var/log/access.log");
  EXPECT_EQ(c.http.allowList, (std::vector<std::string>{"10.0.0.1"}));
  EXPECT_EQ(c.http.accessToken, "tok-very-secret");
  EXPECT_EQ(c.bbr.addr, "http://bbr");
  EXPECT_EQ(c.bbr.token, "bbr-secret");
}

// Defaults are filled on both sides because Encode leaves out the hidden pipe field. SetDefault
// rebuilds it from logPipePath; without the second call the two records would differ in that field
// alone.
TEST(DecodeTest, EncodeRoundTrips) {
  auto r = Decode(kFullFile, "full.toml");
  ASSERT_TRUE(r.ok());
  SetDefault(*r);
  auto back = Decode(Encode(*r), "encoded");
  ASSERT_TRUE(back.ok()) << back.error().ToString();
  SetDefault(*back);
  EXPECT_EQ(*back, *r);
  // Text that needs escaping survives too.
  entity::Conf c;
  // Mixes characters TOML must escape (quote, backslash, tab, newline, control byte 1) with plain
  // UTF-8. The hex escape ends at the letter l; a following letter from a to f would be taken as
  // part of it.
  c.log.logPrefix = "a \"quoted\" \\ back\tslash\nnew\x01line 中文";
  // The space makes this key invalid as a bare TOML key, so it only survives if the encoder quotes
  // it.
  c.confOption.unReloadableConf["weird key.config"] = {"x"};
  // Present but empty is a different state from absent. If the encoder dropped the empty list, the
  // decoded field would be absent and the comparison below would fail.
  c.confOption.reservedPort = std::vector<uint16_t>{};
  SetDefault(c);
  auto again = Decode(Encode(c), "encoded");
  ASSERT_TRUE(again.ok()) << again.error().ToString();
  SetDefault(*again);
  EXPECT_EQ(*again, c);
}

// Each text must be refused with an error that names the source and the offending key or place,
// while no part of a secret leaks into the message.
TEST(DecodeTest, WrongTypesAndBadSyntaxAreErrorsWithoutValues) {
  struct Case {
    const char* text;
    const char* mentions;
  };
  // The range cases are valid TOML integers that do not fit the field: 3000000000 is above
  // 2147483647, 70000 is above 65535, and -1 is below zero. For nested keys the expected fragment
  // is the full dotted path, so an operator can find the entry.
  const Case cases[] = {
      {"dbPath = 5\n", "dbPath"},
      {"[http]\nlistenAddr = 8080\naccessToken = \"tok-very-secret\"\n", "http.listenAddr"},
      {"[http]\naccessToken = 42\n", "http.accessToken"},
      {"log = \"x\"\n", "log"},
      {"[reportOption]\nsendTimeoutForHttp = 3000000000\n", "reportOption.sendTimeoutForHttp"},
      {"[reportOption]\nupStatInterval = 1.5\n", "reportOption.upStatInterval"},
      {"[confOption]\nreservedPort = [80, 70000]\n", "confOption.reservedPort"},
      {"[confOption]\nreservedPort = [-1]\n", "confOption.reservedPort"},
      {"[confOption]\nreservedPort = 80\n", "confOption.reservedPort"},
      {"[confOption.unReloadableConf]\n\"a\" = \"s\"\n", "confOption.unReloadableConf.a"},
      {"[tsMgrOption]\nkeepalive = [\"x\"]\n", "tsMgrOption.keepalive"},
      {"initialization = \"yes\"\n", "initialization"},
      {"[bbr]\ntoken = \"tok-very-secret\n", "2"},  // unterminated string: a syntax error on line 2
      {"dbPath = \"a\"\ndbPath = \"b\"\n", "dbPath"},
      // The reader quotes what it saw; none of it may be a secret.
      {"[http]\naccessToken = tok-very-secret\n", "bad.toml:2:"},
      {"[http]\naccessToken = \"tok-very\\secret\"\n", "escape"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = Decode(c.text, "bad.toml");
    ASSERT_FALSE(r.ok());
    std::string text = r.error().ToString();
    EXPECT_NE(text.find(c.mentions), std::string::npos) << text;
    EXPECT_NE(text.find("bad.toml"), std::string::npos) << text;
    EXPECT_EQ(text.find("tok-very-secret"), std::string::npos) << text;
    // A message might quote only the start of the bad token, which the search for the whole secret
    // would miss, so a short prefix is searched for as well.
    EXPECT_EQ(text.find("tok-v"), std::string::npos) << text;
    // The invalid escape in the last case is itself a piece of the token, so even these two
    // characters must not be quoted.
    EXPECT_EQ(text.find("\\s"), std::string::npos) << text;
  }
}

TEST(DefaultsTest, FillsEveryDefault) {
  entity::Conf c;
  c.http.listenAddr = "0.0.0.0:8080";
  SetDefault(c);
  EXPECT_EQ(c.confOption.additionRawCacheTimes,
            (std::vector<std::string>{"url_regex=.* scheme=http action=never-cache",
                                      "url_regex=.* scheme=https action=never-cache"}));
  EXPECT_EQ(c.tsMgrOption.blackIpListFlushDuration, 5);
  EXPECT_EQ(c.confOption.logPipePath, "/opt/ats/var/log/trafficserver/report.pipe");
  EXPECT_EQ(c.reportOption.WAFLoggingPath, "/opt/ats/var/log/trafficserver/firewall.pipe");
  EXPECT_EQ(c.tsMgrOption.AtsAccessLogNamedPipe, "/opt/ats/var/log/trafficserver/report.pipe");
  EXPECT_EQ(c.dbPath, "./data.db");
  EXPECT_EQ(c.launchLock, "./corvane-launch.lock");
  EXPECT_EQ(c.confOption.reservedPort, (std::vector<uint16_t>{8080}));
  EXPECT_EQ(c.tsMgrOption.checkIsRunningInternal, 5);
  EXPECT_EQ(c.reportOption.per10minute, "/opt/ats/var/log/node/per10.log");
  EXPECT_EQ(c.reportOption.pre1minute, "/opt/ats/var/log/node/per1m.log");
  EXPECT_EQ(c.reportOption.sendTimeoutForHttp, 10);
  EXPECT_EQ(c.reportOption.upStatInterval, 1);

  // The hidden pipe path always follows logPipePath.
  entity::Conf d;
  d.confOption.logPipePath = "/p";
  // Unlike the other fields, this one is assigned without looking at its old value, so a stale
  // path must be overwritten.
  d.tsMgrOption.AtsAccessLogNamedPipe = "/stale";
  // Without a colon the whole text is the port, so this parses as port 1 and SetDefault prints no
  // failure line.
  d.http.listenAddr = "1";
  SetDefault(d);
  EXPECT_EQ(d.tsMgrOption.AtsAccessLogNamedPipe, "/p");
}

// Only an exact 0 becomes 1, and only values above 59 are cut to 59. So 100 gives 59, while 59 and
// 7 stay, and -3 passes through unchanged.
TEST(DefaultsTest, UpStatIntervalIsBounded) {
  for (auto [in, out] : {std::pair<int64_t, int64_t>{0, 1}, {100, 59}, {59, 59}, {-3, -3}, {7, 7}}) {
    entity::Conf c;
    c.http.listenAddr = ":1";
    c.reportOption.upStatInterval = in;
    SetDefault(c);
    EXPECT_EQ(c.reportOption.upStatInterval, out) << in;
  }
  // Zero is the mark for a value that is not set; negative numbers are kept as given and do not
  // turn into the defaults 5 and 10.
  entity::Conf neg;
  neg.http.listenAddr = ":1";
  neg.tsMgrOption.checkIsRunningInternal = -2;
  neg.reportOption.sendTimeoutForHttp = -1;
  SetDefault(neg);
  EXPECT_EQ(neg.tsMgrOption.checkIsRunningInternal, -2);
  EXPECT_EQ(neg.reportOption.sendTimeoutForHttp, -1);
}

// Runs each address through ListenPort alone and then through SetDefault, which must store the
// port silently, or leave the list absent and print one diagnostic line.
TEST(DefaultsTest, ReservedPortComesFromTheListenAddress) {
  struct Case {
    const char* addr;
    std::optional<uint16_t> port;
  };
  // The accepted spellings are the same number: 0x1F90 is 4096 + 3840 + 144 = 8080, and octal
  // 17620 is 4096 + 3584 + 384 + 16 = 8080. A single underscore may stand between digits or after
  // the prefix, but not at either end or doubled. [::1]:8080 fails because the split is at the
  // first colon, which leaves :1]:8080.
  const Case cases[] = {
      {"0.0.0.0:8080", 8080}, {":8080", 8080},      {"8080", 8080},    {"[::1]:8080", std::nullopt},
      {"0x1F90", 8080},       {"0X1f90", 8080},     {"017620", 8080},  {"0o17620", 8080},
      {"0b1111110010000", 8080}, {"8_080", 8080},   {"0x_1F90", 8080}, {"80_", std::nullopt},
      {"8__0", std::nullopt}, {"_80", std::nullopt}, {"65535", 65535},  {"65536", std::nullopt},
      {"0", 0},               {"", std::nullopt},   {"host:", std::nullopt}, {"+80", std::nullopt},
      {"0x", std::nullopt},   {"08", std::nullopt}, {"a:b:80", std::nullopt}, {"80 ", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr);
    EXPECT_EQ(ListenPort(c.addr), c.port);
    entity::Conf conf;
    conf.http.listenAddr = c.addr;
    // A new capture for each case, so that the line printed by one address cannot be mistaken for
    // output of the next.
    StderrCapture err;
    SetDefault(conf);
    std::string logged = err.Text();
    if (c.port) {
      EXPECT_EQ(conf.confOption.reservedPort, (std::vector<uint16_t>{*c.port}));
      EXPECT_EQ(logged, "");
    } else {
      EXPECT_FALSE(conf.confOption.reservedPort.has_value());
      EXPECT_NE(logged.find("parse listen address failed\n"), std::string::npos) << logged;
      // Plain diagnostic line: "YYYY/MM/DD HH:MM:SS " in front.
      EXPECT_EQ(logged.size(), 20 + std::string("parse listen address failed\n").size());
      // The 20 characters in front are 10 for the date, a space, 8 for the time and a space. Index
      // 4 is thus the slash after the year, and index 13 the colon after the hour.
      EXPECT_EQ(logged[4], '/');
      EXPECT_EQ(logged[13], ':');
    }
  }
  // An explicitly empty list stays empty.
  auto r = Decode("[confOption]\nreservedPort = []\n[http]\nlistenAddr = \":8080\"\n", "x");
  ASSERT_TRUE(r.ok());
  SetDefault(*r);
  // Had the empty list been taken for an absent one, the address :8080 would have filled it with
  // 8080.
  ASSERT_TRUE(r->confOption.reservedPort.has_value());
  EXPECT_TRUE(r->confOption.reservedPort->empty());
}

// Looks for each secret of the full file in the masked text, and also checks that ordinary values
// stay readable, since a log with everything masked would be of no use.
TEST(RedactedTest, MasksSecrets) {
  auto r = Decode(kFullFile, "full.toml");
  ASSERT_TRUE(r.ok());
  std::string text = Redacted(*r);
  EXPECT_EQ(text.find("tok-very-secret"), std::string::npos);
  EXPECT_EQ(text.find("bbr-secret"), std::string::npos);
  EXPECT_EQ(text.find("brokerpass"), std::string::npos);
  // Only the password inside the URL is replaced; scheme, user, host and port stay, so the log
  // still shows which broker is configured.
  EXPECT_NE(text.find("amqp://node:xxxxx@mq:5672/"), std::string::npos) << text;
  EXPECT_NE(text.find("listenAddr = \"0.0.0.0:8888\""), std::string::npos);
  // Empty secrets stay empty, so a reader sees that none is set.
  entity::Conf c;
  EXPECT_NE(Redacted(c).find("accessToken = \"\""), std::string::npos);
}

// ---- the wrapper ----

class Watch final : public Watcher {
 public:
  // Several watchers write into one log, so the order of calls between them shows as a single
  // sequence. The log is borrowed and must outlive the watcher. The wrapper is reached through a
  // second pointer that is followed only at commit time, and it may be left null.
  Watch(std::string name, std::vector<std::string>* log, Wrapper** wrapper = nullptr)
      : name_(std::move(name)), log_(log), wrapper_(wrapper) {}
  // Records the call before deciding, so a refusal shows in the log too. The access log value
  // serves as the name of a record: a change from a to bad seen by b reads b.verify a->bad.
  xerrors::Error Verify(const entity::Conf* old, const entity::Conf& proposed) override {
    log_->push_back(name_ + ".verify " + (old ? old->http.accessLog : "<none>") + "->" + proposed.http.accessLog);
    // An empty reject_ means accept everything; without that check, a record with an empty access
    // log would be refused.
    if (!reject_.empty() && proposed.http.accessLog == reject_) return xerrors::Error::Plain(name_ + " refuses");
    return {};
  }
  // Load is called here while Set holds its mutex. That works because Load only reads the atomic
  // pointer; calling Set from here would block on the same mutex.
  void Commit(const entity::Conf* old, const entity::Conf& accepted) override {
    log_->push_back(name_ + ".commit " + (old ? old->http.accessLog : "<none>") + "->" + accepted.http.accessLog);
    // The record being replaced is still what Load returns.
    if (wrapper_ && *wrapper_) seen_during_commit_ = (*wrapper_)->Load().http.accessLog;
  }
  std::string reject_;
  std::string seen_during_commit_;

 private:
  std::string name_;
  std::vector<std::string>* log_;
  Wrapper** wrapper_;
};

// The TOML comments matter: a rewrite drops them, so comparing the file with this text shows
// whether it was written at all. There is no reservedPort, so loading derives 8080 from the listen
// address.
const char kSmallFile[] = R"(# hand-written, with a comment
[http]
listenAddr = "127.0.0.1:8080"   # loopback
accessLog = "a"
accessToken = "tok-very-secret"
[bbr]
addr = ""
)";

// The file is opened without the create flag, so a mistyped path gives an error that names it and
// not a new empty configuration.
TEST(WrapperTest, MissingFileIsAnErrorAndIsNotCreated) {
  TempDir dir;
  auto r = New((dir / "config.toml").string());
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().ToString().find("config.toml"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir / "config.toml"));
  EXPECT_FALSE(LoadFile((dir / "config.toml").string()).ok());
}

// The folder is opened to everyone while the file is read-only, so the refusal can only come from
// the file's own mode. It comes from opening read-write, although loading only reads.
TEST(WrapperTest, AFileTheAgentCannotWriteCannotBeLoaded) {
  TempDir dir;
  auto path = dir / "config.toml";
  WriteText(path, kSmallFile);
  fs::permissions(path, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  fs::permissions(dir.path(), fs::perms::all);
  // Root may write anything; check as an ordinary user in a child process.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child ends with _exit, which runs no destructors, so its copy of dir does not touch the
    // folder the parent still uses. Code 3 means the privileges could not be dropped, 1 that a
    // load succeeded, and 0 that both calls refused.
    if (geteuid() == 0 && setresuid(65534, 65534, 65534) != 0) _exit(3);
    bool refused = !New(path.string()).ok() && !LoadFile(path.string()).ok();
    _exit(refused ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Set returns at the first refusal, before it encodes or writes anything, so the file must still
// match byte for byte, with its comments.
TEST(WrapperTest, RefusedChangeLeavesFileAndRecordAndSkipsCommits) {
  TempDir dir;
  auto path = dir / "config.toml";
  WriteText(path, kSmallFile);
  auto w = New(path.string());
  ASSERT_TRUE(w.ok()) << w.error().ToString();
  std::vector<std::string> log;
  Watch a("a", &log), b("b", &log), c("c", &log);
  b.reject_ = "bad";
  (*w)->Subscript(&a);
  (*w)->Subscript(&b);
  (*w)->Subscript(&c);
  auto next = (*w)->Load();
  next.http.accessLog = "bad";
  auto err = (*w)->Set(next);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "b refuses");
  // Later watchers are not asked; nobody commits.
  EXPECT_EQ(log, (std::vector<std::string>{"a.verify a->bad", "b.verify a->bad"}));
  EXPECT_EQ(ReadText(path), kSmallFile);
  EXPECT_EQ((*w)->Load().http.accessLog, "a");
  // Also shows that a refused change leaves no temporary file behind.
  EXPECT_EQ(dir.Names(), (std::vector<std::string>{"config.toml"}));
}

// A component that holds the wrapper and watches it, as the uploader does
// through the generator: kept weakly, it goes with its last owner, and the
// wrapper with it.
TEST(WrapperTest, AWeaklyKeptWatcherHoldingTheWrapperLeavesNoCycle) {
  TempDir dir;
  auto path = dir / "config.toml";
  WriteText(path, kSmallFile);
  auto w = New(path.string());
  ASSERT_TRUE(w.ok());
  std::vector<std::string> log;
  // Holds the wrapper strongly and passes the calls to an inner Watch for recording. If the
  // wrapper held it strongly in return, neither reference count could reach zero.
  struct Holder final : public Watcher {
    Holder(std::shared_ptr<Wrapper> w, std::vector<std::string>* log) : wrapper(std::move(w)), inner("h", log) {}
    xerrors::Error Verify(const entity::Conf* old, const entity::Conf& p) override { return inner.Verify(old, p); }
    void Commit(const entity::Conf* old, const entity::Conf& a) override { inner.Commit(old, a); }
    std::shared_ptr<Wrapper> wrapper;
    Watch inner;
  };
  auto holder = std::make_shared<Holder>(*w, &log);
  (*w)->SubscriptWeak(holder);
  auto next = (*w)->Load();
  next.http.accessLog = "b";
  ASSERT_FALSE((*w)->Set(next));
  EXPECT_EQ(log, (std::vector<std::string>{"h.verify a->b", "h.commit a->b"}));

  // Weak pointers let the test see when each object is destroyed without keeping it alive.
  std::weak_ptr<Wrapper> wrapper = *w;
  std::weak_ptr<Holder> watcher = holder;
  // This is the last strong reference, as the wrapper keeps only a forwarder with a weak pointer.
  // The holder goes at once and releases its share of the wrapper.
  holder.reset();
  EXPECT_TRUE(watcher.expired());
  // The wrapper goes on without it.
  next.http.accessLog = "c";
  EXPECT_FALSE((*w)->Set(next));
  // The forwarder stays subscribed, but with its target gone it accepts every record and commits
  // nothing, so the log keeps the two entries from the first change.
  EXPECT_EQ(log.size(), 2u);
  w->reset();
  EXPECT_TRUE(wrapper.expired());
}

// Follows one accepted change from the watchers to the file, then reloads an edited copy of that
// file, and saves once more over the replaced file.
TEST(WrapperTest, AcceptedChangeRewritesTheFileAndCommitsInOrder) {
  TempDir dir;
  auto path = dir / "config.toml";
  WriteText(path, kSmallFile);
  ::chmod(path.c_str(), 0640);
  auto w = New(path.string());
  ASSERT_TRUE(w.ok());
  Wrapper* raw = w->get();
  std::vector<std::string> log;
  Watch a("a", &log, &raw), b("b", &log);
  (*w)->Subscript(&a);
  (*w)->Subscript(&b);
  auto next = (*w)->Load();
  next.http.accessLog = "b";
  next.http.listenAddr = "127.0.0.1:9090";
  ASSERT_FALSE((*w)->Set(next));
  // Every Verify comes before the first Commit. Interleaving them would let an early watcher adopt
  // a record that a later one then refuses.
  EXPECT_EQ(log, (std::vector<std::string>{"a.verify a->b", "b.verify a->b", "a.commit a->b", "b.commit a->b"}));
  // Set stores the new record only after the last Commit, so a watcher that calls Load during its
  // own still gets a.
  EXPECT_EQ(a.seen_during_commit_, "a");
  EXPECT_EQ((*w)->Load().http.accessLog, "b");

  // The whole record in the canonical layout, defaults written out, the
  // comments gone; the reserved port is the one derived at load time.
  std::string text = ReadText(path);
  EXPECT_EQ(text, Encode((*w)->Load()));
  EXPECT_EQ(text.find("#"), std::string::npos);
  // With start position 0, rfind can only match at the beginning, so this is a prefix test: the
  // text must open with this key.
  EXPECT_EQ(text.rfind("dbPath = \"./data.db\"\n", 0), 0u) << text;
  EXPECT_NE(text.find("\n[http]\n  accessLog = \"b\"\n  accessToken = \"tok-very-secret\"\n  allowList = []\n"
                      "  listenAddr = \"127.0.0.1:9090\"\n"),
            std::string::npos)
      << text;
  // New had already filled the list with 8080, so the SetDefault inside Set finds it present and
  // does not derive 9090 from the new address.
  EXPECT_NE(text.find("  reservedPort = [8080]\n"), std::string::npos);
  EXPECT_NE(text.find("  sendTimeoutForHttp = 10\n"), std::string::npos);
  // The file holds secrets: a wider mode is narrowed to the owner; no
  // temporary file left.
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask keeps the permission and special bits and drops the file type that st_mode also
  // carries.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(dir.Names(), (std::vector<std::string>{"config.toml"}));

  // Once written, the reserved port no longer follows the listen address.
  std::string edited = text;
  auto pos = edited.find("127.0.0.1:9090");
  edited.replace(pos, 14, "127.0.0.1:7070");
  WriteText(path, edited);
  auto reread = LoadFile(path.string());
  ASSERT_TRUE(reread.ok());
  // The rewrite spelled the list out in the file, and a port is derived only when the list is
  // absent, hence 8080 although the address now ends in 7070.
  EXPECT_EQ(reread->confOption.reservedPort, (std::vector<uint16_t>{8080}));

  // A second change goes to the same (replaced) file.
  next = (*w)->Load();
  next.http.accessLog = "c";
  ASSERT_FALSE((*w)->Set(next));
  auto again = LoadFile(path.string());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->http.accessLog, "c");
}

// An editor that saves by rename (or "sed -i") replaces the file: a change
// accepted afterwards must land at the path, where the next start-up reads.
TEST(WrapperTest, ChangeAfterTheFileWasReplacedGoesToThePath) {
  TempDir dir;
  auto path = dir / "config.toml";
  WriteText(path, kSmallFile);
  auto w = New(path.string());
  ASSERT_TRUE(w.ok());
  // Keep a second name for the file read at start-up, then replace the path.
  fs::create_hard_link(path, dir / "opened.toml");
  std::string edited = kSmallFile;
  // 15 is the length of the text searched for, including both quotes.
  edited.replace(edited.find("accessLog = \"a\""), 15, "accessLog = \"e\"");
  WriteText(dir / "edited.toml", edited);
  // After the rename the path names a different file, while opened.toml still names the one that
  // New read.
  fs::rename(dir / "edited.toml", path);

  // The reload reads the path; the next change is saved there.
  auto reread = LoadFile(path.string());
  ASSERT_TRUE(reread.ok());
  // Takes the edited file over as the live record, as a reload would. The second change below then
  // starts from e and must not bring back the old a.
  ASSERT_FALSE((*w)->Set(*reread));
  auto next = (*w)->Load();
  EXPECT_EQ(next.http.accessLog, "e");
  next.http.allowList = {"10.0.0.1"};
  ASSERT_FALSE((*w)->Set(next));
  auto saved = LoadFile(path.string());
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved->http.accessLog, "e");
  EXPECT_EQ(saved->http.allowList, (std::vector<std::string>{"10.0.0.1"}));
  // The file read at start-up is untouched, so neither save went to it.
  EXPECT_EQ(ReadText(dir / "opened.toml"), kSmallFile);
}

// Without a writable folder the change cannot be saved: the caller gets a
// catalogue error with a reason, start-up has warned, nothing changed.
TEST(WrapperTest, UnwritableFolderFailsTheChangeWithOperationFailed) {
  TempDir dir;
  fs::create_directory(dir / "ro");
  auto path = dir / "ro" / "config.toml";
  WriteText(path, kSmallFile);
  // Must start before the fork: the child inherits the redirected descriptor, and the warning that
  // New prints there lands in the file the parent reads.
  StderrCapture capture;
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The file stays writable (New opens it read-write); only the folder is
    // closed. Root writes anywhere, so drop to an ordinary user for this.
    if (geteuid() == 0) {
      // The file is given to the ordinary user, but its folder keeps its owner with mode 0755.
      // That user can then open the file read-write, yet cannot create or rename anything beside
      // it.
      if (::chown(path.c_str(), 65534, 65534) != 0 || ::chmod(dir.path().c_str(), 0755) != 0 ||
          ::chmod((dir / "ro").c_str(), 0755) != 0)
        _exit(2);
      // The group is changed first, because once the user ID is dropped the process no longer has
      // the right to change its group.
      if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(3);
    } else if (::chmod((dir / "ro").c_str(), 0555) != 0) {
      _exit(2);
    }
    auto w = New(path.string());
    if (!w.ok()) _exit(4);
    auto next = (*w)->Load();
    next.http.accessLog = "never";
    xerrors::Error err = (*w)->Set(next);
    xerrors::Error se = xerrors::FromError(err);
    // Each check in the child has its own exit code, so the value seen by the parent tells which
    // step failed.
    if (!err || se.code() != 500 || se.reason() != "OperationFailed") _exit(5);
    if (se.Meta("describe").empty()) _exit(6);
    // Set returns the save error before any Commit and before storing the record, so the old value
    // is still the live one.
    if ((*w)->Load().http.accessLog != "a") _exit(7);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ::chmod((dir / "ro").c_str(), 0755);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Read only after waitpid, when the child has finished writing.
  EXPECT_NE(capture.Text().find("is not writable"), std::string::npos);
  EXPECT_EQ(ReadText(path), kSmallFile);
}

// A plain rename onto the link would replace the link itself and leave the real file with the old
// text. The save has to reach the target instead, and this checks both names.
TEST(WrapperTest, SymbolicLinkStaysALinkAndItsTargetIsReplaced) {
  TempDir dir;
  fs::create_directory(dir / "real");
  WriteText(dir / "real" / "config.toml", kSmallFile);
  fs::create_symlink("real/config.toml", dir / "config.toml");
  auto w = New((dir / "config.toml").string());
  ASSERT_TRUE(w.ok());
  auto next = (*w)->Load();
  next.http.accessLog = "via-link";
  ASSERT_FALSE((*w)->Set(next));
  EXPECT_TRUE(fs::is_symlink(dir / "config.toml"));
  auto back = LoadFile((dir / "real" / "config.toml").string());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->http.accessLog, "via-link");
}

// A write that fails half-way (here: the file-size limit) leaves the old
// file whole, not truncated or cut short.
TEST(WrapperTest, FailedRewriteKeepsTheOldFileWhole) {
  TempDir dir;
  auto path = dir / "config.toml";
  WriteText(path, kSmallFile);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // By default this signal ends the process. When it is ignored, a write beyond the limit fails
    // with an error that Set can return.
    std::signal(SIGXFSZ, SIG_IGN);
    auto w = New(path.string());
    if (!w.ok()) _exit(2);
    // 64 bytes is less than the encoded record needs, so the write breaks off part-way. The limit
    // is set after New, and in the child only, so that the test process itself is not bound by it.
    struct rlimit lim {
      64, 64
    };
    if (setrlimit(RLIMIT_FSIZE, &lim) != 0) _exit(3);
    auto next = (*w)->Load();
    next.http.accessLog = "never";
    auto err = (*w)->Set(next);
    if (!err) _exit(4);
    if ((*w)->Load().http.accessLog != "a") _exit(5);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(ReadText(path), kSmallFile);
  // The partly written temporary file must be gone as well.
  EXPECT_EQ(dir.Names(), (std::vector<std::string>{"config.toml"}));
}

// Set decodes its own encoded text before writing, and returns that error with the file and the
// record unchanged.
TEST(WrapperTest, RecordThatWouldNotLoadAgainIsRefused) {
  TempDir dir;
  auto path = dir / "config.toml";
  WriteText(path, kSmallFile);
  auto w = New(path.string());
  ASSERT_TRUE(w.ok());
  auto next = (*w)->Load();
  // The bytes FF and FE do not occur in valid UTF-8, so the encoded text cannot be read back.
  next.http.accessLog = "\xff\xfe not utf-8";
  EXPECT_TRUE((*w)->Set(next));
  EXPECT_EQ(ReadText(path), kSmallFile);
  EXPECT_EQ((*w)->Load().http.accessLog, "a");
}

// Changes a list inside a map, a list of tables and an optional list in one copy; none of it may
// show in the next one, so nested containers must not be shared.
TEST(WrapperTest, LoadReturnsAnIndependentCopy) {
  TempDir dir;
  auto path = dir / "config.toml";
  WriteText(path, kFullFile);
  auto w = New(path.string());
  ASSERT_TRUE(w.ok());
  auto copy = (*w)->Load();
  copy.confOption.unReloadableConf["records.config"].push_back("changed");
  copy.tsMgrOption.keepalive.clear();
  copy.confOption.reservedPort->push_back(1);
  auto fresh = (*w)->Load();
  EXPECT_EQ(fresh.confOption.unReloadableConf["records.config"].size(), 1u);
  EXPECT_EQ(fresh.tsMgrOption.keepalive.size(), 2u);
  EXPECT_EQ(fresh.confOption.reservedPort, (std::vector<uint16_t>{80, 443}));
  // The hidden field is not in the file; New filled it from logPipePath, and Load copies it along
  // with the rest.
  EXPECT_EQ(fresh.tsMgrOption.AtsAccessLogNamedPipe, "/pipes/report");
}

// Readers never see a half-replaced record while Set runs.
TEST(WrapperTest, LoadSeesWholeRecordsDuringSets) {
  // Each record has the same text in accessLog and accessToken, including the starting file with 0
  // in both, so a reader that sees them differ has seen parts of two records.
  TempDir dir;
  auto path = dir / "config.toml";
  WriteText(path, "[http]\naccessLog = \"0\"\naccessToken = \"0\"\n");
  auto w = New(path.string());
  ASSERT_TRUE(w.ok());
  std::atomic<bool> stop{false};
  std::atomic<int> mismatches{0};
  std::thread reader([&] {
    while (!stop) {
      // Both fields are read through one pointer, which also keeps that record alive if Set
      // replaces it meanwhile. Two separate calls could return different records and report a
      // false mismatch.
      auto c = (*w)->Current();
      if (c->http.accessLog != c->http.accessToken) ++mismatches;
    }
  });
  for (int i = 1; i <= 50; ++i) {
    auto next = (*w)->Load();
    next.http.accessLog = next.http.accessToken = std::to_string(i);
    ASSERT_FALSE((*w)->Set(next));
  }
  // The reader loops until it sees this flag, so it has to be set before the join, which would
  // otherwise never return.
  stop = true;
  reader.join();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ((*w)->Load().http.accessLog, "50");
}

}  // namespace
}  // namespace conf
