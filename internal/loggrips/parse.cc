#include "internal/loggrips/parse.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include "pkg/xstrings/xstrings.h"

namespace loggrips {

namespace {

constexpr size_t kRawFields = 16;
constexpr size_t kRawMinFields = 13;
constexpr size_t kWafFields = 16;
constexpr size_t kRealFlowFields = 3;

constexpr std::string_view kTimeLabel = "请求接收UTC时间";
constexpr std::string_view kTimeMilliLabel = "请求接收UTC时间 millisecond";
constexpr std::string_view kBlankInField = "-split--";

// The white space that separates fields: blank, tab, line feed, form feed, carriage return.
constexpr std::array<bool, 256> kSpace = [] {
  std::array<bool, 256> t{};
  for (unsigned char c : {' ', '\t', '\n', '\f', '\r'}) t[c] = true;
  return t;
}();

bool IsSpace(char c) { return kSpace[static_cast<unsigned char>(c)]; }

// Splits at runs of white space into at most N views; returns how many fields
// were stored (fields beyond N are not looked at). A line of white space only
// is one empty field, as the pipes' writers never send one.
// True when `s` holds a separator other than the blank (they are all below 0x20).
bool HasOtherSpace(const char* s, size_t n) {
  bool found = false;
  for (size_t i = 0; i < n; ++i) {
    // Tab, line feed, form feed, carriage return: 9, 10, 12, 13 (branch-free, so it vectorises).
    unsigned c = static_cast<unsigned char>(s[i]);
    found |= (c - 9u <= 4u) & (c != 11u);
  }
  return found;
}

// The end of the field that starts at `p`: the next separator or `end`.
const char* FieldEnd(const char* p, const char* end) {
  // Fields are blank-separated almost always: find the blank fast, then make
  // sure no tab or line end came first.
  const void* blank = std::memchr(p, ' ', static_cast<size_t>(end - p));
  const char* stop = blank ? static_cast<const char*>(blank) : end;
  if (!HasOtherSpace(p, static_cast<size_t>(stop - p))) return stop;
  while (p < stop && !IsSpace(*p)) ++p;
  return p;
}

// Splits at runs of white space into at most N views; returns how many fields
// were stored (fields beyond N are not looked at). A line of white space only
// is one empty field, as the pipes' writers never send one.
template <size_t N>
size_t SplitFields(std::string_view line, std::array<std::string_view, N>& out) {
  const char* p = line.data();
  const char* const end = p + line.size();
  while (p < end && IsSpace(*p)) ++p;
  if (p == end) {
    out[0] = std::string_view();
    return 1;
  }
  size_t n = 0;
  while (p < end && n < N) {
    const char* stop = FieldEnd(p, end);
    out[n++] = std::string_view(p, static_cast<size_t>(stop - p));
    p = stop;
    while (p < end && IsSpace(*p)) ++p;
  }
  return n;
}

char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool EqualsUpper(std::string_view field, std::string_view upper) {
  if (field.size() != upper.size()) return false;
  for (size_t i = 0; i < field.size(); ++i) {
    if (Upper(field[i]) != upper[i]) return false;
  }
  return true;
}

bool ContainsUpper(std::string_view field, std::string_view upper) {
  if (upper.size() > field.size()) return false;
  for (size_t i = 0; i + upper.size() <= field.size(); ++i) {
    if (EqualsUpper(field.substr(i, upper.size()), upper)) return true;
  }
  return false;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decimal digits with an optional sign; saturates at the 64-bit limits.
struct Decimal {
  bool ok = false;
  int64_t value = 0;
};

Decimal ReadDecimal(std::string_view s) {
  Decimal d;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return d;
  uint64_t magnitude = 0;
  bool overflow = false;
  for (char c : s) {
    if (c < '0' || c > '9') return d;
    if (__builtin_mul_overflow(magnitude, uint64_t{10}, &magnitude) ||
        __builtin_add_overflow(magnitude, static_cast<uint64_t>(c - '0'), &magnitude)) {
      overflow = true;
    }
  }
  constexpr uint64_t kMaxPositive = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (negative) {
    if (overflow || magnitude > kMaxPositive + 1) {
      d.value = std::numeric_limits<int64_t>::min();
      return d;
    }
    d.value = static_cast<int64_t>(0 - magnitude);
  } else {
    if (overflow || magnitude > kMaxPositive) {
      d.value = std::numeric_limits<int64_t>::max();
      return d;
    }
    d.value = static_cast<int64_t>(magnitude);
  }
  d.ok = true;
  return d;
}

// The writers' time: Unix seconds, or seconds and milliseconds after a point
// ("12.5" is 12 s and 5 ms). The sum wraps like the writers' own arithmetic
// rather than overflowing.
int64_t ParseEventTime(std::string_view field, const Warner& warn) {
  size_t dot = field.find('.');
  if (dot == std::string_view::npos) return static_cast<int64_t>(
      static_cast<uint64_t>(parse2Int64(field, kTimeLabel, warn)) * 1000u);
  uint64_t seconds = static_cast<uint64_t>(parse2Int64(field.substr(0, dot), kTimeLabel, warn));
  uint64_t millis = static_cast<uint64_t>(parse2Int64(field.substr(dot + 1), kTimeMilliLabel, warn));
  return static_cast<int64_t>(seconds * 1000u + millis);
}

// Decodes a header field written escaped by the proxy into `out`; "-" and
// the warning `what` {line} when the escape is broken.
void DecodeHeader(std::string_view field, std::string_view what, std::string_view line, const Warner& warn,
                  std::string* out) {
  if (QueryUnescapeTo(field, out)) return;
  warn.Warn(what, "line", line);
  out->clear();
  out->push_back('-');
}

void AssignReplacingBlanks(std::string* out, std::string_view field) {
  out->clear();
  for (;;) {
    size_t at = field.find(kBlankInField);
    if (at == std::string_view::npos) break;
    out->append(field.substr(0, at)).push_back(' ');
    field.remove_prefix(at + kBlankInField.size());
  }
  out->append(field);
}

// Host characters a URL may carry unescaped (besides letters and digits).
bool HostCharOK(unsigned char c) {
  if (c >= 0x80) return true;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '.': case '_': case '~': case '!': case '$': case '&': case '\'': case '(': case ')':
    case '*': case '+': case ',': case ';': case '=': case ':': case '[': case ']': case '<': case '>':
    case '"': case '%':
      return true;
    default:
      return false;
  }
}

// A host may escape only bytes of multi-byte characters (0x80 and up) and
// "%" itself: "%3A" must not smuggle a port separator into the name.
bool ValidHostEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || HexValue(s[i + 1]) < 0 || HexValue(s[i + 2]) < 0) return false;
    if (HexValue(s[i + 1]) < 8 && s.substr(i, 3) != "%25") return false;
    i += 2;
  }
  return true;
}

}  // namespace

