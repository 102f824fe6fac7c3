#include "common/src/lua_pattern.h"

#include <re2/re2.h>
#include <string.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <bitset>
#include <cctype>
#include <cstring>
#include <cstdio>

#include "common/src/byte_stops.h"

namespace cdn_common {
namespace {

constexpr char kEscape = '%';
constexpr std::string_view kSpecials = "^$*+?.([%-";
constexpr int kMaxCaptures = 32;  // Lua's LUA_MAXCAPTURES

using ByteSet = std::bitset<256>;

// Lua's match_class: the C library's classes (and %z, the zero byte), an
// upper-case letter for the complement; any other character stands for itself.
bool matchClass(unsigned c, unsigned cl) {
  bool res;
  switch (std::tolower(static_cast<int>(cl))) {
    case 'a': res = std::isalpha(static_cast<int>(c)) != 0; break;
    case 'c': res = std::iscntrl(static_cast<int>(c)) != 0; break;
    case 'd': res = std::isdigit(static_cast<int>(c)) != 0; break;
    case 'g': res = std::isgraph(static_cast<int>(c)) != 0; break;
    case 'l': res = std::islower(static_cast<int>(c)) != 0; break;
    case 'p': res = std::ispunct(static_cast<int>(c)) != 0; break;
    case 's': res = std::isspace(static_cast<int>(c)) != 0; break;
    case 'u': res = std::isupper(static_cast<int>(c)) != 0; break;
    case 'w': res = std::isalnum(static_cast<int>(c)) != 0; break;
    case 'x': res = std::isxdigit(static_cast<int>(c)) != 0; break;
    case 'z': res = c == 0; break;  // still accepted by Lua 5.4: the zero byte
    default: return cl == c;
  }
  if (std::isupper(static_cast<int>(cl))) res = !res;
  return res;
}

unsigned byteAt(std::string_view s, size_t i) { return static_cast<unsigned char>(s[i]); }

// Lua's matchbracketclass: `set` runs from the '[' to the closing ']'.
bool matchBracket(unsigned c, std::string_view set) {
  const size_t ec = set.size() - 1;  // the closing ']'
  size_t p = 0;
  bool sig = true;
  if (set[1] == '^') {
    sig = false;
    ++p;
  }
  while (++p < ec) {
    if (set[p] == kEscape) {
      ++p;
      if (matchClass(c, byteAt(set, p))) return sig;
    } else if (set[p + 1] == '-' && p + 2 < ec) {
      p += 2;
      if (byteAt(set, p - 2) <= c && c <= byteAt(set, p)) return sig;
    } else if (byteAt(set, p) == c) {
      return sig;
    }
  }
  return !sig;
}

// The bytes one single-character class (".", "%x", "[...]" or a byte) matches.
ByteSet classBytes(std::string_view item) {
  ByteSet set;
  for (unsigned c = 0; c < 256; ++c) {
    bool m;
    switch (item[0]) {
      case '.': m = true; break;
      case kEscape: m = matchClass(c, byteAt(item, 1)); break;
      case '[': m = matchBracket(c, item); break;
      default: m = byteAt(item, 0) == c;
    }
    set[c] = m;
  }
  return set;
}

void appendByte(std::string& out, unsigned c) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\x{%02x}", c);
  out += buf;
}

// A non-empty set as an RE2 atom over Latin-1 bytes.
std::string atomOf(const ByteSet& set) {
  std::string out;
  if (set.count() == 1) {
    for (unsigned c = 0; c < 256; ++c) {
      if (set[c]) appendByte(out, c);
    }
    return out;
  }
  out = "[";
  for (unsigned c = 0; c < 256;) {
    if (!set[c]) {
      ++c;
      continue;
    }
    unsigned last = c;
    while (last + 1 < 256 && set[last + 1]) ++last;
    appendByte(out, c);
    if (last > c) {
      out += '-';
      appendByte(out, last);
    }
    c = last + 1;
  }
  out += ']';
  return out;
}

#if defined(__SSE2__)
// A needle of 2 to 8 bytes in a haystack of at least 16 candidate starts:
// the starts where the needle's first and last bytes both stand are found
// 16 at a time, and only those are compared in full.
bool containsShortNeedle(std::string_view haystack, std::string_view needle) {
  const size_t last = needle.size() - 1;
  const size_t starts = haystack.size() - last;
  const __m128i first_byte = _mm_set1_epi8(needle.front());
  const __m128i last_byte = _mm_set1_epi8(needle.back());
  auto found = [&](size_t at, unsigned mask) {
    for (; mask != 0; mask &= mask - 1) {
      const size_t i = at + static_cast<size_t>(__builtin_ctz(mask));
      if (std::memcmp(haystack.data() + i + 1, needle.data() + 1, last - 1) == 0) return true;
    }
    return false;
  };
  auto candidates = [&](size_t at) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(haystack.data() + at));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(haystack.data() + at + last));
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first_byte),
                                                                 _mm_cmpeq_epi8(b, last_byte))));
  };
  return anyInChunks(0, starts, candidates, found);
}
#endif

}  // namespace

