#pragma once
// The node's configuration record, as read from and written to the TOML
// configuration file. Field names are the file's keys. Values are plain data:
// copying a Conf copies everything (the wrapper's Load hands out such copies).
//
// Fields marked "not read" are kept so that a rewrite of the file keeps them.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace entity {

struct LogConfiguration {
  std::string logPrefix;   // full path of the agent's log file
  std::string logLevel;    // debug, info, warn, error, dpanic, panic or fatal; empty reads as info
  int64_t fileMaxSize = 0;  // megabytes; 0: the rotating writer's default
  bool printConsole = false;
  bool operator==(const LogConfiguration&) const = default;
};

struct ReportConfiguration {
  std::string uploadUrl;  // not read
  std::string upSatatUrl;
  int64_t upStatInterval = 0;  // not read; defaults to 1, at most 59
  std::string unknownSiteFlows;  // not read
  std::string per10minute;       // not read
  std::string pre1minute;
  std::string uploadAddr;  // not read
  std::string realFlowPath;
  std::string WAFLoggingPath;
  std::string levelDBPath;
  std::string uploadWsUrl;  // not read
  std::string uploadHttpUrl;
  int32_t sendTimeoutForHttp = 0;  // seconds
  bool operator==(const ReportConfiguration&) const = default;
};

struct RabbitMQConfiguration {
  std::string rabbitUrl;  // may carry a password: never log it (see Redacted)
  std::string rabbitExchangeName;
  std::string exchangeType;
  std::string routingKey;
  std::string queueName;
  bool operator==(const RabbitMQConfiguration&) const = default;
};

struct ConfigurationOption {
  std::string savePath;
  std::string atsRoot;
  std::string tsOriginConfigPath;
  std::string certPath;
  std::string priPath;
  std::map<std::string, std::vector<std::string>> unReloadableConf;
  int64_t certOwnUid = 0;  // not read
  int64_t certOwnGid = 0;  // not read
  std::vector<std::string> remapAppendLines;  // not read
  // Absent (nullopt) differs from present and empty: only an absent list is
  // filled with the listen port by SetDefault.
  std::optional<std::vector<uint16_t>> reservedPort;
  std::string logPipePath;
  std::vector<std::string> permanents;  // not read
  std::vector<std::string> additionRawCacheTimes;
  RabbitMQConfiguration rabbitMqOption;
  std::string IPResourcePath;
  bool operator==(const ConfigurationOption&) const = default;
};

struct HeartUpConfig {
  std::string addr;
  int64_t internal = 0;  // heartbeat period, seconds
  bool operator==(const HeartUpConfig&) const = default;
};

struct KeepaliveCommand {
  std::string name;
  std::string isRunning;  // check command
  std::string restart;    // start command
  bool operator==(const KeepaliveCommand&) const = default;
};

struct AtsConfiguration {
  int64_t blackIpListFlushDuration = 0;  // not read
  std::string launchShellPath;
  std::string launchShellCommand;
  std::string stopShellCommand;
  std::string ctlShellPath;
  int64_t checkIsRunningInternal = 0;  // seconds
  std::vector<std::string> AtsStartBeforeCommands;
  std::vector<KeepaliveCommand> keepalive;
  // Never read from or written to the file: SetDefault copies
  // confOption.logPipePath here.
  std::string AtsAccessLogNamedPipe;
  bool operator==(const AtsConfiguration&) const = default;
};

struct HttpConfiguration {
  std::string listenAddr;
  std::string accessLog;
  std::vector<std::string> allowList;  // not read
  std::string accessToken;  // secret: never log it (see Redacted)
  bool operator==(const HttpConfiguration&) const = default;
};

struct CompileBBRConfiguration {
  std::string addr;
  std::string token;  // secret: never log it (see Redacted)
  bool operator==(const CompileBBRConfiguration&) const = default;
};

struct Conf {
  std::string launchLock;  // not read
  bool initialization = false;  // not read
  std::string httpStatsPath;  // not read
  LogConfiguration log;
  std::string dbPath;
  std::string negativeLog;  // not read
  ReportConfiguration reportOption;
  ConfigurationOption confOption;
  HeartUpConfig heartOption;
  AtsConfiguration tsMgrOption;
  std::vector<std::string> updateEnvironmentOption;  // not read
  HttpConfiguration http;
  CompileBBRConfiguration bbr;
  bool operator==(const Conf&) const = default;
};

}  // namespace entity
