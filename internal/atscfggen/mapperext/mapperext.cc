/*
 * Picks the output keys by the type string alone, so a field that is set but does not belong to
 * the type is dropped. On/off types share one lookup table, and types carrying a value have their
 * own branches.
 */
#include "internal/atscfggen/mapperext/mapperext.h"

#include <string_view>

namespace mapperext {

namespace {

bool IsSwitch(std::string_view type) {
  static constexpr std::string_view kSwitches[] = {
      "always_https",        "disable_perf",         "disable_security",     "ip_country_header",
      "auto_https_rewrites", "origin_cache_control", "server_side_excludes", "true_client_ip_header",
  };
  for (std::string_view s : kSwitches) {
    if (s == type) return true;
  }
  return false;
}

}  // namespace

std::optional<std::vector<model::SettingsMap>> ExtraSiteConfigRulePageRuleSettingsToMaps(
    const google::protobuf::RepeatedPtrField<model::ExtraSiteConfig::Rule::PageRule::Settings>& settings) {
  if (settings.empty()) return std::nullopt;
  std::vector<model::SettingsMap> maps;
  maps.reserve(settings.size());
  for (const auto& s : settings) {
    model::SettingsMap map;
    const std::string& type = s.type();
    map.emplace("type", type);
    if (type == "auto_minify") {
      map.emplace("suffix", s.suffix());
    } else if (type == "browser_ttl") {
      // Braces name the integer alternative of the map value explicitly and refuse to compile if
      // the field's type could lose bits in the conversion.
      map.emplace("ttl", int64_t{s.ttl()});
    } else if (type == "cache_level" || type == "security_level") {
      map.emplace("level", int64_t{s.level()});
    } else if (type == "forwarding_url") {
      map.emplace("redirect_type", int64_t{s.redirect_type()});
      map.emplace("redirect_url", s.redirect_url());
    } else if (IsSwitch(type)) {
      // Written for false too, so a switch turned off still differs from an unrecognised type.
      map.emplace("enable", s.enable());
    }
    maps.push_back(std::move(map));
  }
  return maps;
}

}  // namespace mapperext
