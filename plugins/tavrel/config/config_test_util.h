/*
 * Gives configuration tests a throwaway folder, ready-made JSON documents and a record of what was
 * logged. ConfigTest ties these together: it points a new GlobalConfig at the folder, a test
 * writes files there and calls reload(), then checks the returned text, the getters or the
 * captured lines. The captured lines sit in static storage under one mutex, because the log hooks
 * are plain functions without an object, so only one LogCapture should be alive at a time.
 */
#pragma once
// Test helpers of the edge configuration: a temporary proxy configuration
// folder, JSON files in the agent's layout, and a capture of log lines.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/src/plugin_log.h"
#include "plugins/tavrel/config/global_config.h"

namespace tavrel::testing {

using nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// A proxy configuration folder ("<tmp>/json/" inside) removed at the end.
class ConfigDir {
 public:
  ConfigDir() {
    // mkdtemp() overwrites the X's in place, so it needs a writable string, and root_ is set only
    // after it has returned.
    std::string tmpl = (std::filesystem::temp_directory_path() / "tavrel-config-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = tmpl;
    std::filesystem::create_directories(root_ / "json");
  }
  ~ConfigDir() {
    // The error_code overload reports a failed removal here instead of throwing, which in a
    // destructor would end the process.
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  ConfigDir(const ConfigDir&) = delete;
  ConfigDir& operator=(const ConfigDir&) = delete;

  // The parent of json/, which is what ConfigTest passes to setConfigDir(); folder() is the inner
  // path and ends in a slash, so a file name can be appended directly.
  std::string root() const { return root_.string(); }
  std::string folder() const { return (root_ / "json").string() + "/"; }
  std::filesystem::path file(const std::string& name) const { return root_ / "json" / name; }

  // Copies testdata/<fixture>/json/* into the folder.
  void copyFixture(const std::string& fixture) const {
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(TAVREL_TESTDATA_DIR) /
                                                                 fixture / "json")) {
      // Overwriting lets a fixture be laid over files that a test wrote earlier; files that the
      // fixture does not contain stay as they are.
      std::filesystem::copy_file(entry.path(), file(entry.path().filename().string()),
                                 std::filesystem::copy_options::overwrite_existing);
    }
  }
  // Writes `doc` tab-indented, as the agent does.
  void write(const std::string& name, const ordered_json& doc) const { writeText(name, doc.dump(1, '\t') + "\n"); }
  // Plain json sorts its keys, while the ordered_json overload keeps them in the order they were
  // inserted. Use the latter where the order in the file matters.
  void write(const std::string& name, const json& doc) const { writeText(name, doc.dump(1, '\t') + "\n"); }
  void writeText(const std::string& name, const std::string& text) const {
    // Truncation replaces the whole file, and binary mode keeps the bytes exactly as given, so a
    // test can also write malformed JSON here.
    std::ofstream out(file(name), std::ios::binary | std::ios::trunc);
    out << text;
  }
  void remove(const std::string& name) const { std::filesystem::remove(file(name)); }

 private:
  std::filesystem::path root_;
};

struct LogLine {
  cdn_common::LogLevel level;
  std::string text;
};

// Captures every log line and fatal log of the process while alive.
class LogCapture {
 public:
  // The buffers outlive each capture, so they are emptied before the hooks go in; otherwise a test
  // would start with the lines of the one before it.
  LogCapture() {
    std::lock_guard lock(mu());
    lines().clear();
    fatals().clear();
    cdn_common::setLogSink(&sink);
    cdn_common::setFatalHook(&fatal);
  }
  // Unhooks whatever is installed, even if a second capture installed it, which is why captures
  // must not overlap. The buffers themselves are left for the next constructor to clear.
  ~LogCapture() {
    cdn_common::setLogSink(nullptr);
    cdn_common::setFatalHook(nullptr);
  }

  // Returns a copy made under the mutex, so the caller can walk it while other threads go on
  // logging.
  std::vector<LogLine> all() const {
    std::lock_guard lock(mu());
    return lines();
  }
  std::vector<std::string> fatalTexts() const {
    std::lock_guard lock(mu());
    return fatals();
  }
  size_t count(cdn_common::LogLevel level, std::string_view needle) const {
    std::lock_guard lock(mu());
    size_t n = 0;
    // A line counts once however often it contains the text, and an empty needle matches each line
    // of that level.
    for (const LogLine& l : lines()) n += (l.level == level && l.text.find(needle) != std::string::npos) ? 1 : 0;
    return n;
  }
  // Position of the first line holding `needle`, or -1.
  long indexOf(std::string_view needle) const {
    std::lock_guard lock(mu());
    // Positions count from the last clear, so comparing two of them shows which message came
    // first. Check for -1 before comparing, as it would otherwise pass for the earliest.
    for (size_t i = 0; i < lines().size(); ++i) {
      if (lines()[i].text.find(needle) != std::string::npos) return static_cast<long>(i);
    }
    return -1;
  }
  void clear() {
    std::lock_guard lock(mu());
    lines().clear();
    fatals().clear();
  }

