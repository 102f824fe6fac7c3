#pragma once
// HTTP address checks for configuration values (heartbeat and upload
// addresses).
//
// Thread safety: pure functions.

#include <string_view>

namespace url {

// True when `text` is a valid absolute URL (a host name, an IPv4 address or a
// bracketed IPv6 address, an optional port 1-65535, then an optional path,
// query and fragment without white space and with well-formed %-escapes) and
// begins with "http://" or "https://" exactly as written (lower case).
bool IsHttpUrl(std::string_view text);

// The URL validity check on its own, for any scheme.
bool IsValidUrl(std::string_view text);

// The host and optional port of an absolute URL as written: the authority
// after "://" up to the first "/", "?" or "#", without user information.
// Empty when the text has no "://".
std::string_view HostPort(std::string_view text);

}  // namespace url
