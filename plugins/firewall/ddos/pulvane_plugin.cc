// pulvane_plugin: the DDoS plug-in's entry point and its three global hooks
// (steps of the hook continuations shared with the edge and WAF plug-ins).
// The site of a transaction is found through the configuration holder's host
// lookup; the counting and blocking live in ddos.cc.
#include <ts/ts.h>

#include "common/src/tsext/plugin.h"
#include "common/src/tsext/ts_log.h"
#include "plugins/firewall/ddos/ddos.h"
#include "plugins/firewall/plugin_entry.h"
#include "plugins/firewall/request_fields.h"
#include "plugins/firewall/ts_transaction.h"

namespace ddos {

namespace {

constexpr char kPluginName[] = "pulvane_plugin";

class HookPlugin : public tsext::GlobalPlugin {
 public:
  HookPlugin() {
    registerSharedHook(tsext::Hook::kReadRequestHeadersPostRemap);
    registerSharedHook(tsext::Hook::kSendRequestHeaders);
    registerSharedHook(tsext::Hook::kReadResponseHeaders);
  }

  Detector detector;

  void handleReadRequestHeadersPostRemap(tsext::Transaction& transaction) override {
    run(transaction, {kRequestRate, kBadUserAgent, kCrawlerRate}, false);
  }
  void handleSendRequestHeaders(tsext::Transaction& transaction) override {
    run(transaction, {kOriginRate}, false);
  }
  void handleReadResponseHeaders(tsext::Transaction& transaction) override {
    run(transaction, {kOriginErrorRate}, true);
  }

 private:
  // `origin_errors_only`: the ids count only origin responses other than 200.
  void run(tsext::Transaction& transaction, std::initializer_list<Id> ids, bool origin_errors_only) {
    firewall::runHook(kPluginName, "DDOS检测出错", transaction, [&] {
      firewall::TsTransaction txn(transaction);
      const std::string site = firewall::siteOf(tavrel::ConfigManager::getInstance(), txn.pristineHost());
      const bool counted = !origin_errors_only || txn.serverResponseStatus() != 200;
      if (counted && !detector.check(ids, site, txn)) return;
      if (origin_errors_only) TSEXT_DEBUG(kPluginName, "[%s]DDOS规则都没有匹配,请求被放行", site.c_str());
    });
  }
};

HookPlugin* g_hooks = nullptr;
Sites* g_sites = nullptr;

void callbackDdosOperation(const tavrel::SecurityConfigType& type, const std::string& host) {
  if (g_sites != nullptr) g_sites->callback(type, host);
}

}  // namespace

}  // namespace ddos

void TSPluginInit(int, const char**) {
  using namespace ddos;
  firewall::startPlugin({kPluginName, "DDOS防火墙插件注册成功", "DDOS防火墙插件注册失败", "开启DDOS探测功能",
                         "DDOS防火墙插件初始化失败"},
                        [] {
                          g_hooks = new HookPlugin();
                          g_sites = new Sites(tavrel::ConfigManager::getInstance(), g_hooks->detector,
                                              firewall::iptables::Iptables::getInstance(), firewall::tsPeriodicTimer);
                          tavrel::ConfigManager::getInstance().ddos_callback_ = callbackDdosOperation;
                          g_hooks->detector.startup();
                        });
}
