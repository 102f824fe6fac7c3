/*
 * Picks the host or the port out of a URL. Both functions validate the whole text first and return
 * an error when that fails; a valid URL without a usable host or port gives an empty string
 * instead.
 */
#include "internal/fennick/url/url.h"

#include <optional>

#include "pkg/xnet/url/url.h"

namespace fennick::url {

namespace {

xerrors::Result<std::string_view> Authority(std::string_view text) {
  if (!::url::IsValidUrl(text)) return xerrors::Error::Plain("invalid url format");
  return ::url::HostPort(text);
}

// The host of "host:port" or "[v6]:port"; nothing when the text is not of
// that form.
std::optional<std::string_view> SplitHost(std::string_view hp) {
  if (!hp.empty() && hp.front() == '[') {
    const size_t close = hp.find(']');
    if (close == std::string_view::npos || close + 1 >= hp.size() || hp[close + 1] != ':') return std::nullopt;
    // For [::1]:80 this is ::1, without the brackets.
    return hp.substr(1, close - 1);
  }
  const size_t colon = hp.rfind(':');
  // More than one colon needs brackets, so ::1:80 is turned down.
  if (hp.substr(0, colon).find(':') != std::string_view::npos) return std::nullopt;
  return hp.substr(0, colon);
}

}  // namespace

xerrors::Result<std::string> ParseHost(std::string_view text) {
  auto hp = Authority(text);
  if (!hp.ok()) return hp.error();
  // SplitHost expects a port, so a bare host is returned before reaching it.
  if (hp->find(':') == std::string_view::npos) return std::string(*hp);
  return std::string(SplitHost(*hp).value_or(""));
}

xerrors::Result<std::string> ParsePort(std::string_view text) {
  auto hp = Authority(text);
  if (!hp.ok()) return hp.error();
  const size_t colon = hp->rfind(':');
  if (colon == std::string_view::npos) return std::string();
  const size_t close = hp->rfind(']');
  // The last colon of [::1] belongs to the address, not to a port.
  if (close != std::string_view::npos && close > colon) return std::string();
  const std::string_view port = hp->substr(colon + 1);
  if (port.empty() || port.find_first_not_of("0123456789") != std::string_view::npos) return std::string();
  return std::string(port);
}

}  // namespace fennick::url
