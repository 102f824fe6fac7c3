// The local control commands of the node agent, run on the transaction that
// carries them (recognition and texts: control_commands.h).
#include <cerrno>
#include <optional>
#include <string>
#include <string_view>

#include <ts/ts.h>

#include "common/src/cache/cache_utility.h"
#include "common/src/ip_location.h"
#include "plugins/tavrel/config/global_config.h"
#include "plugins/tavrel/control_commands.h"
#include "plugins/tavrel/entry_hook_plugin.h"
#include "plugins/tavrel/tavrel_log.h"

namespace tavrel {
namespace {

// Record types dumped by "_get_proxy_stats": process, node and plug-in.
constexpr int kOk = 200;
constexpr int kStatsRecordTypes = TS_RECORDTYPE_PROCESS | TS_RECORDTYPE_NODE | TS_RECORDTYPE_PLUGIN;
// Stops the build if the proxy's headers give these types other bits, so the set of dumped records
// can't change unnoticed.
static_assert(kStatsRecordTypes == 0x26);

// Answers the command on the spot: the text becomes the transaction's error body, with status 200.
// A failed database load is answered the same way, so the sender learns the outcome from the body,
// not from the status.
void reply(tsext::Transaction& transaction, const std::string& body) {
  transaction.setErrorBody(body, kCommandContentType);
  transaction.setStatusCode(kOk);
}

}  // namespace

// Callback of TSRecordDump, run for each record of the chosen types. `edata` is the ProxyStatsText
// that runLocalCommand passes in, so the cast must match the type given there.
void dumpProxyStats(TSRecordType, void* edata, int, const char* name, TSRecordDataType data_type,
                    TSRecordData* datum) {
  auto* text = static_cast<ProxyStatsText*>(edata);
  if (name == nullptr || datum == nullptr) return;
  // The datum is a union: data_type tells which member holds the value.
  switch (data_type) {
    case TS_RECORDDATATYPE_INT:
      text->addInteger(name, static_cast<uint64_t>(datum->rec_int));
      break;
    case TS_RECORDDATATYPE_COUNTER:
      text->addInteger(name, static_cast<uint64_t>(datum->rec_counter));
      break;
    case TS_RECORDDATATYPE_FLOAT:
      text->addFloat(name, static_cast<double>(datum->rec_float));
      break;
    case TS_RECORDDATATYPE_STRING:
      text->addString(name, datum->rec_string);
      break;
    default:
      TAVREL_DEBUG("未知的ATS统计名称 %s: %d", name, static_cast<int>(data_type));
      break;
  }
}

// True means the request was a command and has been dealt with, even if the command itself failed;
// false means nothing was set on the transaction.
bool EntryHookPlugin::runLocalCommand(tsext::Transaction& transaction, const tsext::Url& url) const {
  const std::string_view path = url.path();
  // Every request asks: the client's address is read only for a path that
  // can name a command.
  if (path.empty() || path.front() != '_') return false;
  const std::optional<LocalCommand> command = recognizeLocalCommand(path, transaction.clientAddress());
  if (!command) return false;
  switch (*command) {
    case LocalCommand::kUpdateConfig: {
      TAVREL_NOTE("接收到更新站点配置命令");
      nlohmann::json result = ConfigManager::getInstance().parseLocalConfigFiles(std::string(url.query()));
      // The replace handler puts U+FFFD in place of invalid UTF-8; with the default handler dump()
      // would throw on such a string.
      reply(transaction, result.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
      break;
    }
    case LocalCommand::kCacheControl:
      TAVREL_NOTE("接收到缓存操作命令");
      // The transaction owns the intercept from here on.
      new cdn_common::CacheUtility(transaction.handle());
      break;
    case LocalCommand::kUpdateIpData:
      updateIpDataLibrary(transaction);
      break;
    case LocalCommand::kGetProxyRunning:
      TAVREL_DEBUG("接收到查询节点运行状态的请求");
      reply(transaction, kStatusOkBody);
      break;
    case LocalCommand::kGetProxyStats: {
      TAVREL_DEBUG("接收到查询节点统计信息的请求");
      ProxyStatsText text;
      // The dump calls back before it returns, so `text` can live on the stack and is complete
      // when finish() runs.
      TSRecordDump(kStatsRecordTypes, &dumpProxyStats, &text);
      reply(transaction, text.finish(TSTrafficServerVersionGet()));
      break;
    }
  }
  return true;
}

void EntryHookPlugin::updateIpDataLibrary(tsext::Transaction& transaction) const {
  cdn_common::IpLocation& database = cdn_common::IpLocation::getInstance();
  if (database.initialized()) {
    TAVREL_NOTE("清理旧的IP数据库");
    database.destroy();
  }
  const std::string name = ipDataFileName(transaction.clientRequest().url().query());
  const std::string runtime_dir = TSRuntimeDirGet();
  // The file must lie in the runtime folder: the name comes from a request.
  const std::optional<std::string> path = ipDataPath(runtime_dir, name);
  int code = 0;
  std::string shown;
  if (path) {
    shown = *path;
    code = database.init(*path);
  } else {
    shown = runtime_dir + "/" + name;
    // Stands in for a code from init(), so a refused path takes the same failure branch as a file
    // that would not load; only 0 counts as success.
    code = EACCES;
    TAVREL_WARN("IP数据库文件不在运行目录内，拒绝加载：%s", shown.c_str());
  }
  TAVREL_NOTE("初始化IP地理位置库结果:  %d", code);
  TAVREL_NOTE("初始化结果: %d", database.initialized() ? 1 : 0);
  if (code == 0) {
    TAVREL_NOTE("IP数据库加载成功，文件路径：%s", shown.c_str());
    reply(transaction, kStatusOkBody);
  } else {
    TAVREL_NOTE("IP数据库加载失败，错误码：%d，文件路径：%s", code, shown.c_str());
    reply(transaction, kStatusFailBody);
  }
}

}  // namespace tavrel
