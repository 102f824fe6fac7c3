// grellin_plugin: the WAF plug-in's entry point and its post-remap hook. The
// site of a transaction is found through the configuration holder's host
// lookup; rules, checks and reactions live in waf.cc and checks.cc.
#include <ts/ts.h>

#include <exception>

#include "common/src/tsext/plugin.h"
#include "common/src/tsext/ts_log.h"
#include "plugins/firewall/log.h"
#include "plugins/firewall/request_fields.h"
#include "plugins/firewall/ts_transaction.h"
#include "plugins/firewall/waf/waf.h"

namespace waf {

namespace {

constexpr char kPluginName[] = "grellin_plugin";
constexpr char kVendor[] = "apache";
constexpr char kSupportContact[] = "edge-support@localhost";

class HookPlugin : public tsext::GlobalPlugin {
 public:
  HookPlugin() { registerHook(tsext::Hook::kReadRequestHeadersPostRemap); }

  Detector detector;

  void handleReadRequestHeadersPostRemap(tsext::Transaction& transaction) override {
    try {
      firewall::TsTransaction txn(transaction);
      detector.process(firewall::siteOf(tavrel::ConfigManager::getInstance(), txn.pristineHost()), txn);
    } catch (const std::exception& e) {
      TSEXT_ERROR(kPluginName, "WAF检测出错: %s", e.what());
    } catch (...) {
      TSEXT_ERROR(kPluginName, "WAF检测出错");
    }
    if (!transaction.handedBack()) transaction.resume();
  }
};

HookPlugin* g_hooks = nullptr;
Sites* g_sites = nullptr;

void callbackWafOperation(const tavrel::SecurityConfigType& type, const std::string& host) {
  if (g_sites != nullptr) g_sites->callback(type, host);
}

bool proxyDebugGate(const char* tag) { return TSIsDebugTagSet(tag) != 0; }

}  // namespace

}  // namespace waf

void TSPluginInit(int, const char**) {
  using namespace waf;
  TSPluginRegistrationInfo info;
  info.plugin_name = kPluginName;
  info.vendor_name = kVendor;
  info.support_email = kSupportContact;
  if (TSPluginRegister(&info) != TS_SUCCESS) {
    TSEXT_ERROR(kPluginName, "WAF防火墙插件注册失败");
    return;
  }
  TSEXT_NOTE(kPluginName, "WAF防火墙插件注册成功");
  try {
    firewall::setDebugGate(proxyDebugGate);
    g_hooks = new HookPlugin();
    g_sites = new Sites(tavrel::ConfigManager::getInstance(), g_hooks->detector,
                        [](const firewall::Event& event) { firewall::FirewallLog::getInstance().addEvent(event); });
    g_sites->initWafSiteConfigure();
    tavrel::ConfigManager::getInstance().waf_callback_ = callbackWafOperation;
    g_hooks->detector.startup();
    TSEXT_NOTE(kPluginName, "开启WAF探测功能");
  } catch (const std::exception& e) {
    TSEXT_ERROR(kPluginName, "WAF防火墙插件初始化失败: %s", e.what());
  }
}
