#include "pkg/xduration/xduration.h"

#include <cstdint>
#include <cstdlib>

namespace xduration {

namespace {

// Prepends the fraction of v / 10^prec (".5", no trailing zeros, nothing when
// zero) and returns v / 10^prec.
uint64_t PrependFrac(std::string& out, uint64_t v, int prec) {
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
  if (h == std::string::npos) return s;
  // The text before "h" is a plain (possibly negative) integer.
  int64_t hours = std::strtoll(s.substr(0, h).c_str(), nullptr, 10);
  int64_t days = hours / 24;
  int64_t rest = hours % 24;
  std::string out;
  if (days != 0) out += std::to_string(days) + "d";
  if (rest != 0) out += std::to_string(rest) + "h";
  out += s.substr(h + 1);
  return out;
}

}  // namespace xduration
