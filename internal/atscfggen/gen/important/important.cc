/*
 * Builds the set of static proxy files as a map from relative name to content. ExtraFile copies
 * the stock files first and then puts the texts defined here over them; LoggingYaml assembles the
 * one text that needs formatting.
 */
#include "internal/atscfggen/gen/important/important.h"

#include <fmt/format.h>

#include "internal/atscfggen/gen/important/stock_files.h"

namespace atscfggen::important {
namespace {

constexpr const char kPluginConfig[] = "pulvane_plugin.so\ntavrel_plugin.so\ngrellin_plugin.so\n";

// Traffic Server takes the first entry that matches an address, so the loopback entries have to
// stand before the catch-all ones.
constexpr const char kIpAllow[] = R"(ip_allow:
  - apply: in
    ip_addrs: 127.0.0.1
    action: allow
    methods: ALL
  - apply: in
    ip_addrs: ::1
    action: allow
    methods: ALL
  - apply: in
    ip_addrs: 0/0
    action: deny
    methods:
      - PURGE
      - PUSH
      - DELETE
  - apply: in
    ip_addrs: ::/0
    action: deny
    methods:
      - PURGE
      - PUSH
      - DELETE
)";

constexpr const char kRelease[] = "<TS_VERSION> 9.0.3_1.0.0\n";

// The local control calls of the agent to http://localhost never reach the
// access log.
std::string LoggingYaml() {
  std::string out = "logging:\n  formats:\n";
  out += kStockLogFormats;
  out += fmt::format("    - name: report\n      format: '{}'\n", kReportFormat);
  out += "  filters:\n";
  const char* urls[] = {"http://localhost/", "https://localhost/", "https://localhost:", "http://localhost:"};
  // The numbers 1 to 4 given here are repeated in the log's filter list below; both loops must
  // change together.
  for (int i = 0; i < 4; ++i)
    out += fmt::format("    - name: reject_local_client{}\n      action: reject\n"
                       "      condition: 'cquuc CASE_INSENSITIVE_CONTAIN {}'\n",
                       i + 1, urls[i]);
  out += "  logs:\n    - filename: report\n      format: report\n      mode: ascii_pipe\n      filters:\n";
  for (int i = 1; i <= 4; ++i) out += fmt::format("        - reject_local_client{}\n", i);
  return out;
}

}  // namespace

std::map<std::string, std::string> ExtraFile() {
  std::map<std::string, std::string> files;
  // The explicit size keeps the bytes exact, even if a file contains a zero byte.
  for (const auto& f : StockFiles()) files.emplace(f.name, std::string(f.data, f.size));
  // One text for both redirects.
  files["body_factory/default/redirect#moved_temporarily"] = files["body_factory/default/redirect#moved_permanently"];
  // Plain assignment, so these texts win over a stock file of the same name.
  files["plugin.config"] = kPluginConfig;
  files["ip_allow.yaml"] = kIpAllow;
  files["trafficserver-release"] = kRelease;
  files["logging.yaml"] = LoggingYaml();
  return files;
}

}  // namespace atscfggen::important
