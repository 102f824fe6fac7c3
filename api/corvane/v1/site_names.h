#pragma once
// Checks for the names and patterns of an order that later become file names
// (the mapping folder, the plug-in JSON files, certificates and keys) or parts
// of lines of the proxy's configuration files (remap.config, parent.config,
// ssl_multicert.config, cache.config). They are checked once, when the order
// arrives, so the generator can trust them: a name that could climb out of a
// folder or split a configuration line is refused as an invalid request body.
//
// Stateless; every function may be called from any thread.

#include <string_view>

#include "api/corvane/v1/node.pb.h"
#include "pkg/xerrors/error.h"

namespace corvane::v1 {

// A domain or full host name: labels of ASCII letters, digits, "-" and "_",
// joined by single dots, optionally behind one "*." (wildcard) or "@." (zone
// apex) prefix. Covers site domains, certificate domains, served host names
// and origin host names.
bool IsSafeHostName(std::string_view name);

// The name of a host record under the site's domain: "@" (the domain
// itself), "*" (every name under it) or a host name as above.
bool IsSafeSubdomainName(std::string_view name);

// An origin address: a host name or IPv4 address without prefix, or an IPv6
// address, bare or in brackets.
bool IsSafeOriginAddress(std::string_view addr);

// A value that is written as one token of a configuration line (a page-rule
// URL pattern, for example): printable ASCII without blanks, double quotes
// (the proxy's line reader takes them as quoting) or backslashes.
bool IsSafeConfigToken(std::string_view token);

// RequestBodyInvalid with describe "无效的域名" and metadata "domain" when
// `domain` is not a safe host name. For the domain of a certificate order.
xerrors::Error ValidateCertificateDomain(std::string_view domain);

// Every name of the site that reaches a file name or a configuration line:
// the domain, each "A" record's name, address and origin host name, and each
// page rule's URL pattern. Records of other types serve nothing and are not
// examined. The first offending value is refused with RequestBodyInvalid:
//   domain or record name  -> "无效的域名", metadata "domain" (the value), "id"
//   record address         -> "无效的回源地址", metadata "addr", "id"
//   origin host name       -> "无效的回源域名", metadata "domain", "id"
//   page-rule URL pattern  -> "无效的url", metadata "url", "id"
xerrors::Error ValidateSiteNames(const Site& site);

}  // namespace corvane::v1
