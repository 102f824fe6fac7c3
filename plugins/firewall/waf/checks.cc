#include "plugins/firewall/waf/checks.h"

#include <arpa/inet.h>

#include <array>
#include <cstring>

#include "common/src/byte_stops.h"
#include "plugins/firewall/log.h"

namespace waf {

namespace {

constexpr char kCheckTag[] = "firewall_plugin";

using Field = firewall::Transaction::Field;

// The texts the pattern tests look for, anywhere in the subject, by group.
enum Group : unsigned { kSlashes = 1, kRelative = 2, kCrlf = 4, kBlank = 8, kAllGroups = 15 };
struct Needle {
  std::string_view text;
  Group group;
};
// By first byte; every needle starts with '/', '.', '%' or ' '.
constexpr Needle kSlashNeedles[] = {{"//", kSlashes}, {"/%2f", kSlashes}};
constexpr Needle kDotNeedles[] = {{"../", kRelative}, {".%2e/", kRelative}, {".%2e%2f", kRelative}};
constexpr Needle kPercentNeedles[] = {
    {"%2f%2f", kSlashes},   {"%2f/", kSlashes},     {"%2e%2e%2f", kRelative}, {"%2e.%2f", kRelative},
    {"%2e./", kRelative},   {"%2e%2e/", kRelative}, {"%0a", kCrlf},           {"%0d", kCrlf},
    {"%20", kBlank},
};
constexpr Needle kBlankNeedles[] = {{" ", kBlank}};

struct NeedleList {
  const Needle* begin = nullptr;
  const Needle* end = nullptr;
  unsigned groups = 0;  // of its needles, together
};

template <size_t N>
constexpr NeedleList listOf(const Needle (&needles)[N]) {
  NeedleList list{needles, needles + N, 0};
  for (const Needle& needle : needles) list.groups |= needle.group;
  return list;
}

// The needles that start with each byte (empty for most).
constexpr std::array<NeedleList, 256> kByFirstByte = [] {
  std::array<NeedleList, 256> table{};
  table[static_cast<unsigned char>('/')] = listOf(kSlashNeedles);
  table[static_cast<unsigned char>('.')] = listOf(kDotNeedles);
  table[static_cast<unsigned char>('%')] = listOf(kPercentNeedles);
  table[static_cast<unsigned char>(' ')] = listOf(kBlankNeedles);
  return table;
}();

// The groups of the needles that start with each byte: the test that most
// bytes of a text stop at.
constexpr std::array<uint8_t, 256> kGroupsByFirstByte = [] {
  std::array<uint8_t, 256> table{};
  for (size_t c = 0; c < table.size(); ++c) table[c] = static_cast<uint8_t>(kByFirstByte[c].groups);
  return table;
}();

constexpr char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// What may follow each byte that starts needles: the needles' second bytes
// (no letters among them, so folding changes nothing), and whether a needle
// is that byte alone. Most stops of a text (the dots of a User-Agent) end
// here, without a look at the needles.
constexpr std::array<char, 4> kStarts = {'/', '.', '%', ' '};
struct Followers {
  bool alone = false;
  std::array<bool, 256> next{};
};
// By byte: its place in kStarts plus one, 0 for a byte that starts none.
constexpr std::array<uint8_t, 256> kStartIndex = [] {
  std::array<uint8_t, 256> table{};
  for (size_t k = 0; k < kStarts.size(); ++k) {
    table[static_cast<unsigned char>(kStarts[k])] = static_cast<uint8_t>(k + 1);
  }
  return table;
}();
constexpr std::array<Followers, kStarts.size() + 1> kFollowers = [] {
  std::array<Followers, kStarts.size() + 1> table{};
  for (size_t c = 0; c < 256; ++c) {
    const NeedleList& list = kByFirstByte[c];
    for (const Needle* needle = list.begin; needle != list.end; ++needle) {
      Followers& f = table[kStartIndex[c]];
      if (needle->text.size() == 1) {
        f.alone = true;
      } else {
        f.next[static_cast<unsigned char>(needle->text[1])] = true;
      }
    }
  }
  return table;
}();

static_assert([] {
  for (size_t c = 0; c < 256; ++c) {
    if (kByFirstByte[c].begin != kByFirstByte[c].end && kStartIndex[c] == 0) return false;
  }
  for (const Followers& f : kFollowers) {
    for (size_t b = 0; b < 256; ++b) {
      const bool letter = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z');
      if (f.next[b] && letter) return false;
    }
  }
  return !kFollowers[0].alone;
}());

// Whether some needle's first two bytes (its only one, for a single byte)
// stand at text[i].
inline bool mayStartAt(std::string_view text, size_t i) {
  const Followers& f = kFollowers[kStartIndex[static_cast<unsigned char>(text[i])]];
  if (f.alone) return true;
  return i + 1 < text.size() && f.next[static_cast<unsigned char>(text[i + 1])];
}

// Whether the needles of the `wanted` groups that start at text[i] include
// one that occurs there.
bool needleAt(std::string_view text, size_t i, unsigned wanted, bool fold) {
  const NeedleList& list = kByFirstByte[static_cast<unsigned char>(text[i])];
  for (const Needle* needle = list.begin; needle != list.end; ++needle) {
    if ((needle->group & wanted) == 0 || needle->text.size() > text.size() - i) continue;
    size_t k = 1;
    while (k < needle->text.size() && (fold ? lowerAscii(text[i + k]) : text[i + k]) == needle->text[k]) ++k;
    if (k == needle->text.size()) return true;
  }
  return false;
}

// Whether any needle of the `wanted` groups occurs in `text`; with `fold`,
// ASCII letters of the text compare as lower case. One pass, trying only the
// needles that start with a byte that starts a wanted one.
bool scanAny(std::string_view text, unsigned wanted, bool fold) {
  // The first bytes of the wanted needles and their number, by `wanted`.
  struct Firsts {
    std::array<char, 4> bytes{};
    size_t count = 0;
  };
  static constexpr std::array<Firsts, kAllGroups + 1> kFirsts = [] {
    std::array<Firsts, kAllGroups + 1> table{};
    for (unsigned groups = 0; groups <= kAllGroups; ++groups) {
      for (char c : kStarts) {
        if ((kGroupsByFirstByte[static_cast<unsigned char>(c)] & groups) != 0) {
          table[groups].bytes[table[groups].count++] = c;
        }
      }
    }
    return table;
  }();
  wanted &= kAllGroups;
  auto at = [&](size_t i) { return mayStartAt(text, i) && needleAt(text, i, wanted, fold); };
  const std::array<char, 4>& b = kFirsts[wanted].bytes;
  switch (kFirsts[wanted].count) {
    case 0:
      return false;
    case 1:
      return cdn_common::anyAtStops(text, std::array<char, 1>{b[0]}, at);
    case 2:
      return cdn_common::anyAtStops(text, std::array<char, 2>{b[0], b[1]}, at);
    case 3:
      return cdn_common::anyAtStops(text, std::array<char, 3>{b[0], b[1], b[2]}, at);
    default:
      return cdn_common::anyAtStops(text, b, at);
  }
}

// The value of a "Name: value" text form: leading blanks dropped.
std::string_view valueOf(std::string_view values) {
  const size_t start = values.find_first_not_of(' ');
  return start == std::string_view::npos ? std::string_view() : values.substr(start);
}

// The field's value as the transaction keeps it for the checks (the three
// fields they read), or read anew for another name.
template <typename Use>
bool withField(const firewall::Transaction& t, std::string_view name, Use&& use) {
  if (name == kFieldUserAgent) return use(t.field(Field::kUserAgent));
  if (name == kFieldAccept) return use(t.field(Field::kAccept));
  if (name == kFieldReferer) return use(t.field(Field::kReferer));
  const std::optional<std::string> value = t.header(name);
  return use(value ? &*value : nullptr);
}

struct Range {
  const char* first;
  const char* last;
};

constexpr Range kBaiduSpiders[] = {
    {"36.110.128.0", "36.110.255.255"}, {"61.135.0.0", "61.135.255.255"},   {"111.206.0.0", "111.206.255.255"},
    {"116.179.0.0", "116.179.255.255"}, {"123.125.0.0", "123.125.255.255"}, {"124.164.0.0", "124.167.255.255"},
    {"180.76.0.0", "180.76.15.255"},    {"180.97.0.0", "180.97.63.255"},    {"180.149.128.0", "180.149.159.255"},
    {"220.181.0.0", "220.181.255.255"},
};
constexpr Range kBingBots[] = {
    {"103.25.156.0", "103.25.156.255"}, {"111.221.16.0", "111.221.31.255"}, {"157.56.0.0", "157.56.255.255"},
    {"199.30.16.0", "199.30.31.255"},   {"65.52.0.0", "65.55.255.255"},     {"13.64.0.0", "13.95.0.0"},
    {"157.55.0.0", "157.55.255.255"},   {"207.46.0.0", "207.46.255.255"},   {"40.64.0.0", "40.127.255.255"},
    {"52.224.0.0", "52.255.255.255"},   {"52.160.0.0", "52.191.255.255"},   {"40.76.0.0", "40.79.255.255"},
    {"40.80.0.0", "40.85.255.255"},
};
constexpr Range kGoogleBots[] = {
    {"203.208.32.0", "203.208.63.255"}, {"74.125.0.0", "74.125.255.255"},  {"72.14.192.0", "72.14.255.255"},
    {"64.233.160.0", "64.233.191.255"}, {"66.249.64.0", "66.249.95.255"},  {"66.102.0.0", "66.102.15.255"},
    {"64.68.64.0", "64.68.95.255"},
};

bool parseIpv4(std::string_view text, uint32_t& value) {
  char buf[16];
  if (text.empty() || text.size() > 15) return false;
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  in_addr addr{};
  if (inet_pton(AF_INET, buf, &addr) != 1) return false;
  value = ntohl(addr.s_addr);
  return true;
}

// Without the field (null), or with an empty value once leading blanks are
// dropped: what fieldIsEmpty() answers, for a field's joined values.
bool missOrEmpty(const std::string* values) { return values == nullptr || valueOf(*values).empty(); }

// fieldIsMiss() || fieldIsEmpty() of a field the transaction keeps.
bool fieldMissOrEmpty(const firewall::Transaction& t, Field field) { return missOrEmpty(t.field(field)); }

// An empty or missing User-Agent is no crawler's.
bool fakeBot(const firewall::Transaction& t, firewall::Bot::BotType type) {
  if (t.crawler() != type) return false;
  return !ipIsWhiteList(type, t.clientAddress());
}

// The findings checks 5 to 8 share, each scanned for once per request.
enum MemoSlot : unsigned { kPathHasPattern = 0, kQueryHasPattern = 1 };

bool pathHasPattern(const firewall::Transaction& t) {
  return t.memo(kPathHasPattern, [&t] { return WafHelper::hasAnyPattern(t.currentPath()); });
}

bool queryHasPattern(const firewall::Transaction& t) {
  return t.memo(kQueryHasPattern, [&t] { return WafHelper::hasAnyPattern(t.currentQuery()); });
}

bool urlPathUnusual(const firewall::Transaction& t) {
  FIREWALL_DEBUG(kCheckTag, "URL路径 = %s", t.currentPath().c_str());
  return pathHasPattern(t);
}

bool urlQueryUnusual(const firewall::Transaction& t) {
  FIREWALL_DEBUG(kCheckTag, "查询字符串 = %s", t.currentQuery().c_str());
  return queryHasPattern(t);
}

// The Accept value (leading blanks dropped) holds a pattern, letters
// compared as lower case.
bool acceptUnusual(const firewall::Transaction& t) {
  const std::string* accept = t.field(Field::kAccept);
  return accept != nullptr && scanAny(valueOf(*accept), kAllGroups, true);
}

bool methodOutside(const firewall::Transaction& t, std::initializer_list<cdn_common::HttpMethod> allowed) {
  const int method = t.method();
  for (cdn_common::HttpMethod m : allowed) {
    if (method == static_cast<int>(m)) return false;
  }
  return true;
}

}  // namespace

const std::array<RuleInfo, kManagedCount> rule_infos = {{
    {"Anomaly:Header:User-Agent - Missing or Empty", "8beb83eeb1344f65912c6e7f0408e330", "UA字段Miss或为空"},
    {"Anomaly:Header:User-Agent - Fake Baidu Bot", "8e766b8b6c46970fe40e4ee4210f2a67", "百度爬虫"},
    {"Anomaly:Header:User-Agent - Fake Bing or MSN Bot", "ac9bbd6bdf4ebccaecaf151658c160d1", "必应爬虫"},
    {"Anomaly:Header:User-Agent - Fake Google Bot", "9d76a904f2c9e86f67628685a1e50c4b", "谷歌爬虫"},
    {"Anomaly:Header:User-Agent - Missing", "5e7a372597e05322cb8812ffdefac827", "UA字段为空"},
    {"Anomaly:Header, Anomaly:URL - Invalid UTF-8 Encoding", "d44aa32e8254d2c490d78cb211f7a63d",
     "URL包含非法的UTF-8编码"},
    {"Anomaly:URL:Path - Multiple Slashes, Relative Paths, CR, LF or NULL", "30c8649be83e506089a3de4d2cb5d784",
     "路径中包含非法字符"},
    {"Anomaly:URL:Query String - Multiple Slashes, Relative Paths, CR, LF or NULL",
     "0bc504c722fafdb21975e103f7f50767", "参数中包含非法字符"},
    {"Anomaly:Header, Directory Traversal - Multiple Slashes, Relative Paths, CR, LF or NULL",
     "81405232415ae5743c22660dc4c25a2e", "目录遍历"},
    {"Anomaly:Method - Unknown HTTP Method", "970277c6be76828e3b969c55f59ca2f8", "未知的TTP方法"},
    {"Anomaly:Method - Unusual HTTP Method", "bf3247fece7cd6b8526cbf07961e74e3", "不安全的HTTP方法"},
    {"Anomaly:Method - Not GET or POST", "179d662f763871c48eaecfd6b61b0532", "请求方法不是GET或POST"},
    {"Anomaly:Header:Accept - Invalid", "f296085528cdd3b1bc892ecd060aff22", "Accept字段无效"},
    {"Anomaly:Header:Accept - Missing or Empty", "6ee84635dde06d076376027b4c295595", "Accept字段Miss或为空"},
    {"Anomaly:Header:Host", "b22eb963e8b8ba77255806f29ab9963f", "主机不在代理范围内"},
    {"Anomaly:Header:Referer - Missing or Empty", "d0a9f0e6f9bc596f705c2efa0ecf9275", "Referer字段Miss或为空"},
}};

const std::array<Check, kManagedCount> handler = {{
    [](const firewall::Transaction& t) { return fieldMissOrEmpty(t, Field::kUserAgent); },
    [](const firewall::Transaction& t) { return fakeBot(t, firewall::Bot::kBotBaidu); },
    [](const firewall::Transaction& t) { return fakeBot(t, firewall::Bot::kBotBing); },
    [](const firewall::Transaction& t) { return fakeBot(t, firewall::Bot::kBotGoogle); },
    [](const firewall::Transaction& t) { return t.field(Field::kUserAgent) == nullptr; },
    [](const firewall::Transaction& t) { return WafHelper::checkUrlUtf8Encoding(t); },
    urlPathUnusual,
    urlQueryUnusual,
    [](const firewall::Transaction& t) { return urlPathUnusual(t) || urlQueryUnusual(t); },
    [](const firewall::Transaction& t) {
      using M = cdn_common::HttpMethod;
      return methodOutside(t, {M::kGet, M::kPost, M::kHead, M::kConnect, M::kDelete, M::kOptions, M::kPurge,
                               M::kPut, M::kTrace, M::kPush});
    },
    [](const firewall::Transaction& t) {
      using M = cdn_common::HttpMethod;
      return methodOutside(t, {M::kGet, M::kPost, M::kHead, M::kConnect});
    },
    [](const firewall::Transaction& t) {
      using M = cdn_common::HttpMethod;
      return methodOutside(t, {M::kGet, M::kPost});
    },
    acceptUnusual,
    [](const firewall::Transaction& t) { return fieldMissOrEmpty(t, Field::kAccept); },
    [](const firewall::Transaction&) { return false; },
    [](const firewall::Transaction& t) { return fieldMissOrEmpty(t, Field::kReferer); },
}};

bool WafHelper::fieldIsMiss(const firewall::Transaction& t, std::string_view name) {
  return withField(t, name, [](const std::string* values) { return values == nullptr; });
}

std::string WafHelper::stripHttpFieldName(std::string_view text) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::string(text);
  size_t start = colon + 1;
  while (start < text.size() && text[start] == ' ') ++start;
  return std::string(text.substr(start));
}

