/*
 * Converts between nanosecond durations and texts such as "1h30m0s". StdString builds its text
 * from the right, starting with the unit and prepending fraction, seconds, minutes and hours as it
 * divides the value down. ToString reworks that text by splitting the hours into days. Parse goes
 * the other way, adding up number and unit pairs in an unsigned total that is checked against the
 * int64_t range at each step; it knows no "d" unit, so ToString's texts with days cannot be read
 * back.
 */
#include "pkg/xduration/xduration.h"

#include <cstdint>
#include <cstdlib>
#include <limits>

namespace xduration {

namespace {

// Prepends the fraction of v / 10^prec (".5", no trailing zeros, nothing when
// zero) and returns v / 10^prec.
uint64_t PrependFrac(std::string& out, uint64_t v, int prec) {
  // Digits come off the low end, so zeros are skipped until the first non-zero one and kept after
  // it. For v = 1500000000 and prec = 9, eight zeros are dropped, ".5" is prepended and 1 is
  // returned.
  std::string frac;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) frac.insert(frac.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) out.insert(0, "." + frac);
  return v;
}

void PrependInt(std::string& out, uint64_t v) { out.insert(0, std::to_string(v)); }

}  // namespace

std::string StdString(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  bool neg = n < 0;
  // Negating in unsigned arithmetic also works for the smallest int64_t, whose magnitude does not
  // fit in int64_t.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out;
  if (u < 1000000000ULL) {
    if (u == 0) return "0s";
    int prec;
    if (u < 1000ULL) {
      prec = 0;
      out = "ns";
    } else if (u < 1000000ULL) {
      prec = 3;
      out = "\xC2\xB5s";  // micro sign
    } else {
      prec = 6;
      out = "ms";
    }
    u = PrependFrac(out, u, prec);
    PrependInt(out, u);
  } else {
    out = "s";
    // From here u counts whole seconds. For 49h30m that is 178200: 0 seconds, then 2970 minutes
    // giving 30, then 49 hours, which are not reduced further.
    u = PrependFrac(out, u, 9);
    PrependInt(out, u % 60);
    u /= 60;
    if (u > 0) {
      out.insert(0, "m");
      PrependInt(out, u % 60);
      u /= 60;
      if (u > 0) {
        out.insert(0, "h");
        PrependInt(out, u);
      }
    }
  }
  if (neg) out.insert(0, "-");
  return out;
}

std::string ToString(std::chrono::nanoseconds d) {
  std::string s = StdString(d);
  auto h = s.find('h');
  // Without an "h" the duration is under one hour and there are no days to split off.
  if (h == std::string::npos) return s;
  // The text before "h" is a plain (possibly negative) integer.
  int64_t hours = std::strtoll(s.substr(0, h).c_str(), nullptr, 10);
  // 49 hours give 2 days and 1 hour. With 48 the rest is zero and the hour part is left out, so
  // "48h0m0s" becomes "2d0m0s".
  int64_t days = hours / 24;
  int64_t rest = hours % 24;
  std::string out;
  if (days != 0) out += std::to_string(days) + "d";
  if (rest != 0) out += std::to_string(rest) + "h";
  out += s.substr(h + 1);
  return out;
}

xerrors::Result<std::chrono::nanoseconds> Parse(std::string_view text) {
  const std::string orig(text);
  auto invalid = [&] { return xerrors::Error::Plain("time: invalid duration \"" + orig + "\""); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit; the sign is already gone, so "-0" and "+0"
  // pass too.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    uint64_t whole = 0;
    size_t i = 0;
    bool digits = false;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      // Tested before multiplying, so that whole * 10 plus the digit never exceeds kMax.
      if (whole > (kMax - (s[i] - '0')) / 10) return invalid();
      whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
      digits = true;
    }
    uint64_t frac = 0;
    uint64_t scale = 1;
    if (i < s.size() && s[i] == '.') {
      ++i;
      for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        digits = true;
        if (scale <= kMax / 10) {  // extra digits beyond precision are ignored
          frac = frac * 10 + static_cast<uint64_t>(s[i] - '0');
          scale *= 10;
        }
      }
    }
    // Refuses a lone "." as in ".s", while ".5s" and "1.s" have a digit on one side and pass.
    if (!digits) return invalid();
    // The unit runs up to the next digit or dot, so anything else, even a trailing space, becomes
    // part of it and fails as an unknown unit.
    size_t u = i;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
    std::string_view unit = s.substr(i, u - i);
    if (unit.empty()) return xerrors::Error::Plain("time: missing unit in duration \"" + orig + "\"");
    uint64_t mult;
    if (unit == "ns") {
      mult = 1;
    } else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") {
      mult = 1000;
    } else if (unit == "ms") {
      mult = 1000000;
    } else if (unit == "s") {
      mult = 1000000000ULL;
    } else if (unit == "m") {
      mult = 60ULL * 1000000000ULL;
    } else if (unit == "h") {
      mult = 3600ULL * 1000000000ULL;
    } else {
      return xerrors::Error::Plain("time: unknown unit \"" + std::string(unit) + "\" in duration \"" + orig + "\"");
    }
    if (whole > kMax / mult) return invalid();
    uint64_t v = whole * mult;
    if (frac > 0) {
      // Floating point is used because frac * mult can exceed 64 bits. For "1.5h", 5 *
      // 3600000000000 / 10 adds 1800000000000 ns; anything below a nanosecond is cut off.
      v += static_cast<uint64_t>(static_cast<long double>(frac) * static_cast<long double>(mult) /
                                 static_cast<long double>(scale));
      if (v > kMax) return invalid();
    }
    // Both terms are at most kMax, so the unsigned sum cannot wrap before the check below.
    total += v;
    if (total > kMax) return invalid();
    s.remove_prefix(u);
  }
  int64_t n = static_cast<int64_t>(total);
  // The total is at most kMax, so negating it cannot overflow.
  return std::chrono::nanoseconds(neg ? -n : n);
}

}  // namespace xduration
