/*
 * Validates absolute URLs and masks passwords in them. Validation needs both libcurl's parser and
 * checks on the text as written, because the parser normalises some hosts that should be refused.
 * Masking never parses: it works on text offsets alone, so an address that fails validation can
 * still have its password hidden. The single-address and whole-text forms share one token routine.
 */
#include "pkg/xnet/url/url.h"

#include <curl/curl.h>

#include <cctype>
#include <memory>
#include <string>

namespace url {

namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
// Strings handed out by curl_url_get belong to libcurl's allocator and must go back through
// curl_free.
struct CurlFree {
  void operator()(char* p) const { curl_free(p); }
};
using CurlString = std::unique_ptr<char, CurlFree>;

// Null stands for both a missing part and a failed read. With flags 0 no default port is filled
// in, so a URL without a port yields null for it.
CurlString Part(CURLU* u, CURLUPart part) {
  char* out = nullptr;
  if (curl_url_get(u, part, &out, 0) != CURLUE_OK) return nullptr;
  return CurlString(out);
}

bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Accepts exactly four decimal parts of 0 to 255. A trailing dot, as in "1.2.3.4.", brings the
// loop round once more with an empty part, which is refused.
bool IsIPv4(std::string_view h) {
  int parts = 0;
  size_t i = 0;
  while (i <= h.size()) {
    size_t j = i;
    while (j < h.size() && std::isdigit(static_cast<unsigned char>(h[j]))) ++j;
    // The three-digit limit also keeps the conversion below from overflowing.
    if (j == i || j - i > 3) return false;
    if (j - i > 1 && h[i] == '0') return false;  // no octal look-alikes
    if (std::stoi(std::string(h.substr(i, j - i))) > 255) return false;
    ++parts;
    if (j == h.size()) break;
    if (h[j] != '.') return false;
    i = j + 1;
  }
  return parts == 4;
}

// True for empty text as well; the caller then tries it as IPv4, which refuses it.
bool AllDigitsAndDots(std::string_view h) {
  for (char c : h) {
    if (c != '.' && !std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Host names: dot-separated labels of letters, digits, hyphens and
// underscores (UTF-8 letters of internationalised names are let through),
// never starting or ending with a hyphen.
bool IsHostName(std::string_view h) {
  // One final dot, the root of a fully qualified name, is allowed; "." alone becomes empty and
  // fails next.
  if (!h.empty() && h.back() == '.') h.remove_suffix(1);
  if (h.empty() || h.size() > 253) return false;
  size_t i = 0;
  while (i <= h.size()) {
    size_t j = h.find('.', i);
    if (j == std::string_view::npos) j = h.size();
    std::string_view label = h.substr(i, j - i);
    // An empty label comes from a leading or doubled dot, as in "a..b".
    if (label.empty() || label.size() > 63) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      unsigned char uc = static_cast<unsigned char>(c);
      if (!(std::isalnum(uc) || c == '-' || c == '_' || uc >= 0x80)) return false;
    }
    if (j == h.size()) break;
    i = j + 1;
  }
  return true;
}

}  // namespace

bool IsValidUrl(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    unsigned char uc = static_cast<unsigned char>(c);
    // Refusing NUL here also matters for the C string passed to libcurl below, which would
    // otherwise end early and be checked only in part.
    if (uc <= 0x20 || uc == 0x7f) return false;
  }
  for (size_t i = 0; i < text.size(); ++i) {
    // The length test comes first so that a "%" near the end, as in "a%4", is refused without
    // reading past the text.
    if (text[i] == '%' && (i + 2 >= text.size() || !IsHex(text[i + 1]) || !IsHex(text[i + 2]))) return false;
  }
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return false;
  std::string s(text);
  // The flag admits schemes libcurl cannot transfer; without it they would fail here.
  if (curl_url_set(u.get(), CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return false;
  // The host is checked as written: the parser would turn short IPv4 forms
  // like 1.2.3 into full addresses.
  if (text.find("://") == std::string_view::npos) return false;
  const std::string_view authority = HostPort(text);
  std::string_view h = authority;
  if (!h.empty() && h.front() == '[') {
    auto close = h.find(']');
    if (close == std::string_view::npos) return false;
    h = h.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    // Only a port may follow the bracket, so "[::1]80" is refused.
    if (!after.empty() && after.front() != ':') return false;
  } else {
    h = h.substr(0, h.find(':'));
    // A host made only of digits and dots must be a full IPv4 address and cannot pass as a name:
    // "1.2.3" has three parts and fails.
    if (AllDigitsAndDots(h) ? !IsIPv4(h) : !IsHostName(h)) return false;
  }
  CurlString host = Part(u.get(), CURLUPART_HOST);
  if (!host || host.get()[0] == '\0') return false;
  if (CurlString port = Part(u.get(), CURLUPART_PORT)) {
    std::string p(port.get());
    // At most five digits, so the conversion cannot overflow; 99999 still fails the range test.
    if (p.empty() || p.size() > 5) return false;
    long n = std::stol(p);
    if (n < 1 || n > 65535) return false;
  }
  return true;
}

std::string_view HostPort(std::string_view text) {
  auto sep = text.find("://");
  if (sep == std::string_view::npos) return {};
  std::string_view authority = text.substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  return authority;
}

bool IsHttpUrl(std::string_view text) {
  // libcurl accepts schemes in any case, so the lower-case prefix needs its own test.
  bool http = text.starts_with("http://") || text.starts_with("https://");
  return http && IsValidUrl(text);
}

namespace {

constexpr std::string_view kRedacted = "xxxxx";

bool IsTokenEnd(char c) {
  return std::isspace(static_cast<unsigned char>(c)) || c == '"' || c == '\'' || c == '<' || c == '>' ||
         c == '`';
}

bool IsSchemeChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

// Redacts one token that starts at the scheme; `sep` is the offset of "://".
std::string RedactToken(std::string_view token, size_t sep) {
  size_t start = sep + 3;
  // A slash does not end the search, unlike in HostPort, so a password containing a raw "/" is
  // still covered.
  size_t limit = token.find_first_of("?#", start);
  if (limit == std::string_view::npos) limit = token.size();
  size_t at = token.substr(0, limit).rfind('@');
  // An "@" before the start belongs to the text ahead of "://".
  if (at == std::string_view::npos || at < start) return std::string(token);
  size_t colon = token.find(':', start);
  if (colon == std::string_view::npos || colon > at) return std::string(token);
  std::string out(token.substr(0, colon + 1));
  out += kRedacted;
  out += token.substr(at);
  return out;
}

}  // namespace

std::string RedactURL(std::string_view uri) {
  size_t sep = uri.find("://");
  if (sep == std::string_view::npos) return std::string(uri);
  return RedactToken(uri, sep);
}

std::string RedactURLs(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t done = 0;  // text[0, done) is already in `out`
  size_t pos = 0;
  while ((pos = text.find("://", pos)) != std::string_view::npos) {
    // Walks back over the scheme but not into text already copied, which would otherwise appear
    // twice.
    size_t begin = pos;
    while (begin > done && IsSchemeChar(text[begin - 1])) --begin;
    size_t end = pos + 3;
    while (end < text.size() && !IsTokenEnd(text[end])) ++end;
    out.append(text.substr(done, begin - done));
    out += RedactToken(text.substr(begin, end - begin), pos - begin);
    done = end;
    // Resuming after the token means a second "://" inside it is not handled separately.
    pos = end;
  }
  out.append(text.substr(done));
  return out;
}

}  // namespace url
