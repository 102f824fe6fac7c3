// A test plug-in module of the shared-instance test: built twice
// (two modules), each linking libtavrel_shared.so the way the plug-ins do.

#include <string>

#include "common/src/ip_location.h"
#include "common/src/matcher.h"
#include "plugins/firewall/event.h"
#include "plugins/firewall/iptables.h"
#include "plugins/tavrel/config/global_config.h"

extern "C" {

const void* tavrel_probe_holder() { return &tavrel::ConfigManager::getInstance(); }
const void* tavrel_probe_lock() { return &tavrel::g_config_rw_mutex; }
const void* tavrel_probe_matcher() { return &cdn_common::Matcher::getInstance(); }
const void* tavrel_probe_ip_location() { return &cdn_common::IpLocation::getInstance(); }
const void* tavrel_probe_firewall_log() { return &firewall::FirewallLog::getInstance(); }
const void* tavrel_probe_packet_filter() { return &firewall::iptables::Iptables::getInstance(); }

// Module-private on purpose: shows that the modules really are separate.
const void* tavrel_probe_private() {
  static int mine = 0;
  return &mine;
}

// Loads `config_dir`/json into the process's holder; returns 1 on "ok".
int tavrel_probe_load(const char* config_dir) {
  tavrel::GlobalConfig& config = tavrel::ConfigManager::getInstance();
  config.setConfigDir(config_dir);
  return config.parseLocalConfigFiles("").value("status", "") == "ok" ? 1 : 0;
}

int tavrel_probe_origin_timeout(const char* host) {
  return tavrel::ConfigManager::getInstance().getOriginConnectTimeout(host);
}

}  // extern "C"