const Warner& NoWarnings() {
  struct Quiet final : Warner {
    void Warn(std::string_view, std::string_view, std::string_view) const override {}
  };
  static const Quiet quiet;
  return quiet;
}

int64_t parse2Int64(std::string_view text, std::string_view label, const Warner& warn) {
  Decimal d = ReadDecimal(text);
  if (!d.ok) warn.Warn("日志文件解析", label, text);
  return d.value;
}

xerrors::Result<int64_t> parseInt64(std::string_view text, std::string_view line) {
  auto literal = xstrings::ParseIntLiteral(text, xstrings::Sign::kAccepted);
  std::string reason;
  if (!literal) {
    reason = "invalid syntax";
  } else {
    constexpr uint64_t kMaxPositive = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    if (literal->negative && literal->magnitude <= kMaxPositive + 1) return static_cast<int64_t>(0 - literal->magnitude);
    if (!literal->negative && literal->magnitude <= kMaxPositive) return static_cast<int64_t>(literal->magnitude);
    reason = "value out of range";
  }
  std::string text_out;
  text_out.reserve(line.size() + text.size() + 40);
  text_out.append(line).append(": parsing \"").append(text).append("\": ").append(reason);
  return xerrors::Error::Plain(text_out);
}

bool QueryUnescapeTo(std::string_view text, std::string* out) {
  // Decoding never lengthens the text: write in place, then cut.
  out->resize(text.size());
  char* w = out->data();
  const char* p = text.data();
  const char* const end = p + text.size();
  for (; p < end; ++p) {
    if (*p == '+') {
      *w++ = ' ';
    } else if (*p != '%') {
      *w++ = *p;
    } else {
      if (end - p < 3) return false;
      int hi = HexValue(p[1]);
      int lo = HexValue(p[2]);
      if (hi < 0 || lo < 0) return false;
      *w++ = static_cast<char>(hi * 16 + lo);
      p += 2;
    }
  }
  out->resize(static_cast<size_t>(w - out->data()));
  return true;
}

std::optional<std::string> QueryUnescape(std::string_view text) {
  std::string out;
  if (!QueryUnescapeTo(text, &out)) return std::nullopt;
  return out;
}

