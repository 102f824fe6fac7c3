/*
 * Brings the effective path and query to one spelling in two passes: urlDecode turns needless
 * escapes into plain characters, then urlEncode escapes whatever may not stand plain. The query
 * goes through both as one string, while a path is split into segments, cleared of dot segments on
 * a stack and joined again. normalize() applies this to a transaction when the host's switch is
 * on.
 */
#include "plugins/tavrel/url_normalization.h"

#include "plugins/tavrel/host_lookup.h"

namespace tavrel {
namespace {

constexpr std::string_view kLetters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
constexpr std::string_view kDigits = "0123456789";
constexpr char kHex[] = "0123456789ABCDEF";

constexpr LutChars kPathChars = LutChars(kLetters).with(kDigits).with("-._~!$&()*+,;=:@\\");
// With "%" kept plain, the escapes urlDecode leaves behind are not escaped again: "%2F" stays,
// instead of turning into "%252F".
constexpr LutChars kPathKeepChars = kPathChars.with("%");
// The space is decoded here but absent from kQueryKeepChars, so "%20" turns into a space and back.
constexpr LutChars kQueryDecodeChars = kPathChars.with("/? ");
constexpr LutChars kQueryKeepChars = kPathChars.with("/?%");

// c is unsigned so that the shift yields an index from 0 to 15: 0xE4 gives 14 and 4, written as
// "%E4".
void appendEscape(std::string& out, unsigned char c) {
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 0xf];
}

std::string buildPath(const std::vector<std::string>& kept, bool leading, bool trailing) {
  std::string path;
  // With no segment left the leading slash is skipped, so "/" comes out as the single trailing
  // slash, not "//".
  if (!kept.empty()) {
    if (leading) {
      path += '/';
    } else if (kept.front().find(':') != std::string::npos) {
      path += "./";  // so the first segment cannot read as a scheme
    }
    for (size_t i = 0; i < kept.size(); ++i) {
      if (i > 0) path += '/';
      path += urlEncode(urlDecode(kept[i], kPathChars), kPathKeepChars);
    }
  }
  if (trailing) path += '/';
  return path;
}

}  // namespace

int hexdigValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string urlDecode(std::string_view text, const LutChars& keep_plain) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (text.size() - i < 3) continue;  // a "%" without two characters after it is dropped
    const int high = hexdigValue(text[i + 1]);
    const int low = hexdigValue(text[i + 2]);
    if (high < 0 || low < 0) {
      out.append(text.substr(i, 3));  // not an escape: kept as the client sent it
    } else {
      const auto v = static_cast<unsigned char>(high * 16 + low);
      if (keep_plain.contains(v)) {
        out += static_cast<char>(v);
      } else {
        appendEscape(out, v);
      }
    }
    i += 2;
  }
  return out;
}

// Two bytes ignore the set: a null byte is copied raw, and a space is escaped even if plain lists
// it.
std::string urlEncode(std::string_view text, const LutChars& plain) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == 0 || (c != ' ' && plain.contains(c))) {
      out += ch;
    } else {
      appendEscape(out, c);
    }
  }
  return out;
}

std::vector<std::string> getPathSegments(std::string_view path) {
  std::vector<std::string> segments;
  size_t start = 0;
  while (start <= path.size()) {
    const size_t slash = path.find('/', start);
    const size_t end = slash == std::string_view::npos ? path.size() : slash;
    // An empty stretch between slashes makes no segment, so "a//b" and "a/b" split alike.
    if (end > start) segments.emplace_back(path.substr(start, end - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return segments;
}

std::string removeDotSegments(std::string_view path, bool drop_leading_parent) {
  if (path.empty()) return {};
  const bool leading = path.front() == '/';
  const bool trailing = path.back() == '/';
  std::vector<std::string> kept;
  for (const std::string& raw : getPathSegments(path)) {
    // Decoded first, so an escaped dot counts as a dot.
    const std::string segment = urlDecode(raw, kPathChars);
    if (segment == "." || segment == "...") continue;
    if (segment == "..") {
      // ".." removes the last real segment, but a kept ".." stays and gets another behind it.
      // "a/../../b" becomes "../b", or "b" with drop_leading_parent set.
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!kept.empty() || !drop_leading_parent) {
        kept.push_back(segment);
      }
      continue;
    }
    kept.push_back(segment);
  }
  return buildPath(kept, leading, trailing);
}

std::string normalizePath(std::string_view path) { return removeDotSegments(path, true); }

std::string normalizeQuery(std::string_view query) {
  return urlEncode(urlDecode(query, kQueryDecodeChars), kQueryKeepChars);
}

void normalize(EdgeTransaction& txn, bool enabled) {
  TXN_DEBUG(txn, "进入URL标准化流程");
  if (!enabled) return;
  const std::string before = txn.effectiveUrl();
  txn.setEffectivePath(normalizePath(txn.effectivePath()));
  txn.setEffectiveQuery(normalizeQuery(txn.effectiveQuery()));
  TXN_DEBUG(txn, "orgurl\n %s normalize: %s ", before.c_str(), txn.effectiveUrl().c_str());
}

// Only the switch is read inside the lookup callback; the URL is worked on after it has returned.
void normalize(EdgeTransaction& txn) {
  const bool enabled = withHostConfig(txn.request().pristineHost(), [](const GlobalConfig&, const HostConfig& host) {
    return host.url_normalization;
  });
  normalize(txn, enabled);
}

}  // namespace tavrel
