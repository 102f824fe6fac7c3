/*
 * Turns template values into text and decides their truth. Sprintf reads a format into one Spec
 * per conversion and hands it, with the next argument, to Format, which picks the formatter for
 * the value's kind. The formatters build the digits or characters and leave the width to Pad. A
 * verb that does not suit the value is written into the output as a marker, so formatting has no
 * error result. Text is Format with a default Spec, which gives Sprint and Sprintln the same forms
 * as %v.
 */
#include "internal/fennick/tmpl/value.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace tmpl {

namespace {

// Gives the fewest digits that read back as the same double. 123456 first becomes 1.23456e+05; the
// exponent 5 is below 6, so it is written again as 123456, while 1e+06 keeps its exponent.
std::string ShortestFloat(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-Inf" : "+Inf";
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string s(buf, sci.ptr);
  const int exp = std::stoi(s.substr(s.find('e') + 1));
  if (exp < -4 || exp >= 6) return s;  // the exponent threshold of %v and %g
  auto fixed = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, fixed.ptr);
}

// Counts characters by skipping UTF-8 continuation bytes, those of the form 10xxxxxx.
size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Encodes one code point. Negative numbers, surrogates and values above 0x10FFFF have no valid
// encoding and become U+FFFD. 0x4E2D falls in the three-byte range and gives E4 B8 AD.
std::string Utf8(int64_t r) {
  if (r < 0 || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  std::string out;
  auto u = static_cast<uint32_t>(r);
  if (u < 0x80) {
    out += static_cast<char>(u);
  } else if (u < 0x800) {
    out += static_cast<char>(0xC0 | (u >> 6));
    out += static_cast<char>(0x80 | (u & 0x3F));
  } else if (u < 0x10000) {
    out += static_cast<char>(0xE0 | (u >> 12));
    out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (u & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (u >> 18));
    out += static_cast<char>(0x80 | ((u >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (u & 0x3F));
  }
  return out;
}

// Only the quote character in use is escaped, so a double quote stays bare between single quotes.
// Bytes from 0x80 up pass through, which keeps UTF-8 text readable.
std::string Quote(std::string_view s, char q) {
  std::string out(1, q);
  for (unsigned char c : s) {
    switch (c) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c == static_cast<unsigned char>(q)) {
          out += '\\';
          out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += q;
  return out;
}

// One conversion of a format: %[flags][width][.precision]verb.
struct Spec {
  bool minus = false, plus = false, sharp = false, zero = false, space = false;
  int width = -1;
  // -1 means not given, which differs from 0: %.0f asks for no decimals, while a plain %f falls
  // back to 6.
  int prec = -1;
  char verb = 'v';
};

// Fills up to the width, counted in characters, and never cuts. minus wins over zero, so %-05d of
// 4 is "4    ".
std::string Pad(std::string s, const Spec& sp, bool numeric) {
  if (sp.width < 0) return s;
  const size_t n = RuneCount(s);
  if (n >= static_cast<size_t>(sp.width)) return s;
  const size_t fill = static_cast<size_t>(sp.width) - n;
  if (sp.minus) return s + std::string(fill, ' ');
  if (!sp.zero) return std::string(fill, ' ') + s;
  size_t at = 0;
  // Zeros go behind a sign and a 0x prefix: -3 under %05d has two characters, so three zeros are
  // inserted at position 1, giving -0003.
  if (numeric && !s.empty() && (s[0] == '-' || s[0] == '+' || s[0] == ' ')) at = 1;
  if (numeric && s.compare(at, 2, "0x") == 0) at += 2;
  s.insert(at, fill, '0');
  return s;
}

// A text x under %d becomes %!d(string=x). Text formats with the verb v, which each kind accepts,
// so the call cannot come back here.
std::string BadVerb(char verb, const Value& v) {
  if (v.IsNil()) return std::string("%!") + verb + "(<nil>)";
  return std::string("%!") + verb + "(" + TypeName(v) + "=" + Text(v) + ")";
}

std::string Digits(uint64_t u, int base, bool upper) {
  if (u == 0) return "0";
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  while (u) {
    out.insert(out.begin(), digits[u % static_cast<uint64_t>(base)]);
    u /= static_cast<uint64_t>(base);
  }
  return out;
}

std::string FormatInt(int64_t i, const Spec& sp) {
  const char verb = sp.verb;
  if (verb == 'c') return Pad(Utf8(i), sp, false);
  if (verb == 'q') return Pad(Quote(Utf8(i), '\''), sp, false);
  if (verb == 'U') {
    char buf[32];
    std::snprintf(buf, sizeof buf, "U+%04llX", static_cast<unsigned long long>(i));
    return Pad(buf, sp, false);
  }
  int base = 10;
  std::string prefix;
  switch (verb) {
    case 'd': case 'v': break;
    case 'b': base = 2; if (sp.sharp) prefix = "0b"; break;
    case 'o': base = 8; if (sp.sharp) prefix = "0"; break;
    case 'O': base = 8; prefix = "0o"; break;
    case 'x': base = 16; if (sp.sharp) prefix = "0x"; break;
    case 'X': base = 16; if (sp.sharp) prefix = "0X"; break;
    default: return BadVerb(verb, Int(i));
  }
  const bool negative = i < 0;
  // Negating as unsigned also works for the smallest int64_t, whose magnitude does not fit a
  // signed value.
  const uint64_t mag = negative ? 0 - static_cast<uint64_t>(i) : static_cast<uint64_t>(i);
  std::string digits = Digits(mag, base, verb == 'X');
  // For -7 under %08.3d the precision turns 7 into 007, the sign makes it -007, and the width then
  // adds four spaces.
  if (sp.prec >= 0 && digits.size() < static_cast<size_t>(sp.prec)) {
    digits.insert(0, static_cast<size_t>(sp.prec) - digits.size(), '0');
  }
  std::string sign = negative ? "-" : sp.plus ? "+" : sp.space ? " " : "";
  // With a precision the zeros come from the precision, never from the width.
  Spec pad = sp;
  if (sp.prec >= 0) pad.zero = false;
  return Pad(sign + prefix + digits, pad, true);
}

std::string FormatFloat(double d, const Spec& sp) {
  const char verb = sp.verb;
  // Checked first, so the verb placed in the snprintf format below is a known floating-point one.
  if (std::string_view("eEfFgGv").find(verb) == std::string_view::npos) return BadVerb(verb, Float(d));
  std::string s;
  if (std::isnan(d) || std::isinf(d)) {
    const char* sign = sp.plus ? "+" : sp.space ? " " : "";
    if (std::isnan(d)) {
      s = std::string(sign) + "NaN";
    } else {
      s = d < 0 ? "-Inf" : (sp.space && !sp.plus) ? " Inf" : "+Inf";
    }
    Spec plain = sp;
    plain.zero = false;
    return Pad(s, plain, false);
  }
  if ((verb == 'v' || verb == 'g' || verb == 'G') && sp.prec < 0) {
    s = ShortestFloat(d);
    if (verb == 'G') {
      for (char& c : s) c = c == 'e' ? 'E' : c;
    }
    // ShortestFloat writes its own minus, for -0 too, so a plus or space is added just when the
    // sign bit is clear.
    if (!std::signbit(d)) s = (sp.plus ? "+" : sp.space ? " " : "") + s;
  } else {
    std::string f = "%";
    if (sp.plus) f += '+';
    if (sp.space) f += ' ';
    if (sp.sharp) f += '#';
    // Width and the zero flag stay out of this format because Pad applies them afterwards. The
    // precision travels as an argument, 6 when none was given.
    f += ".*";
    f += verb == 'v' ? 'g' : verb;
    char buf[512];
    std::snprintf(buf, sizeof buf, f.c_str(), sp.prec < 0 ? 6 : sp.prec, d);
    s = buf;
  }
  return Pad(s, sp, true);
}

std::string FormatString(const std::string& s, const Spec& sp) {
  std::string t = s;
  if (sp.prec >= 0) {
    // Cuts between characters: i stops at the first byte of the character after the last one
    // wanted. %.2s of 中文字 stops at byte 6.
    size_t runes = 0, i = 0;
    for (; i < t.size(); ++i) {
      if ((static_cast<unsigned char>(t[i]) & 0xC0) != 0x80) {
        if (runes == static_cast<size_t>(sp.prec)) break;
        ++runes;
      }
    }
    t.resize(i);
  }
  switch (sp.verb) {
    case 's': case 'v': return Pad(t, sp, false);
    case 'q': return Pad(Quote(t, '"'), sp, false);
    case 'x': case 'X': {
      std::string out;
      // Digits drops leading zeros, so a byte below 16 gets one back to keep two digits per byte:
      // a line break is 0a.
      for (unsigned char c : t) out += Digits(c, 16, sp.verb == 'X').insert(0, c < 16 ? "0" : "");
      return Pad(out, sp, false);
    }
    default: return BadVerb(sp.verb, Str(s));
  }
}

std::string Format(const Value& v, const Spec& sp) {
  if (v.IsNil()) return sp.verb == 'v' ? Pad("<nil>", sp, false) : BadVerb(sp.verb, v);
  if (auto b = v.As<bool>()) {
    if (sp.verb != 'v' && sp.verb != 't') return BadVerb(sp.verb, v);
    return Pad(*b ? "true" : "false", sp, false);
  }
  if (auto i = v.As<int64_t>()) return FormatInt(*i, sp);
  if (auto d = v.As<double>()) return FormatFloat(*d, sp);
  if (auto s = v.As<std::string>()) return FormatString(*s, sp);
  // The other alternatives have returned by now, so the pointer cannot be null. A kind added to
  // Value needs its own branch above.
  const List& list = *v.As<List>();
  Spec inner = sp;
  inner.width = -1;
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ' ';
    // The verb applies to the elements, not to the list, so %d over texts marks each one
    // separately.
    out += Format(list[i], inner);
  }
  return Pad(out + "]", sp, false);
}

}  // namespace

Value Strings(const std::vector<std::string>& items) {
  List list;
  for (const auto& s : items) list.push_back(Str(s));
  return Value{std::move(list)};
}

std::string TypeName(const Value& v) {
  // The numbers are positions in the variant, so reordering its alternatives would change the
  // names given here.
  switch (v.v.index()) {
    case 0: return "nil";
    case 1: return "bool";
    case 2: return "int";
    case 3: return "float64";
    case 4: return "string";
    default: {
      // An empty list passes the loop and counts as []string; one element that is not a text is
      // enough for the other name.
      for (const Value& item : *v.As<List>()) {
        if (!item.As<std::string>()) return "[]interface {}";
      }
      return "[]string";
    }
  }
}

bool IsTrue(const Value& v) {
  if (auto b = v.As<bool>()) return *b;
  if (auto i = v.As<int64_t>()) return *i != 0;
  // NaN differs from 0 and so counts as true, while -0.0 is false.
  if (auto d = v.As<double>()) return *d != 0;
  if (auto s = v.As<std::string>()) return !s->empty();
  if (auto l = v.As<List>()) return !l->empty();
  return false;
}

std::string Text(const Value& v) { return Format(v, Spec{}); }

std::string Sprint(const std::vector<Value>& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    // A space goes in just where neither neighbour is a text: "a", 1, 2, "b" gives a1 2b.
    if (i > 0 && !args[i].As<std::string>() && !args[i - 1].As<std::string>()) out += ' ';
    out += Text(args[i]);
  }
  return out;
}

std::string Sprintln(const std::vector<Value>& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) out += ' ';
    out += Text(args[i]);
  }
  return out + "\n";
}

