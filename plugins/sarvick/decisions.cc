#include "plugins/sarvick/decisions.h"

#include <algorithm>
#include <cctype>
#include <optional>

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

namespace {

std::string_view trimmed(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Whether a q-value's text is above 0: "0", "0." and "0.000" are not, "1"
// and "0.001" are; a text outside the form (digit, then a dot and up to
// three digits, at most 1) is taken as 0.
bool qAboveZero(std::string_view q) {
  if (q.empty() || (q[0] != '0' && q[0] != '1')) return false;
  if (q.size() > 1 && (q[1] != '.' || q.size() > 5)) return false;
  bool nonzero_fraction = false;
  for (char c : q.substr(std::min<size_t>(q.size(), 2))) {
    if (c < '0' || c > '9') return false;
    nonzero_fraction = nonzero_fraction || c != '0';
  }
  if (q[0] == '1') return !nonzero_fraction;
  return nonzero_fraction;
}

// One element of the list, "coding[;param]...": whether its q-value (1
// when it has none) is above 0.
bool elementAccepted(std::string_view params) {
  bool accepted = true;
  while (!params.empty()) {
    const size_t end = params.find(';');
    const std::string_view param = trimmed(params.substr(0, end));
    params = end == std::string_view::npos ? std::string_view() : params.substr(end + 1);
    const size_t equals = param.find('=');
    if (!cdn_common::equalsFolded(trimmed(param.substr(0, equals)), "q")) continue;
    // "q" without a value is malformed too.
    accepted = equals != std::string_view::npos && qAboveZero(trimmed(param.substr(equals + 1)));
  }
  return accepted;
}

}  // namespace

bool acceptsGzip(std::string_view accept_encoding) {
  std::optional<bool> gzip;  // listed by name: whether with a q above 0
  bool star = false;
  while (!accept_encoding.empty()) {
    const size_t end = accept_encoding.find(',');
    const std::string_view element = accept_encoding.substr(0, end);
    accept_encoding = end == std::string_view::npos ? std::string_view() : accept_encoding.substr(end + 1);
    const size_t semicolon = element.find(';');
    const std::string_view coding = trimmed(element.substr(0, semicolon));
    const std::string_view params =
        semicolon == std::string_view::npos ? std::string_view() : element.substr(semicolon + 1);
    if (cdn_common::equalsFolded(coding, "gzip") || cdn_common::equalsFolded(coding, "x-gzip")) {
      gzip = gzip.value_or(false) || elementAccepted(params);
    } else if (coding == "*") {
      star = star || elementAccepted(params);
    }
  }
  return gzip.value_or(star);
}

bool inflateHit(std::string_view stored_content_encoding, bool client_gzip) {
  return labelledGzip(stored_content_encoding) && !client_gzip;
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
