/*
 * Finds the settings of the first enabled page rule, in list order, whose pattern matches
 * "<host>/<path>". A cheap comparison of the pattern's plain beginning rules out most work before
 * the full match. The settings are copied, so the result stays valid after the configuration lock
 * is released.
 */
#include "plugins/tavrel/page_rules.h"

#include <algorithm>
#include <new>
#include <string>

#include "common/src/ascii_fold.h"
#include "common/src/glob.h"
#include "plugins/tavrel/host_lookup.h"

namespace tavrel {

namespace {

// Whether "<host>/<path>" can start with the rule's plain leading bytes,
// folding case as the match does; checked without building the subject.
bool prefixFits(const PageRule& rule, std::string_view host, std::string_view path) {
  std::string_view prefix = std::string_view(rule.url_pattern).substr(0, rule.literal_prefix);
  if (prefix.size() > host.size() + 1 + path.size()) return false;
  // With the prefix "site.test/img/" and the host "site.test", the first 9 bytes are compared with
  // the host, then the slash, then "img/" with the start of the path. A prefix that ends within
  // the host needs only the first step.
  const std::size_t in_host = std::min(prefix.size(), host.size());
  if (!cdn_common::equalsFolded(prefix.substr(0, in_host), host.substr(0, in_host))) return false;
  prefix.remove_prefix(in_host);
  if (prefix.empty()) return true;
  if (prefix.front() != '/') return false;
  prefix.remove_prefix(1);
  return prefix.size() <= path.size() && cdn_common::equalsFolded(prefix, path.substr(0, prefix.size()));
}

}  // namespace

std::shared_ptr<PageRuleSettings> matchPageRules(const std::vector<PageRule>& rules, std::string_view host,
                                                 std::string_view path) {
  std::string subject;
  for (const PageRule& rule : rules) {
    if (!rule.enable || !prefixFits(rule, host, path)) continue;
    // Built once, for the first rule that gets this far, and reused for later ones.
    if (subject.empty()) subject.append(host).append("/").append(path);
    if (!cdn_common::globMatch(rule.url_pattern, subject, true)) continue;
    SITE_DEBUG("匹配成功：host_and_path=%s，url_pattern=%s", subject.c_str(), rule.url_pattern.c_str());
    // If memory runs out the pointer is null, which reads like no matching rule.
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
