// node.json: node switches and node-wide WAF rules.

#include <mutex>

#include "plugins/tavrel/config/global_config.h"
#include "plugins/tavrel/config/json_read.h"

namespace tavrel {

using namespace json_read;

ParseResult GlobalConfig::parseNodeFileConfig(const std::string& path, bool at_startup) {
  try {
    const json doc = parseWholeFile(path);
    // Everything is read before anything is stored, so a broken file leaves
    // the running switches and rules untouched.
    const bool bandwidth_limit = asBool(doc.at("enable_bandwidth_limit_node"));
    const bool guard = asBool(doc.at("enable_guard_node"));
    const bool firewall = asBool(doc.at("enable_firewall_node"));
    std::vector<CustomRule> rules = readCustomRules(doc.at("WafNodeRules"), "node");
    {
      std::unique_lock lock(g_config_rw_mutex);
      enable_bandwidth_limit_node = bandwidth_limit;
      enable_guard_node = guard;
      enable_firewall_node = firewall;
      waf_node_rules_ = std::move(rules);
    }
    TAVREL_LOG(kNote, "[%s] 节点全局配置文件解析完成", kPluginName);
    return {"ok", true};
  } catch (const std::exception& e) {
    if (at_startup) {
      CDN_FATAL("[%s] 节点全局配置文件解析出错，程序准备退出，错误信息：%s", kPluginName, e.what());
    } else {
      // A running proxy keeps serving with the configuration it has; the
      // agent learns of the failure from the reply.
      TAVREL_LOG(kError, "[%s] 节点全局配置文件解析出错，保留当前配置，错误信息：%s", kPluginName, e.what());
    }
    return {std::string("node.json parse error: ") + e.what(), false};
  }
}

}  // namespace tavrel
