#pragma once
// A private configuration holder filled from the agent's JSON files, for the
// security plug-ins' unit tests and benchmarks. Sites are added and their
// security files reloaded the way "_update_config" does it, without the
// holder's slots (tests call the plug-ins' slot objects themselves).
#include <map>
#include <string>

#include "plugins/tavrel/config/global_config.h"
#include "tests/support/proxy_harness.h"
#include "tests/support/temp_dir.h"

namespace firewall::testing {

namespace edgejson = proxytest::edgejson;

class TestHolder {
 public:
  // `sites`: host -> security document; `node`: node.json.
  explicit TestHolder(const std::map<std::string, edgejson::Json>& sites, const edgejson::Json& node = edgejson::node())
      : dir_("firewall_holder") {
    config_.setConfigDir(dir_.path().string());
    const std::string json = jsonDir();
    edgejson::writeNodeFolder(json, {});
    edgejson::writeFile(json + "/node.json", edgejson::encode(node, false));
    config_.parseNodeFileConfig(json + "/node.json", false);
    for (const auto& [host, security] : sites) addSite(host, security);
  }

  tavrel::GlobalConfig& config() { return config_; }
  std::string jsonDir() const { return (dir_.path() / "json").string(); }

  // Writes and loads the site's base and security files.
  void addSite(const std::string& host, const edgejson::Json& security) {
    edgejson::writeSite(jsonDir(), host, edgejson::defaultSite());
    config_.parseHostBaseConfigFile(jsonDir() + "/", host + ".json");
    setSecurity(host, security);
  }
  void setSecurity(const std::string& host, const edgejson::Json& security) {
    edgejson::writeSecurity(jsonDir(), host, security);
    config_.parseHostSecurityConfigFile(jsonDir() + "/", host + "_sec.json");
  }
  void setNode(const edgejson::Json& node) {
    edgejson::writeFile(jsonDir() + "/node.json", edgejson::encode(node, false));
    config_.parseNodeFileConfig(jsonDir() + "/node.json", false);
  }

 private:
  testsupport::TempDir dir_;
  tavrel::GlobalConfig config_;
};

// A node document with the guard switch on.
inline edgejson::Json guardedNode() {
  edgejson::Json node = edgejson::node();
  node["enable_guard_node"] = true;
  return node;
}

}  // namespace firewall::testing
