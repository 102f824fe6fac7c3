// sarvick_plugin: a basic edge plug-in with its own per-host JSON files
// (<host>.json, <host>_acl.json, traffic_statistics.json with
// "listen_ports") in the proxy's json/ folder. It counts the real flow of
// the domains of its traffic_statistics.json into the real-flow pipe, as
// the edge plug-in does (traffic_statistics.h).
//
// Deployment: hand-provisioned and stand-alone. The node agent neither
// writes this plug-in's files nor lists it in plugin.config; it never shares
// a proxy or a json/ folder with the agent-managed plug-ins (their
// traffic_statistics.json has another form and stops this plug-in at
// start-up). Its symbols are hidden: its GlobalConfig, ConfigManager and
// g_config_rw_mutex never meet the edge plug-in's.
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include <ts/ts.h>

#include "common/src/plugin_log.h"
#include "common/src/proxy_log_sink.h"
#include "common/src/traffic/ts_session_hooks.h"
#include "common/src/tsext/ts_log.h"
#include "plugins/sarvick/global_config.h"
#include "plugins/sarvick/hooks.h"
#include "plugins/sarvick/host_files.h"
#include "plugins/sarvick/traffic_statistics.h"

namespace sarvick {

namespace {

constexpr char kVendor[] = "apache";
constexpr char kSupportContact[] = "edge-support@localhost";

GlobalHookPlugin* g_plugin = nullptr;

// The message carries its own "[sarvick_plugin] " prefix.
void proxyFatal(const char*, int, const char*, std::string_view message) {
  TSFatal("%.*s", static_cast<int>(message.size()), message.data());
}

// The post-remap hook binds a session the capture has seen to its host.
void registerRequestSession(const sockaddr* local, const sockaddr* remote, const std::string& host) {
  cdn_traffic::registerHelper(g_traffic_statistics, kTag, local, remote, host, false);
}

}  // namespace

}  // namespace sarvick

extern "C" __attribute__((visibility("default"))) void TSPluginInit(int, const char*[]) {
  using namespace sarvick;
  // The configuration readers log through the common library's seam.
  cdn_common::setLogSink(&cdn_common::proxyLogSink);
  cdn_common::setFatalHook(&proxyFatal);

  const TSPluginRegistrationInfo info{kTag, kVendor, kSupportContact};
  if (TSPluginRegister(&info) != TS_SUCCESS) {
    TSEXT_ERROR(kTag, "插件注册失败");
    return;
  }

  TSEXT_NOTE(kTag, "注册插件退出事件回调函数");
  cdn_traffic::addTrafficHooks(g_traffic_statistics, kTag);

  TSEXT_NOTE(kTag, "开始加载插件配置(json文件)");
  GlobalConfig& config = ConfigManager::getInstance();
  config.setConfigDir(std::string(TSConfigDirGet()) + "/json");
  (void)config.parseNodeConfigFiles();
  TSEXT_NOTE(kTag, "加载配置过程结束，开始初始化插件");

  // The real-flow count, before the hooks that register sessions with it.
  // It blocks until a reader opens the real-flow pipe; its host list and
  // capture filters are fixed here until the proxy restarts.
  try {
    std::unique_ptr<cdn_traffic::TrafficCapture> statistics = startTrafficStatistics(
        trafficStatisticsOptions(config, std::string(TSInstallDirGet()) + cdn_traffic::kRealFlowPipeUnderInstallDir));
    g_traffic_statistics.install(statistics.release());
  } catch (const std::bad_alloc&) {
    TSFatal("[%s] 缺少足够内存，流量监控对象构造失败", kTag);
    return;
  } catch (const std::exception& e) {
    TSFatal("[%s] 初始化抓包环境失败，程序准备重启：%s", kTag, e.what());
    return;
  }

  g_plugin = new (std::nothrow) GlobalHookPlugin(&registerRequestSession);
  if (g_plugin == nullptr) {
    delete g_traffic_statistics.take();
    TSFatal("[%s] 缺少足够内存，插件对象构造失败", kTag);
    return;
  }
  TSEXT_NOTE(kTag, "插件初始化完成");
}
