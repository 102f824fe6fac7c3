#pragma once
// Readers of sarvick_plugin's own JSON files in the proxy's json/ folder:
// the base file <host>.json, the access file <host>_acl.json and
// traffic_statistics.json (with "listen_ports"). A structural fault (missing
// key, wrong type) throws the JSON reader's error and fails the whole host;
// a bad entry inside a valid list is refused alone with an ERROR line, by
// moving the list's last entry into its place.
//
// Thread safety: pure functions over their arguments.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "plugins/sarvick/host_config.h"

namespace sarvick {

inline constexpr char kTag[] = "sarvick_plugin";

bool isRefusedHeaderName(std::string_view lower_name);
bool isCompressibleType(std::string_view content_type);
bool isIpv4Text(const std::string& text);
bool isDomainPattern(const std::string& text);
bool isRedirectUrl(const std::string& text);

void parseMiscRules(const nlohmann::json& doc, HostConfig& host);
void parseAntiStealingLinkRules(const nlohmann::json& doc, HostConfig& host);
void parseRequestHeaderRules(const nlohmann::json& doc, HostConfig& host);
void parseResponseHeaderRules(const nlohmann::json& doc, HostConfig& host);
void parseErrorPageRules(const nlohmann::json& doc, HostConfig& host);
void parseCompressRules(const nlohmann::json& doc, HostConfig& host);
void parseIpAccessControlRules(const nlohmann::json& doc, HostConfig& host);

// A fault of the traffic statistics document: one of the checks' texts
// (`check` true) or the JSON reader's message.
struct TrafficStatisticsFault {
  bool check = false;
  std::string what;
};

// Reads the traffic statistics document into `out`; on a fault `out` is
// unchanged and nothing is logged (the loader decides what a fault stops).
std::optional<TrafficStatisticsFault> parseTrafficStatisticsText(const std::string& text,
                                                                 TrafficStatisticsConfig& out);

}  // namespace sarvick
