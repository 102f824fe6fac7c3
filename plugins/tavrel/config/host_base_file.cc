// <host>.json: one site's base settings.

#include <array>
#include <mutex>
#include <string_view>

#include "plugins/tavrel/config/global_config.h"
#include "plugins/tavrel/config/json_read.h"

namespace tavrel {

using namespace json_read;

namespace {

// Turns one "<host>.json" into a fresh HostConfig and puts it in hosts_ once the whole file has
// parsed. The section readers work on that private record before g_config_rw_mutex is taken, so a
// throw from one of them leaves the stored record as it was and comes back as a false ParseResult.
// The record's host must be set before they run, because most of them return at once when it is
// empty. The table's order matches Page::kCustomPageType, so an index in it is a slot of
// HostConfig::pages.
constexpr std::array<std::string_view, 9> kPageTypeNames = {
    "500_class_errors",  "1000_class_errors", "always_online_error", "ip_country_block",  "waf_block",
    "captcha_challenge", "managed_challenge", "rate_limiting_error", "proxy_in_arrears",
};

// Exact, case-sensitive search whose result is the slot itself: "waf_block" gives 4, the value of
// Page::kWafBlock.
int pageSlot(std::string_view type) {
  for (size_t i = 0; i < kPageTypeNames.size(); ++i) {
    if (kPageTypeNames[i] == type) return static_cast<int>(i);
  }
  return -1;
}

// The security members come from "<host>_sec.json".
void moveSecurityMembers(HostConfig& from, HostConfig& to) {
  // Any security member added to HostConfig needs a line here too, or a reload with keep_security
  // resets it to its default.
  to.security_level = from.security_level;
  to.challenge_ttl = from.challenge_ttl;
  to.referer_acl_enable = from.referer_acl_enable;
  to.referer_allow_empty = from.referer_allow_empty;
  // The lists are moved, not copied, so `from` must be overwritten or dropped afterwards.
  to.referer_allow_list = std::move(from.referer_allow_list);
  to.referer_block_list = std::move(from.referer_block_list);
  to.ddos_rules = std::move(from.ddos_rules);
  to.managed_rules = std::move(from.managed_rules);
  to.custom_rules = std::move(from.custom_rules);
}

}  // namespace

// Has no check for an empty host, unlike the readers below, so a file named just ".json" still
// gets these two members.
void GlobalConfig::parseMiscRules(const json& doc, HostConfig& config) const {
  // The file gives seconds. A fraction is cut before scaling, so 2.9 is stored as 2000, and a
  // product beyond 32 bits is clamped.
  config.origin_connect_timeout = asInt32(doc.at("origin_connect_timeout"), 1000);
  config.in_arrears = asBool(doc.at("in_arrears"));
  TAVREL_LOG(kNote, "[%s]欠费、连接超时等杂项配置解析完成", config.host.c_str());
}

void GlobalConfig::parseCacheInfo(const json& doc, HostConfig& config) const {
  // Returns before at("Cache"), so a missing section is an error only for a record with a host
  // name.
  if (config.host.empty()) return;
  const json& cache = doc.at("Cache");
  CacheInfo info;
  info.ttl = asInt32(cache.at("ttl"));
  info.browser_ttl = asInt32(cache.at("browser_ttl"));
  info.level = asInt32(cache.at("level"));
  info.max_size = asInt64(cache.at("max_size"), 1024);
  info.always_online = asBool(cache.at("always_online"));
  info.development_mode = asBool(cache.at("development_mode"));
  config.cache = info;
  TAVREL_LOG(kNote, "[%s]Cache配置解析完成", config.host.c_str());
}

void GlobalConfig::parseSpeedOptimization(const json& doc, HostConfig& config) const {
  if (config.host.empty()) return;
  const json& speed = doc.at("SpeedOptimization");
  SpeedOptimization info;
  info.prefetch = asBool(speed.at("prefetch"));
  info.auto_minify = asString(speed.at("AutoMinify"));
  const json& compression = speed.at("Compression");
  info.compression.enable = asBool(compression.at("enable"));
  info.compression.encoding_type = asString(compression.at("encoding_type"));
  info.compression.level = asInt32(compression.at("level"));
  // Kilobytes to bytes: 2 in the file becomes 2048.
  info.compression.min = asInt64(compression.at("min"), 1024);
  info.compression.max = asInt64(compression.at("max"), 1024);
  info.compression.content_types = asStringList(compression.at("content_types"));
  config.speed_optimization = std::move(info);
  TAVREL_LOG(kNote, "[%s]SpeedOptimization配置解析完成", config.host.c_str());
}

void GlobalConfig::parseNetworkInfo(const json& doc, HostConfig& config) const {
  if (config.host.empty()) return;
  const json& network = doc.at("Network");
  NetworkInfo info;
  info.enable_redirect = asBool(network.at("enable_redirect"));
  info.enable_ipcountry = asBool(network.at("enable_ipcountry"));
  // Both keys of the header object are required even when it is disabled, since at() throws on a
  // missing key.
  const json& header = network.at("TrueClientIpHeader");
  info.true_client_ip_header.enable = asBool(header.at("enable"));
  info.true_client_ip_header.value = asString(header.at("value"));
  config.network = std::move(info);
  TAVREL_LOG(kNote, "[%s]Network配置解析完成", config.host.c_str());
}

void GlobalConfig::parseWebsocketInfo(const json& doc, HostConfig& config) const {
  if (config.host.empty()) return;
  const json& websocket = doc.at("Websocket");
  WebsocketInfo info;
  info.enable = asBool(websocket.at("enable"));
  info.ttl = asInt32(websocket.at("ttl"));
  config.websocket = info;
  TAVREL_LOG(kNote, "[%s]Websocket配置解析完成", config.host.c_str());
}

void GlobalConfig::parseBandwidthLimitInfo(const json& doc, HostConfig& config) const {
  if (config.host.empty()) return;
  BandwidthLimit& limit = config.bandwidth_limit;
  // Node switch and traffic statistics change only inside loads, which
  // load_mutex_ serialises with this reader.
  limit.rate = enable_bandwidth_limit_node ? asInt32(doc.at("bandwidth_limiting"), 8) : 0;
  // No mark is held yet; assignMarkAndNotify gets the record later, under the exclusive lock.
  limit.mark = 0;
  // A host without a listed interface is no error: its nic stays empty.
  auto nic = domain_nic_.find(config.host);
  limit.nic = nic == domain_nic_.end() ? std::string() : nic->second;
  TAVREL_LOG(kNote, "[%s]带宽限制配置解析完成", config.host.c_str());
}

void GlobalConfig::parseCustomPages(const json& doc, HostConfig& config) const {
  if (config.host.empty()) return;
  const json& custom = doc.at("CustomPages");
  const bool origin_pages = asBool(custom.at("enable_origin_error_pages"));
  // Each listed page needs both keys, even one whose type has no slot; otherwise the whole file
  // fails.
  std::vector<Page> listed = readArray<Page>(custom.at("pages"), [](const json& element) {
    Page page;
    page.type = asString(element.at("type"));
    page.page = asString(element.at("page"));
    return page;
  });
  config.enable_origin_error_pages = origin_pages;
  // Makes each kCustomPageType value a valid index, whatever the file lists.
  config.pages.resize(Page::kSlotCount);
  // Runs in file order, so a later page of the same type replaces an earlier one.
  for (Page& page : listed) {
    // A type outside the nine names has no slot and is passed over.
    if (int slot = pageSlot(page.type); slot >= 0) config.pages[slot] = std::move(page);
  }
  TAVREL_LOG(kNote, "[%s]CustomPages配置解析完成", config.host.c_str());
}

// Without keep_security, a reload leaves the security members at their defaults until the security
// file is read.
ParseResult GlobalConfig::parseHostBaseConfigFile(const std::string& dir, const std::string& file) {
  return parseHostBaseConfigFile(dir, file, false);
}

ParseResult GlobalConfig::parseHostBaseConfigFile(const std::string& dir, const std::string& file,
                                                  bool keep_security) {
  // Cuts the five characters of ".json" without comparing them: "a.example.com.json" gives
  // "a.example.com".
  const std::string host = file.size() >= 5 ? file.substr(0, file.size() - 5) : std::string();
  HostConfig fresh;
  fresh.host = host;
  TAVREL_LOG(kNote, "开始更新[%s]域名的配置", host.c_str());
  try {
    // The two parts are joined as they are, so dir must end with a separator.
    const json doc = parseFirstValue(dir + file);
    parseMiscRules(doc, fresh);
    parseCacheInfo(doc, fresh);
    parseSpeedOptimization(doc, fresh);
    parseNetworkInfo(doc, fresh);
    parseWebsocketInfo(doc, fresh);
    parseBandwidthLimitInfo(doc, fresh);
    parseRulesInfo(doc, fresh);
    parseCustomPages(doc, fresh);

    // Taken only after the parsing, so readers do not wait for file access.
    std::unique_lock lock(g_config_rw_mutex);
    auto existing = hosts_.find(fresh.host);
    if (existing == hosts_.end()) {
      assignMarkAndNotify(fresh, nullptr);
      // Read now because the next line moves fresh away.
      const int32_t mark = fresh.bandwidth_limit.mark;
      auto inserted = hosts_.emplace(host, std::move(fresh)).first;
      try {
        host_index_.add(inserted->first, &inserted->second);
      } catch (...) {
        hosts_.erase(inserted);  // never a record the lookup cannot see
        throw;
      }
      g_config_rw_mutex.noteChange();
      // Set only once the record is stored and indexed, so a failed insert leaves no mark taken.
      if (mark > 0) marks_in_use_.set(mark);
      TAVREL_LOG(kNote, "[%s]域名的配置更新完成", host.c_str());
    } else {
      HostConfig& stored = existing->second;
      // Must run before the assignment below, while stored still holds the former limit and mark.
      assignMarkAndNotify(fresh, &stored);
      TAVREL_LOG(kNote, "[%s]修改限速完成，mark：%d, 限速：%dKbit", host.c_str(), fresh.bandwidth_limit.mark,
                 fresh.bandwidth_limit.rate);
      if (fresh.bandwidth_limit.mark > 0) marks_in_use_.set(fresh.bandwidth_limit.mark);
      // The host's security file is read again later in this load; until then
      // readers keep its current security settings instead of none.
      if (keep_security) moveSecurityMembers(stored, fresh);
      // Assigns in place, so the record address given to host_index_ stays valid.
      stored = std::move(fresh);
      TAVREL_LOG(kNote, "[%s]域名的配置更新完成", host.c_str());
    }
    return {"ok", true};
  } catch (const std::exception& e) {
    // The lock is already released here if it was taken, since unwinding destroys it first.
    TAVREL_LOG(kError, "配置文件更新出错，file: %s, what(): %s", host.c_str(), e.what());
    return {file + " parse error: " + e.what(), false};
  }
}

}  // namespace tavrel
