// tavrel_plugin's entry point and process-wide hooks: start-up order, the
// lifecycle shutdown hook, the TLS server-name hook and the session
// registration they and the post-remap hook share.
#include <new>
#include <string>
#include <string_view>

#include <ts/ts.h>

#include "common/src/plugin_log.h"
#include "common/src/proxy_log_sink.h"
#include "common/src/traffic/ts_session_hooks.h"
#include "plugins/tavrel/config/global_config.h"
#include "plugins/tavrel/entry_hook_plugin.h"
#include "plugins/tavrel/global_hook_plugin.h"
#include "plugins/tavrel/session_registry.h"
#include "plugins/tavrel/tavrel_log.h"
#include "plugins/tavrel/traffic_statistics.h"

namespace tavrel {

namespace {

constexpr char kVendor[] = "apache";
constexpr char kSupportContact[] = "edge-support@localhost";

void proxyFatal(const char*, int, const char*, std::string_view message) {
  TSFatal("[%s] %.*s", kTavrelTag, static_cast<int>(message.size()), message.data());
}

}  // namespace

void registerHelper(const sockaddr* local, const sockaddr* remote, std::string_view host, bool insert) {
  cdn_traffic::registerHelper(g_traffic_statistics, kTavrelTag, local, remote, host, insert);
}

}  // namespace tavrel

void TSPluginInit(int, const char*[]) {
  using namespace tavrel;
  // The common library and the configuration loader log through this sink
  // (they run in unit tests too, where there is no proxy).
  cdn_common::setLogSink(&cdn_common::proxyLogSink);
  cdn_common::setFatalHook(&proxyFatal);

  const TSPluginRegistrationInfo info{kTavrelTag, kVendor, kSupportContact};
  if (TSPluginRegister(&info) != TS_SUCCESS) {
    TAVREL_ERROR("插件注册失败");
    return;
  }

  TAVREL_NOTE("注册插件退出事件回调函数");
  cdn_traffic::addTrafficHooks(g_traffic_statistics, kTavrelTag);

  TAVREL_NOTE("--------开始加载插件配置(json文件)");
  GlobalConfig& config = ConfigManager::getInstance();
  config.setConfigDir(TSConfigDirGet());
  // A broken node or traffic statistics file stops the proxy inside the
  // load; a broken site file is reported there and start-up goes on.
  (void)config.parseLocalConfigFiles("");
  TAVREL_NOTE("加载配置过程结束，开始初始化插件");

  // The per-host traffic accounting, before the hooks that register sessions
  // with it. It blocks until the agent opens the real-flow pipe for reading.
  // Its capture filters are fixed here: a listen port, interface or address
  // added later is captured after the proxy restarts.
  {
    TrafficStatisticsOptions options;
    options.pipe_path = std::string(TSInstallDirGet()) + cdn_traffic::kRealFlowPipeUnderInstallDir;
    TrafficStatistics* statistics = nullptr;
    try {
      statistics = new (std::nothrow) TrafficStatistics(std::move(options));
    } catch (const std::exception& e) {
      TAVREL_FATAL("[%s] 初始化抓包环境失败，程序准备重启：%s", e.what());
      return;
    }
    if (statistics == nullptr) {
      TAVREL_FATAL("[%s] 缺少足够内存，流量监控对象构造失败");
      return;
    }
    installTrafficStatistics(statistics);
  }

  g_entry = new (std::nothrow) EntryHookPlugin();
  g_plugin = g_entry != nullptr ? new (std::nothrow) GlobalHookPlugin() : nullptr;
  if (g_plugin == nullptr) {
    delete takeTrafficStatistics();
    TAVREL_FATAL("[%s] 缺少足够内存，插件对象构造失败");
    return;
  }
  g_plugin->registerHooks();
  g_entry->registerHooks();
  TAVREL_NOTE("插件初始化完成");
}