std::string parseDomain(std::string_view url) {
  if (std::any_of(url.begin(), url.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
    return {};
  }
  std::string_view rest = url.substr(0, url.find('#'));
  // A scheme is a letter followed by letters, digits, "+", "-" or "." and a colon.
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (letter) continue;
    if (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) continue;
    if (c == ':') {
      if (i == 0) return {};  // missing scheme
      rest.remove_prefix(i + 1);
    }
    break;
  }
  rest = rest.substr(0, rest.find('?'));
  if (rest.substr(0, 2) != "//") return {};
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find('/'));
  size_t at = authority.rfind('@');
  std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
  // The port, when there is one, is digits only.
  std::string_view port;
  if (!host.empty() && host[0] == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return {};
    port = host.substr(close + 1);
    if (!port.empty() && port[0] != ':') return {};
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    port = host.substr(colon);
  }
  if (!port.empty()) port.remove_prefix(1);
  for (char c : port) {
    if (c < '0' || c > '9') return {};
  }
  for (unsigned char c : host) {
    if (!HostCharOK(c)) return {};
  }
  if (!ValidHostEscapes(host)) return {};
  std::string_view name = host.substr(0, host.find(':'));
  if (name.find('%') == std::string_view::npos) return std::string(name);
  return QueryUnescape(name).value_or(std::string());
}

xerrors::Result<nodelog::v1::rawAtsLog> parseRawLogging(std::string_view line, const Warner& warn) {
  std::array<std::string_view, kRawFields> f;
  size_t n = SplitFields(line, f);
  if (n < kRawMinFields) return xerrors::Error::Plain("格式错误: " + std::string(line));
  for (; n < kRawFields; ++n) f[n] = "-";

  nodelog::v1::rawAtsLog r;
  r.mutable_ip()->assign(f[2]);
  r.set_timestamp(ParseEventTime(f[0], warn));
  if (EqualsUpper(f[3], "GET")) {
    r.set_method(nodelog::v1::GET);
  } else if (EqualsUpper(f[3], "POST")) {
    r.set_method(nodelog::v1::POST);
  } else {
    warn.Warn("错误的请求方法", "line", line);
  }
  r.mutable_rawrequestmethod()->assign(f[3]);
  r.mutable_requestprotocol()->assign(f[4]);
  r.mutable_url()->assign(f[5]);
  r.set_code(static_cast<int32_t>(parse2Int64(f[6], "响应给客户端的状态码", warn)));
  r.set_clientrequestlength(parse2Int64(f[7], "客户端请求字节数", warn));
  r.set_responseclientlength(parse2Int64(f[8], "客户端响应字节数", warn));
  r.set_originrequestlength(parse2Int64(f[9], "回源请求字节数", warn));
  r.set_responseoriginlength(parse2Int64(f[10], "源服务器响应字节数", warn));
  r.set_costtime(parse2Int64(f[1], "请求处理耗时", warn));
  r.set_hit(ContainsUpper(f[11], "HIT") ? nodelog::v1::Cached : nodelog::v1::Miss);
  r.mutable_rawhitstatus()->assign(f[11]);
  r.mutable_contenttype()->assign(f[12]);
  DecodeHeader(f[15], "解析useragent错误", line, warn, r.mutable_useragent());
  DecodeHeader(f[13], "解析refer错误", line, warn, r.mutable_referer());
  if (r.referer().empty() || r.referer() == "-") DecodeHeader(f[14], "解析origin错误", line, warn, r.mutable_referer());
  r.set_rawsitename(parseDomain(f[5]));
  return r;
}

xerrors::Result<nodelog::v1::siteRealFlowInfo> parseRealFlow(std::string_view line) {
  std::array<std::string_view, kRealFlowFields> f;
  size_t n = SplitFields(line, f);
  if (n < kRealFlowFields) return xerrors::Error::Plain("真实流量格式错误: " + std::string(line));
  auto time = parseInt64(f[0], line);
  if (!time.ok()) return time.error();
  auto bytes = parseInt64(f[2], line);
  if (!bytes.ok()) return bytes.error();
  nodelog::v1::siteRealFlowInfo r;
  r.set_timestamp(*time);
  r.mutable_rawsite()->assign(f[1]);
  r.set_uploadbytes(*bytes);
  return r;
}

xerrors::Result<nodelog::v1::WafLog> parseWAF(std::string_view line, const Warner& warn) {
  std::array<std::string_view, kWafFields> f;
  size_t n = SplitFields(line, f);
  if (n < kWafFields) return xerrors::Error::Plain("格式错误，字段数量不对");
  nodelog::v1::WafLog r;
  if (f[0].find('.') == std::string_view::npos) {
    r.set_timestamp(parse2Int64(f[0], kTimeLabel, warn));
  } else {
    r.set_timestamp(ParseEventTime(f[0], warn));
  }
  std::string* const texts[] = {
      r.mutable_rayid(),    r.mutable_ruleid(), r.mutable_rulename(), r.mutable_servetype(),
      r.mutable_triggeringcondition(), r.mutable_action(), r.mutable_result(), r.mutable_location(),
      r.mutable_ipv4(),     r.mutable_domain(), r.mutable_method(),   r.mutable_httpversion(),
      r.mutable_path(),     r.mutable_query(),  r.mutable_ua(),
  };
  for (size_t i = 0; i < std::size(texts); ++i) AssignReplacingBlanks(texts[i], f[i + 1]);
  return r;
}

}  // namespace loggrips
