#pragma once
// HTTP address checks for configuration values (heartbeat and upload
// addresses), and the hiding of passwords in addresses for logs and error
// texts.
//
// Thread safety: pure functions.

#include <string>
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

// The URL with the password of its user information replaced by "xxxxx";
// texts without credentials come back unchanged. Malformed input errs on the
// side of hiding: everything between the first ":" after "//" and the last
// "@" before the query counts as the password.
std::string RedactURL(std::string_view uri);

// `text` with RedactURL applied to every "scheme://..." token in it (a token
// ends at white space or a quote), for log lines and error texts that may
// quote an address.
std::string RedactURLs(std::string_view text);

}  // namespace url
