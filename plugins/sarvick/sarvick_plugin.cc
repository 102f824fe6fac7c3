// sarvick_plugin: a basic edge plug-in with its own per-host JSON files
// (<host>.json, <host>_acl.json, traffic_statistics.json with
// "listen_ports") in the proxy's json/ folder.
//
// Deployment: hand-provisioned and stand-alone. The node agent neither
// writes this plug-in's files nor lists it in plugin.config; it never shares
// a proxy or a json/ folder with the agent-managed plug-ins (their
// traffic_statistics.json has another form and stops this plug-in at
// start-up). Its symbols are hidden: its GlobalConfig, ConfigManager and
// g_config_rw_mutex never meet the edge plug-in's.
#include <new>
#include <string>
#include <string_view>

#include <ts/ts.h>

#include "common/src/plugin_log.h"
#include "common/src/proxy_log_sink.h"
#include "common/src/tsext/ts_log.h"
#include "plugins/sarvick/global_config.h"
#include "plugins/sarvick/hooks.h"
#include "plugins/sarvick/host_files.h"

namespace sarvick {

namespace {

constexpr char kVendor[] = "apache";
constexpr char kSupportContact[] = "edge-support@localhost";

GlobalHookPlugin* g_plugin = nullptr;

// The message carries its own "[sarvick_plugin] " prefix.
void proxyFatal(const char*, int, const char*, std::string_view message) {
  TSFatal("%.*s", static_cast<int>(message.size()), message.data());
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

  TSEXT_NOTE(kTag, "开始加载插件配置(json文件)");
  GlobalConfig& config = ConfigManager::getInstance();
  config.setConfigDir(std::string(TSConfigDirGet()) + "/json");
  (void)config.parseNodeConfigFiles();
  TSEXT_NOTE(kTag, "加载配置过程结束，开始初始化插件");

  g_plugin = new (std::nothrow) GlobalHookPlugin(nullptr);
  if (g_plugin == nullptr) {
    TSFatal("[%s] 缺少足够内存，插件对象构造失败", kTag);
    return;
  }
  TSEXT_NOTE(kTag, "插件初始化完成");
}
