// <host>_sec.json: security level, referer access lists and the rule lists
// of the security plug-ins.

#include <mutex>
#include <string_view>

#include <re2/re2.h>

#include "plugins/tavrel/config/global_config.h"
#include "plugins/tavrel/config/json_read.h"

namespace tavrel {

using namespace json_read;

namespace {

// Tested before the regular expression runs. The expression limits a label to 63 characters but
// not the number of labels, so the total length needs its own bound.
constexpr size_t kMaxRefererHostLength = 256;

DdosRule readDdosRule(const json& v) {
  DdosRule rule;
  rule.enable = asBool(v.at("enable"));
  rule.rule_id = asString(v.at("rule_id"));
  rule.action = asInt32(v.at("action"));
  rule.sensitivity = asInt32(v.at("sensitivity"));
  const json& limits = v.at("sensitivity_limit");
  // The rule's own container decides how many limits are read: a shorter JSON array makes at(i)
  // throw, and extra elements are ignored.
  for (size_t i = 0; i < rule.sensitivity_limit.size(); ++i) rule.sensitivity_limit[i] = asInt32(limits.at(i));
  return rule;
}

ManagedRule readManagedRule(const json& v) {
  ManagedRule rule;
  rule.enable = asBool(v.at("enable"));
  rule.rule_id = asString(v.at("rule_id"));
  rule.action = asInt32(v.at("action"));
  return rule;
}

// Drops invalid referer hosts. A dropped entry is replaced by the list's
// last one, which is checked next.
void dropInvalidReferers(std::vector<std::string>& list, const re2::RE2& pattern, const char* log_text,
                         const std::string& host) {
  // The order of the list is not kept. With "bad", "a.com", "b.com", the first entry has no dot
  // and fails, "b.com" takes its place, and the result is "b.com", "a.com".
  size_t i = 0;
  while (i < list.size()) {
    const std::string& entry = list[i];
    if (entry.size() <= kMaxRefererHostLength && re2::RE2::FullMatch(entry, pattern)) {
      ++i;
      continue;
    }
    // Must come before the replacement below, because entry refers to list[i] and would then show
    // the wrong text.
    TAVREL_LOG(kError, "%s：host=%s, referer=%s", log_text, host.c_str(), entry.c_str());
    // When the bad entry is already the last one, this is skipped so that a string is not moved
    // onto itself.
    if (i + 1 != list.size()) list[i] = std::move(list.back());
    list.pop_back();
  }
}

}  // namespace

void GlobalConfig::parseSecurityMiscRules(const json& doc, HostConfig& config) const {
  if (config.host.empty()) return;
  config.security_level = asInt32(doc.at("security_level"));
  config.challenge_ttl = asInt32(doc.at("challenge_ttl"));
  TAVREL_LOG(kNote, "[%s]安全相关杂项配置解析完成", config.host.c_str());
}

void GlobalConfig::parseAntiStealingLinkRules(const json& doc, HostConfig& config) const {
  if (config.host.empty()) return;
  const json& acl = doc.at("RefererACL");
  const bool enable = asBool(acl.at("enable"));
  const bool allow_empty = asBool(acl.at("allow_empty"));
  std::vector<std::string> allow = asStringList(acl.at("AllowList"));
  std::vector<std::string> block = asStringList(acl.at("BlockList"));
  // Compiled once per process; matching a const RE2 is thread-safe.
  static const re2::RE2 regex_domain_name(
      R"([a-zA-Z0-9*][-a-zA-Z0-9*]{0,62}(\.[a-zA-Z0-9*][-a-zA-Z0-9*]{0,62})+\.?)");
  // The whole entry must match, with at least two labels: "*.a.com" passes, "localhost" is
  // dropped. Dropping an entry is only logged and does not fail the file.
  dropInvalidReferers(allow, regex_domain_name, "错误的白名单域名配置", config.host);
  dropInvalidReferers(block, regex_domain_name, "错误的黑名单域名配置", config.host);
  // Assigned only after all reads have succeeded, so an exception cannot leave config with a new
  // flag beside old lists.
  config.referer_acl_enable = enable;
  config.referer_allow_empty = allow_empty;
  config.referer_allow_list = std::move(allow);
  config.referer_block_list = std::move(block);
  TAVREL_LOG(kNote, "[%s]域名的防盗链黑白名单配置解析完成，成功解析白名单规则%zu条、黑名单规则%zu条",
             config.host.c_str(), config.referer_allow_list.size(), config.referer_block_list.size());
}

void GlobalConfig::parseDdosRules(const json& doc, HostConfig& config) const {
  if (config.host.empty()) return;
  // Normally {"L7": [...]}. Every member (or element) is a complete list and
  // the last one read wins; null and {} give none; a scalar is a type error.
  std::vector<DdosRule> rules;
  // Assigns rather than appends, so a list of two rules followed by an empty list leaves no rules.
  for (const json& list : doc.at("DDos")) rules = readArray<DdosRule>(list, readDdosRule);
  config.ddos_rules = std::move(rules);
  TAVREL_LOG(kNote, "[%s]DDOS配置解析完成", config.host.c_str());
}

void GlobalConfig::parseManagedRules(const json& doc, HostConfig& config) const {
  if (config.host.empty()) return;
  config.managed_rules = readArray<ManagedRule>(doc.at("ManagedRules"), readManagedRule);
  TAVREL_LOG(kNote, "[%s]ManagedRules配置解析完成", config.host.c_str());
}

void GlobalConfig::parseCustomRules(const json& doc, HostConfig& config) const {
  if (config.host.empty()) return;
  // The host is passed on so that the log can name it when a rule's expression is invalid.
  config.custom_rules = readCustomRules(doc.at("CustomRules"), config.host);
  TAVREL_LOG(kNote, "[%s]CustomRules配置解析完成", config.host.c_str());
}

// Parses the file into a scratch record without the lock, then moves the results into the stored
// record under it. It updates hosts that are already in hosts_ and never inserts one, so the host
// has to be loaded first. Failures come back as a message with false.
ParseResult GlobalConfig::parseHostSecurityConfigFile(const std::string& dir, const std::string& file) {
  // Cuts off the 9 characters of "_sec.json": "a.com_sec.json" gives "a.com". Only the length is
  // checked, not the ending. A shorter name gives an empty host, for which each parse step returns
  // at once.
  const std::string host = file.size() >= 9 ? file.substr(0, file.size() - 9) : std::string();
  HostConfig fresh;
  fresh.host = host;
  TAVREL_LOG(kNote, "开始更新[%s]域名的安全配置", host.c_str());
  try {
    // The two parts are joined as they are, so dir must end with a separator.
    const json doc = parseWholeFile(dir + file);
    parseSecurityMiscRules(doc, fresh);
    parseAntiStealingLinkRules(doc, fresh);
    parseDdosRules(doc, fresh);
    parseManagedRules(doc, fresh);
    parseCustomRules(doc, fresh);

    // Taken only after reading and parsing are done, so threads that read the configuration wait
    // for the moves below and not for file access.
    std::unique_lock lock(g_config_rw_mutex);
    auto stored = hosts_.find(host);
    if (stored == hosts_.end()) {
      TAVREL_LOG(kNote, "[%s]域名的安全配置更新失败，corresponding host was not found", host.c_str());
      return {"corresponding host was not found", false};
    }
    HostConfig& record = stored->second;
    // Fields are moved one by one because the record also holds settings that this file does not
    // supply, such as rules; assigning fresh as a whole would wipe them. A new field parsed above
    // needs its own line here.
    record.security_level = fresh.security_level;
    record.challenge_ttl = fresh.challenge_ttl;
    record.referer_acl_enable = fresh.referer_acl_enable;
    record.referer_allow_empty = fresh.referer_allow_empty;
    record.referer_allow_list = std::move(fresh.referer_allow_list);
    record.referer_block_list = std::move(fresh.referer_block_list);
    record.ddos_rules = std::move(fresh.ddos_rules);
    record.managed_rules = std::move(fresh.managed_rules);
    record.custom_rules = std::move(fresh.custom_rules);
    TAVREL_LOG(kNote, "[%s]域名的安全配置更新完成", host.c_str());
    return {"ok", true};
  } catch (const std::exception& e) {
    // Syntax errors, missing keys and wrong types all arrive here, before the stored record has
    // been touched, so the host keeps its previous security settings.
    TAVREL_LOG(kError, "安全配置文件更新出错，file: %s, what(): %s", host.c_str(), e.what());
    return {file + " parse error: " + e.what(), false};
  }
}

}  // namespace tavrel
