#include "plugins/sarvick/decisions.h"

#include <algorithm>
#include <cctype>

#include "common/src/ascii_fold.h"
#include "common/src/glob.h"
#include "common/src/tsext/txn_ext.h"

namespace sarvick {

AccessVerdict ipAccess(const HostConfig& host, const std::string& client_ip) {
  if (!host.enable_access_control) return {true, AccessMatch::kSwitchedOff};
  auto listed = [&](const std::vector<IpAllowRule>& list) {
    return std::any_of(list.begin(), list.end(), [&](const IpAllowRule& rule) { return rule.ip_addrs == client_ip; });
  };
  if (listed(host.ip_allow_list)) return {true, AccessMatch::kAllowList};
  if (listed(host.ip_block_list)) return {false, AccessMatch::kBlockList};
  return {true, AccessMatch::kNoEntry};
}

AccessVerdict refererAccess(const HostConfig& host, const std::optional<std::string>& referer_host) {
  if (!host.enable_anti_stealing_link) return {true, AccessMatch::kSwitchedOff};
  if (!referer_host) return {host.referer_allow_empty, AccessMatch::kNoEntry};
  auto listed = [&](const std::vector<std::string>& list) {
    return std::any_of(list.begin(), list.end(),
                       [&](const std::string& pattern) { return cdn_common::globMatch(pattern, *referer_host, true); });
  };
  if (listed(host.referer_allow_list)) return {true, AccessMatch::kAllowList};
  return {false, listed(host.referer_block_list) ? AccessMatch::kBlockList : AccessMatch::kNoEntry};
}

std::optional<CompressRule> chooseCompressRule(const HostConfig& host, std::string_view content_type) {
  if (!host.enable_compress_content || content_type.empty()) return std::nullopt;
  for (const auto& rule : host.compress_rules) {
    if (content_type.find(rule.header_value) != std::string_view::npos) return rule;
  }
  return std::nullopt;
}

bool lengthWithin(const CompressRule& rule, uint64_t content_length) {
  return content_length >= rule.min && content_length <= rule.max;
}

bool acceptsGzip(std::string_view first_accept_encoding) {
  return first_accept_encoding.find("gzip") != std::string_view::npos;
}

bool inflateHit(std::string_view stored_content_encoding, std::string_view first_accept_encoding) {
  return labelledGzip(stored_content_encoding) && !acceptsGzip(first_accept_encoding);
}

bool labelledGzip(std::string_view first_content_encoding) {
  const std::string encoding = cdn_common::lowerAscii(first_content_encoding);
  return encoding == "gzip" || encoding == "x-gzip";
}

bool keepOutOfStore(int origin_status, int lookup_status) {
  if (origin_status == 200) return false;
  return !(origin_status == 304 && (lookup_status == 1 || lookup_status == 2));
}

ReplyForm replyForm(bool stored_gzip, bool client_gzip, int reply_status, std::string_view reply_encoding,
                    int origin_status) {
  if (!stored_gzip) return ReplyForm::kOther;
  const bool of_stored = labelledGzip(reply_encoding) || (reply_status == 304 && origin_status != 200);
  if (!of_stored) return ReplyForm::kOther;
  return client_gzip ? ReplyForm::kStoredGzip : ReplyForm::kInflated;
}

std::string inflatedValidator(std::string_view etag) {
  if (etag.empty() || etag.substr(0, 2) == "W/" || etag.front() != '"') return std::string(etag);
  return "W/" + std::string(etag);
}

const char* cacheStatusText(int status) {
  switch (status) {
    case 0: return "MISS";
    case 1: return "HIT_STALE";
    case 2: return "HIT_FRESH";
    case 3: return "LOOKUP_SKIPPED";
    default: return "UNKNOWN";
  }
}

std::string refererHost(std::string_view url) {
  const size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return {};
  for (char c : url.substr(0, scheme_end)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return {};
  }
  std::string_view authority = url.substr(scheme_end + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  return std::string(tsext::hostOfAuthority(authority));
}

namespace {

std::string dotted(uint32_t value) {
  return std::to_string(value >> 24) + "." + std::to_string((value >> 16) & 0xff) + "." +
         std::to_string((value >> 8) & 0xff) + "." + std::to_string(value & 0xff);
}

}  // namespace

std::string forwardedForValue(const std::string& mode, const std::optional<std::string>& existing,
                              const std::string& client_ip, const std::string& incoming_ip, uint32_t random_a,
                              uint32_t random_b) {
  if (mode == "$standard_x_forwarded_for") return (existing ? *existing : client_ip) + "," + incoming_ip;
  if (mode == "$transparent_x_forwarded_for") return existing ? *existing : client_ip;
  if (mode == "$random_x_forwarded_for") return dotted(random_a) + "," + dotted(random_b);
  return mode;
}

}  // namespace sarvick