 private:
  // Function-local statics are built on first use, which gives this header its storage without a
  // separate source file and whatever the order of static constructors.
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  static std::vector<LogLine>& lines() {
    static std::vector<LogLine> v;
    return v;
  }
  static std::vector<std::string>& fatals() {
    static std::vector<std::string> v;
    return v;
  }
  // The message is copied because the view need not stay valid after the hook returns. Nothing in
  // here may log, since that would enter the sink again with the mutex held.
  static void sink(cdn_common::LogLevel level, const char*, const char*, int, const char*, std::string_view message) {
    std::lock_guard lock(mu());
    lines().push_back({level, std::string(message)});
  }
  static void fatal(const char*, int, const char*, std::string_view message) {
    std::lock_guard lock(mu());
    fatals().emplace_back(message);
  }
};

// A base file as the agent writes it for a site with default settings.
inline ordered_json siteJson(int bandwidth_limiting = 0) {
  // json::array() is spelled out for the empty lists, so that they are written as [] and do not
  // depend on what empty braces turn into.
  ordered_json compression = {{"enable", false}, {"encoding_type", ""}, {"level", 0},
                              {"min", 0},        {"max", 0},           {"content_types", json::array()}};
  ordered_json rules = {{"page_rules_count", 0},       {"url_rewrite_rules_count", 0},
                        {"request_headers_count", 0},  {"response_headers_count", 0},
                        {"add_visitor_location", false}, {"remove_visitor_ip", false},
                        {"remove_x_powered_by", false}, {"add_security_headers", false},
                        {"PageRules", json::array()},   {"UrlRewriteRules", json::array()},
                        {"RequestHeaderRules", json::array()}, {"ResponseHeaderRules", json::array()}};
  // A list whose elements are all pairs starting with a string becomes a JSON object, so each
  // inner brace pair here is one key with its value. A test that needs other settings can change
  // the returned document before writing it.
  return ordered_json{
      {"origin_host", "group"},
      {"domain", ""},
      {"origin_connect_timeout", 30},
      {"bandwidth_limiting", bandwidth_limiting},
      {"in_arrears", false},
      {"Cache",
       {{"ttl", 0}, {"browser_ttl", 0}, {"level", 3}, {"max_size", 0}, {"always_online", false},
        {"development_mode", false}}},
      {"SpeedOptimization", {{"prefetch", false}, {"AutoMinify", ""}, {"Compression", compression}}},
      {"Network",
       {{"enable_redirect", false},
        {"enable_ipcountry", false},
        {"TrueClientIpHeader", {{"enable", false}, {"value", ""}}}}},
      {"Rules", rules},
      {"CustomPages", {{"enable_origin_error_pages", false}, {"pages", json::array()}}},
      {"Security", json::object()},
      {"Websocket", {{"enable", false}, {"ttl", 0}}},
  };
}

// A security file as the agent writes it with referer control off.
inline ordered_json securityJson() {
  return ordered_json{
      {"security_level", 0},
      {"challenge_ttl", 0},
      {"RefererACL",
       {{"enable", false}, {"AllowList", json::array()}, {"BlockList", json::array()}, {"allow_empty", true}}},
      {"DDos", {{"L7", json::array()}}},
      {"ManagedRules", json::array()},
      {"CustomRules", json::array()},
  };
}

// Only the guard and bandwidth switches vary; the firewall switch is on in every document made
// here.
inline ordered_json nodeJson(bool bandwidth_limit, bool guard = false) {
  return ordered_json{{"enable_guard_node", guard},
                      {"enable_bandwidth_limit_node", bandwidth_limit},
                      {"enable_firewall_node", true},
                      {"WafNodeRules", json::array()}};
}

inline ordered_json trafficJson(const std::vector<std::string>& domains) {
  return ordered_json{{"ListenPorts", {80}}, {"eth0", {{"10.0.0.1", domains}}}};
}

// Base test: a fresh holder reading a fresh folder, logs captured, the
// process-wide "initialised" flag reset.
class ConfigTest : public ::testing::Test {
 protected:
  // The flag is global to the process, so it is reset both here and in the destructor; a test then
  // neither inherits it from an earlier one nor leaves it set.
  ConfigTest() {
    g_config_initialized.store(false);
    config_.setConfigDir(dir_.root());
  }
  ~ConfigTest() override { g_config_initialized.store(false); }

  // Returns the reply as JSON text, so a test can compare it with a string.
  std::string reload(const std::string& query) { return config_.parseLocalConfigFiles(query).dump(); }

  // The order of these members matters: they are destroyed from the last to the first, so the
  // holder goes while its logs are still captured and its folder still exists.
  ConfigDir dir_;
  LogCapture logs_;
  GlobalConfig config_;
};

}  // namespace tavrel::testing
