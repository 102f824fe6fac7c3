#include "api/corvane/v1/site_names.h"

#include <string>

#include "internal/global/errors.h"

namespace corvane::v1 {
namespace {

bool IsLabelChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// The DNS limits (RFC 1035 2.3.4). Names beyond them resolve nowhere, and
// they bound the file names made of a host name ("<host>_sec.json").
constexpr size_t kMaxLabel = 63;
constexpr size_t kMaxName = 253;

// Labels joined by single dots; no empty label, so no leading, trailing or
// doubled dot (and with it no ".."), no label longer than 63 characters and
// no name longer than 253.
bool IsLabelSequence(std::string_view s) {
  if (s.empty() || s.size() > kMaxName) return false;
  size_t label = 0;
  for (char c : s) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
    } else if (IsLabelChar(c)) {
      if (++label > kMaxLabel) return false;
    } else {
      return false;
    }
  }
  return label > 0;
}

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Hex groups, colons and (for an embedded IPv4 tail) dots; at least two
// colons. Not a full address parser: the point is the character set.
bool IsIpv6Literal(std::string_view s) {
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  int colons = 0;
  for (char c : s) {
    if (c == ':') {
      ++colons;
    } else if (!IsHexDigit(c) && c != '.') {
      return false;
    }
  }
  return colons >= 2;
}

xerrors::Error Refuse(const std::string& describe, const std::string& key, std::string_view value,
                      const std::string& site_id) {
  auto err = global::AppendMetadata(global::RequestBodyInvalid(), key, std::string(value));
  err = global::AppendMetadata(err, "id", site_id);
  return global::ErrorWithDescribe(err, describe);
}

bool IsARecord(std::string_view type) {
  return type.size() == 1 && (type[0] == 'A' || type[0] == 'a');
}

}  // namespace

bool IsSafeHostName(std::string_view name) {
  if (name.starts_with("*.") || name.starts_with("@.")) name.remove_prefix(2);
  return IsLabelSequence(name);
}

bool IsSafeSubdomainName(std::string_view name) {
  return name == "@" || name == "*" || IsSafeHostName(name);
}

bool IsSafeOriginAddress(std::string_view addr) { return IsLabelSequence(addr) || IsIpv6Literal(addr); }

bool IsSafeConfigToken(std::string_view token) {
  for (char c : token) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f || c == '"' || c == '\\') return false;
  }
  return true;
}

xerrors::Error ValidateCertificateDomain(std::string_view domain) {
  if (IsSafeHostName(domain)) return {};
  auto err = global::AppendMetadata(global::RequestBodyInvalid(), "domain", std::string(domain));
  return global::ErrorWithDescribe(err, "无效的域名");
}

xerrors::Error ValidateSiteNames(const Site& site) {
  const std::string& id = site.id();
  // An empty domain is the required-fields rule's to refuse.
  if (!site.domain().empty() && !IsSafeHostName(site.domain()))
    return Refuse("无效的域名", "domain", site.domain(), id);
  for (const auto& rec : site.subdomain().data()) {
    if (!IsARecord(rec._type())) continue;
    if (!IsSafeSubdomainName(rec.name())) return Refuse("无效的域名", "domain", rec.name(), id);
    if (!rec.value().empty() && !IsSafeOriginAddress(rec.value()))
      return Refuse("无效的回源地址", "addr", rec.value(), id);
    const std::string& origin_host = rec.origin_protocol().domain();
    if (!origin_host.empty() && !IsSafeHostName(origin_host))
      return Refuse("无效的回源域名", "domain", origin_host, id);
  }
  for (const auto& rule : site.page_rule_config().data()) {
    if (!IsSafeConfigToken(rule.url())) return Refuse("无效的url", "url", rule.url(), id);
  }
  return {};
}

}  // namespace corvane::v1