std::string Sprintf(std::string_view format, const std::vector<Value>& args) {
  std::string out;
  size_t next = 0;  // the next argument
  // A width or precision given as "*" takes an integer argument.
  auto star = [&](int& into) {
    if (next < args.size() && args[next].As<int64_t>()) {
      into = static_cast<int>(*args[next++].As<int64_t>());
      return true;
    }
    // An argument of the wrong kind is used up all the same. next may run past the end here, so
    // later checks compare it with the size by order, not equality.
    ++next;
    return false;
  };
  size_t i = 0;
  while (i < format.size()) {
    const char c = format[i++];
    if (c != '%') {
      out += c;
      continue;
    }
    Spec sp;
    for (; i < format.size(); ++i) {
      const char f = format[i];
      if (f == '-') sp.minus = true;
      else if (f == '+') sp.plus = true;
      else if (f == '#') sp.sharp = true;
      else if (f == '0') sp.zero = true;
      else if (f == ' ') sp.space = true;
      else break;
    }
    if (i < format.size() && format[i] == '*') {
      ++i;
      if (!star(sp.width)) {
        sp.width = -1;
        out += "%!(BADWIDTH)";
      } else if (sp.width < 0) {
        // A negative width argument means left alignment: -3 for %*d prints 5 as "5  ".
        sp.minus = true;
        sp.width = -sp.width;
      }
    } else {
      while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
        // The width starts at -1 for not given, so the first digit has to count from 0.
        sp.width = (sp.width < 0 ? 0 : sp.width) * 10 + (format[i++] - '0');
      }
    }
    if (i < format.size() && format[i] == '.') {
      ++i;
      sp.prec = 0;
      if (i < format.size() && format[i] == '*') {
        ++i;
        if (!star(sp.prec) || sp.prec < 0) {
          sp.prec = -1;
          out += "%!(BADPREC)";
        }
      } else {
        while (i < format.size() && format[i] >= '0' && format[i] <= '9') sp.prec = sp.prec * 10 + (format[i++] - '0');
      }
    }
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    sp.verb = format[i++];
    // Tested before the arguments are, so %% neither uses one up nor reports MISSING when none are
    // left.
    if (sp.verb == '%') {
      out += '%';
      continue;
    }
    if (next >= args.size()) {
      out += std::string("%!") + sp.verb + "(MISSING)";
      continue;
    }
    out += Format(args[next++], sp);
  }
  // Leftover arguments are listed with their types: "%s" with "a", 1 and nil gives a%!(EXTRA
  // int=1, <nil>).
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      out += args[k].IsNil() ? "<nil>" : TypeName(args[k]) + "=" + Text(args[k]);
    }
    out += ")";
  }
  return out;
}

}  // namespace tmpl
