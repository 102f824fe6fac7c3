#include "plugins/tavrel/page_rules.h"

#include <new>
#include <string>

#include "common/src/glob.h"
#include "plugins/tavrel/host_lookup.h"

namespace tavrel {

std::shared_ptr<PageRuleSettings> matchPageRules(const std::vector<PageRule>& rules, std::string_view host,
                                                 std::string_view path) {
  std::string subject;
  subject.reserve(host.size() + 1 + path.size());
  subject.append(host).append("/").append(path);
  for (const PageRule& rule : rules) {
    if (!rule.enable || !cdn_common::globMatch(rule.url_pattern, subject, true)) continue;
    SITE_DEBUG("匹配成功：host_and_path=%s，url_pattern=%s", subject.c_str(), rule.url_pattern.c_str());
    auto* copy = new (std::nothrow) PageRuleSettings(rule.settings);
    return std::shared_ptr<PageRuleSettings>(copy);
  }
  return nullptr;
}

std::shared_ptr<PageRuleSettings> matchPageRules(const EdgeTransaction& txn) {
  const cdn_common::RequestView& request = txn.request();
  const std::string host = request.pristineHost();
  return withHostConfig(host, [&](const GlobalConfig&, const HostConfig& config) {
    return matchPageRules(config.rules.page_rules, host, request.pristinePath());
  });
}

}  // namespace tavrel
