#include "common/rabbitmq/url.h"

#include "pkg/xnet/url/url.h"

#include <cctype>
#include <charconv>
#include <optional>

namespace rabbitmq {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = HexValue(s[i + 1]);
    int lo = HexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

xerrors::Error BadURL(std::string_view uri, std::string_view why) {
  // Without "://" nothing tells where a password would be: do not echo it.
  if (uri.find("://") == std::string_view::npos) {
    return xerrors::Error::Plain("invalid broker url: " + std::string(why));
  }
  return xerrors::Error::Plain("invalid broker url " + url::RedactURL(uri) + ": " + std::string(why));
}

}  // namespace

xerrors::Result<BrokerURL> ParseURL(std::string_view uri) {
  BrokerURL u;
  size_t sep = uri.find("://");
  if (sep == std::string_view::npos) return BadURL(uri, "missing scheme");
  std::string_view scheme = uri.substr(0, sep);
  if (EqualsIgnoreCase(scheme, "amqp")) {
    u.tls = false;
    u.port = 5672;
  } else if (EqualsIgnoreCase(scheme, "amqps")) {
    u.tls = true;
    u.port = 5671;
  } else {
    return BadURL(uri, "scheme must be amqp or amqps");
  }

  std::string_view rest = uri.substr(sep + 3);
  size_t cut = rest.find_first_of("?#");
  if (cut != std::string_view::npos) rest = rest.substr(0, cut);
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);

  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
    size_t colon = userinfo.find(':');
    auto user = PercentDecode(userinfo.substr(0, colon));
    if (!user) return BadURL(uri, "bad escape in user");
    u.user = *user;
    if (colon != std::string_view::npos) {
      auto password = PercentDecode(userinfo.substr(colon + 1));
      if (!password) return BadURL(uri, "bad escape in password");
      u.password = *password;
    }
  }

  std::string_view host = authority;
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return BadURL(uri, "unterminated IPv6 address");
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return BadURL(uri, "garbage after IPv6 address");
      port = after.substr(1);
    }
  } else {
    size_t colon = authority.rfind(':');
    if (colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
    }
  }
  if (!host.empty()) {
    auto h = PercentDecode(host);
    if (!h) return BadURL(uri, "bad escape in host");
    u.host = *h;
  }
  if (!port.empty()) {
    int p = 0;
    auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
    if (ec != std::errc() || ptr != port.data() + port.size() || p < 1 || p > 65535) {
      return BadURL(uri, "bad port");
    }
    u.port = p;
  }

  if (path.size() > 1) {
    auto vhost = PercentDecode(path.substr(1));
    if (!vhost) return BadURL(uri, "bad escape in virtual host");
    u.vhost = *vhost;
  }
  return u;
}

}  // namespace rabbitmq
