// grellin_plugin: the WAF plug-in's entry point and its post-remap hook (a
// step of the continuation shared with the edge and DDoS plug-ins). The
// site of a transaction is found through the configuration holder's host
// lookup; rules, checks and reactions live in waf.cc and checks.cc.
#include <ts/ts.h>

#include "common/src/tsext/plugin.h"
#include "plugins/firewall/plugin_entry.h"
#include "plugins/firewall/request_fields.h"
#include "plugins/firewall/ts_transaction.h"
#include "plugins/firewall/waf/waf.h"

namespace waf {

namespace {

constexpr char kPluginName[] = "grellin_plugin";

class HookPlugin : public tsext::GlobalPlugin {
 public:
  HookPlugin() { registerSharedHook(tsext::Hook::kReadRequestHeadersPostRemap); }

  Detector detector;

  void handleReadRequestHeadersPostRemap(tsext::Transaction& transaction) override {
    firewall::runHook(kPluginName, "WAF检测出错", transaction, [&] {
      firewall::TsTransaction txn(transaction);
      detector.process(firewall::siteOf(tavrel::ConfigManager::getInstance(), txn.pristineHost()), txn);
    });
  }
};

HookPlugin* g_hooks = nullptr;
Sites* g_sites = nullptr;

void callbackWafOperation(const tavrel::SecurityConfigType& type, const std::string& host) {
  if (g_sites != nullptr) g_sites->callback(type, host);
}

}  // namespace

}  // namespace waf

void TSPluginInit(int, const char**) {
  using namespace waf;
  firewall::startPlugin(
      {kPluginName, "WAF防火墙插件注册成功", "WAF防火墙插件注册失败", "开启WAF探测功能", "WAF防火墙插件初始化失败"},
      [] {
        g_hooks = new HookPlugin();
        g_sites = new Sites(tavrel::ConfigManager::getInstance(), g_hooks->detector, [](const firewall::Event& event) {
          firewall::FirewallLog::getInstance().addEvent(event);
        });
        g_sites->initWafSiteConfigure();
        tavrel::ConfigManager::getInstance().waf_callback_ = callbackWafOperation;
        g_hooks->detector.startup();
      });
}