bool containsBytes(std::string_view haystack, std::string_view needle) {
  // A short needle or haystack: memchr and memcmp, whose worst case (every
  // position compared in full) stays small. Otherwise glibc's memmem, a
  // two-way search: it costs more to set up, but never more than linear.
  constexpr size_t kShortNeedle = 8;
  constexpr size_t kSmallProduct = 4096;
#if defined(__SSE2__)
  if (needle.size() >= 2 && needle.size() <= kShortNeedle && haystack.size() >= needle.size() + 15) {
    return containsShortNeedle(haystack, needle);
  }
#endif
  if (needle.size() <= kShortNeedle || haystack.size() * needle.size() <= kSmallProduct) {
    return haystack.find(needle) != std::string_view::npos;
  }
  return ::memmem(haystack.data(), haystack.size(), needle.data(), needle.size()) != nullptr;
}

LuaPattern::LuaPattern(std::string_view pattern) { translate(pattern); }
LuaPattern::~LuaPattern() = default;
LuaPattern::LuaPattern(LuaPattern&&) noexcept = default;
LuaPattern& LuaPattern::operator=(LuaPattern&&) noexcept = default;

bool LuaPattern::isPlain(std::string_view pattern) {
  return pattern.find_first_of(kSpecials) == std::string_view::npos;
}

void LuaPattern::translate(std::string_view p) {
  if (isPlain(p)) {
    plain_ = true;
    literal_ = std::string(p);
    return;
  }

  const size_t n = p.size();
  size_t i = 0;
  if (n > 0 && p[0] == '^') {
    regex_ = "\\A";
    i = 1;
  }
  int open = 0;      // captures not closed yet
  int captures = 0;  // every capture, positions included
  std::string run;   // bytes every match contains, in a row
  auto closeRun = [&]() {
    if (run.size() > literal_.size()) literal_ = run;
    run.clear();
  };

  while (i < n) {
    const char c = p[i];
    if (c == '(') {
      if (++captures > kMaxCaptures) {
        error_ = "too many captures";
        return;
      }
      if (i + 1 < n && p[i + 1] == ')') {
        i += 2;  // a position capture matches the empty string
      } else {
        ++open;
        ++i;
      }
      continue;
    }
    if (c == ')') {
      if (open == 0) {
        error_ = "invalid pattern capture";
        return;
      }
      --open;
      ++i;
      continue;
    }
    if (c == '$' && i + 1 == n) {
      regex_ += "\\z";
      ++i;
      continue;
    }
    if (c == kEscape && i + 1 < n) {
      const char d = p[i + 1];
      if (d == 'b' || d == 'f') {
        error_ = std::string("'%") + d + "' cannot be expressed as a regular expression";
        return;
      }
      if (d >= '0' && d <= '9') {
        error_ = "back-references cannot be expressed as a regular expression";
        return;
      }
    }

    // One single-character class, as Lua's classEnd delimits it.
    size_t ep = i + 1;
    if (c == kEscape) {
      if (ep == n) {
        error_ = "malformed pattern (ends with '%')";
        return;
      }
      ++ep;
    } else if (c == '[') {
      if (ep < n && p[ep] == '^') ++ep;
      do {
        if (ep >= n) {
          error_ = "malformed pattern (missing ']')";
          return;
        }
        if (p[ep++] == kEscape && ep < n) ++ep;
      } while (ep >= n || p[ep] != ']');
      ++ep;
    }
    const ByteSet set = classBytes(p.substr(i, ep - i));
    const char q = ep < n ? p[ep] : '\0';
    const bool quantified = q == '*' || q == '+' || q == '-' || q == '?';
    i = quantified ? ep + 1 : ep;

    if (set.none()) {
      // A class no byte is in: optional, it matches nothing; else no match at all.
      if (!quantified || q == '+') never_ = true;
      closeRun();
      continue;
    }
    regex_ += atomOf(set);
    switch (quantified ? q : '\0') {
      case '*': regex_ += '*'; break;
      case '+': regex_ += '+'; break;
      case '-': regex_ += "*?"; break;
      case '?': regex_ += '?'; break;
      default: break;
    }
    if (set.count() == 1 && (!quantified || q == '+')) {
      unsigned byte = 0;
      while (!set[byte]) ++byte;
      run += static_cast<char>(byte);
      if (q == '+') {
        closeRun();
        run += static_cast<char>(byte);  // the last repetition is followed by what comes next
      }
    } else {
      closeRun();
    }
  }
  closeRun();
  if (open != 0) {
    error_ = "unfinished capture";
    return;
  }
  if (never_) return;

  re2::RE2::Options options;
  options.set_encoding(re2::RE2::Options::EncodingLatin1);
  options.set_log_errors(false);
  options.set_never_capture(true);
  re_ = std::make_unique<re2::RE2>(regex_, options);
  if (!re_->ok()) {
    error_ = re_->error();
    re_.reset();
  }
}

bool LuaPattern::find(std::string_view subject) const {
  if (!ok() || never_) return false;
  if (plain_) return containsBytes(subject, literal_);
  if (!containsBytes(subject, literal_)) return false;
  return re2::RE2::PartialMatch(re2::StringPiece(subject.data(), subject.size()), *re_);
}

}  // namespace cdn_common