bool WafHelper::fieldIsEmpty(const firewall::Transaction& t, std::string_view name) {
  return withField(t, name, missOrEmpty);
}

bool WafHelper::hasMultiSlashes(std::string_view text) { return scanAny(text, kSlashes, false); }
bool WafHelper::hasRelativePaths(std::string_view text) { return scanAny(text, kRelative, false); }
bool WafHelper::hasCRLF(std::string_view text) { return scanAny(text, kCrlf, false); }
bool WafHelper::hasNull(std::string_view text) { return scanAny(text, kBlank, false); }
bool WafHelper::hasAnyPattern(std::string_view text) { return scanAny(text, kAllGroups, false); }

bool WafHelper::checkUrlUtf8Encoding(const firewall::Transaction& t) {
  if (pathHasPattern(t) || queryHasPattern(t)) return true;
  // Each field's values (the text form without the name), lower-cased. None
  // of these needles holds a blank or a ",", so the values of a field are
  // scanned one at a time as they stand, which finds what a scan of them
  // joined by "," finds.
  return t.anyFieldValue(
      [](const void*, std::string_view value) { return scanAny(value, kRelative | kCrlf, true); }, nullptr);
}

bool isInRange(std::string_view first, std::string_view last, std::string_view address) {
  uint32_t low = 0, high = 0, value = 0;
  if (!parseIpv4(first, low) || !parseIpv4(last, high) || !parseIpv4(address, value)) return false;
  return low <= value && value <= high;
}

bool ipIsWhiteList(firewall::Bot::BotType type, std::string_view address) {
  auto search = [address](const auto& ranges) {
    for (const Range& r : ranges) {
      if (isInRange(r.first, r.last, address)) return true;
    }
    return false;
  };
  switch (type) {
    case firewall::Bot::kBotBaidu:
      return search(kBaiduSpiders);
    case firewall::Bot::kBotBing:
      return search(kBingBots);
    case firewall::Bot::kBotGoogle:
      return search(kGoogleBots);
    default:
      return false;
  }
}

}  // namespace waf
