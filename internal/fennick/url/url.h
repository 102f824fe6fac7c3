#pragma once
// Taking a URL apart for update scripts ("fennick url parse host|port URL").
// A text must pass the agent's URL validity check (pkg/xnet/url) first.
//
// Thread safety: pure functions.

#include <string>
#include <string_view>

#include "pkg/xerrors/error.h"

namespace fennick::url {

// The URL's host: the authority's host part as written, an IPv6 literal
// without its brackets; empty when the authority has a bracketed host
// without a port. Error "invalid url format" for a text that is no URL.
xerrors::Result<std::string> ParseHost(std::string_view text);

// The port written after the authority's last ":", or empty (no default port
// is derived from the scheme). Error "invalid url format" as above.
xerrors::Result<std::string> ParsePort(std::string_view text);

}  // namespace fennick::url
