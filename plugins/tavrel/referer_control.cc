/*
 * Decides from the Referer field whether a request may proceed. The transaction overload of
 * antiStealingLink finds the configuration by pristine host and hands it to the pure overload.
 * That one takes the first comma-separated value, reduces it to a host with refererHost and tries
 * that host against the allow patterns.
 */
#include "plugins/tavrel/referer_control.h"

#include <optional>

#include "common/src/glob.h"
#include "plugins/tavrel/host_lookup.h"

namespace tavrel {
namespace {

bool isSchemeChar(char c, bool first) {
  const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return alpha || (!first && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
}

}  // namespace

std::string refererHost(std::string_view referer) {
  const size_t sep = referer.find("://");
  if (sep == std::string_view::npos || sep == 0) return {};
  for (size_t i = 0; i < sep; ++i) {
    if (!isSchemeChar(referer[i], i == 0)) return {};
  }
  std::string_view authority = referer.substr(sep + 3);
  // The authority is cut before the '@' search, so an '@' in the path or query cannot be taken for
  // the end of the user part.
  authority = authority.substr(0, authority.find_first_of("/?#"));
  const size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);
  // A bracketed IPv6 address holds colons itself, so it must leave before the port cut. Without a
  // closing bracket the host is empty.
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    return close == std::string_view::npos ? std::string() : std::string(authority.substr(1, close - 1));
  }
  return std::string(authority.substr(0, authority.find(':')));
}

bool antiStealingLink(const cdn_common::RequestView& request, const HostConfig& host, bool guard_node) {
  SITE_DEBUG("进入防盗链审查过程");
  if (!host.referer_acl_enable || !guard_node) return true;
  const std::optional<std::string> field = request.header("Referer");
  // The first value of the first field.
  const std::string referer = field ? field->substr(0, field->find(',')) : std::string();
  // A value that starts with a comma is also empty here.
  if (referer.empty()) return host.referer_allow_empty;
  SITE_DEBUG("referer:%s", referer.c_str());
  const std::string referer_host = refererHost(referer);
  for (const std::string& pattern : host.referer_allow_list) {
    if (cdn_common::globMatch(pattern, referer_host, true)) {
      SITE_DEBUG("本referer host匹配到白名单：%s", referer_host.c_str());
      return true;
    }
  }
  for (const std::string& pattern : host.referer_block_list) {
    if (cdn_common::globMatch(pattern, referer_host, true)) {
      SITE_DEBUG("本referer host匹配到黑名单：%s", referer_host.c_str());
      break;
    }
  }
  return false;
}

bool antiStealingLink(const EdgeTransaction& txn) {
  return withHostConfig(txn.request().pristineHost(), [&](const GlobalConfig& config, const HostConfig& host) {
    return antiStealingLink(txn.request(), host, config.enable_guard_node);
  });
}

}  // namespace tavrel
