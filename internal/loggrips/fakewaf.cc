/*
 * Builds random security-event lines and feeds them to a sink at a fixed rate. RunFakeWaf keeps
 * the schedule and fetches the domain list, and FakeWafLine draws the values and joins them with
 * blanks. The draws share one locked generator. Since a blank separates fields, free text passes
 * through OneField before it enters a line.
 */
#include "internal/loggrips/fakewaf.h"

#include <array>
#include <chrono>
#include <mutex>
#include <random>
#include <string_view>

#include <fmt/format.h>

#include "pkg/xsync/waitable.h"

namespace loggrips {

namespace {

struct ManagedRule {
  std::string_view id;
  std::string_view description;
};

// The length must match the entries: a larger number would add blank rules that can be drawn as
// well. The id ending in d784 is listed twice, so it comes up in 2 of 26 draws on average.
constexpr std::array<ManagedRule, 26> kManagedRules = {{
    {"8beb83eeb1344f65912c6e7f0408e330", "Anomaly:Header:User-Agent - Missing or Empty"},
    {"8e766b8b6c46970fe40e4ee4210f2a67", "Anomaly:Header:User-Agent - Fake Baidu Bot"},
    {"ac9bbd6bdf4ebccaecaf151658c160d1", "Anomaly:Header:User-Agent - Fake Bing or MSN Bot"},
    {"9d76a904f2c9e86f67628685a1e50c4b", "Anomaly:Header:User-Agent - Fake Google Bot"},
    {"5e7a372597e05322cb8812ffdefac827", "Anomaly:Header:User-Agent - Missing"},
    {"d44aa32e8254d2c490d78cb211f7a63d", "Anomaly:Header, Anomaly:URL - Invalid UTF-8 Encoding"},
    {"30c8649be83e506089a3de4d2cb5d784", "Anomaly:URL:Path - Multiple Slashes, Relative Paths, CR, LF or NULL"},
    {"0bc504c722fafdb21975e103f7f50767",
     "Anomaly:URL:Query String - Multiple Slashes, Relative Paths, CR, LF or NULL"},
    {"81405232415ae5743c22660dc4c25a2e",
     "Anomaly:Header, Directory Traversal - Multiple Slashes, Relative Paths, CR, LF or NULL"},
    {"970277c6be76828e3b969c55f59ca2f8", "Anomaly:Method - Unknown HTTP Method"},
    {"bf3247fece7cd6b8526cbf07961e74e3", "Anomaly:Method - Unusual HTTP Method"},
    {"179d662f763871c48eaecfd6b61b0532", "Anomaly:Method - Not GET or POST"},
    {"f296085528cdd3b1bc892ecd060aff22", "Anomaly:Header:Accept - Invalid"},
    {"6ee84635dde06d076376027b4c295595", "Anomaly:Header:Accept - Missing or Empty"},
    {"9f482eedc5f377a434602f442f0d16c3", "Anomaly:Header:Content-Type"},
    {"7d85b2b6b4a88cf3305d9df994386a14", "Anomaly:Header:Content-Type - Missing"},
    {"b22eb963e8b8ba77255806f29ab9963f", "Anomaly:Header:Host"},
    {"30c8649be83e506089a3de4d2cb5d784", "Anomaly:URL:Path - Multiple Slashes, Relative Paths, CR, LF or NULL"},
    {"d0a9f0e6f9bc596f705c2efa0ecf9275", "Anomaly:Header:Referer - Missing or Empty"},
    {"bebe01b8591121515bd9361ab31cae1f", "HTTP requests causing a high request rate to origin."},
    {"54e051efa9352f039a6f9c37fcfd84bd", "HTTP requests causing a high overall request rate (origin and cached)."},
    {"8273e17ba3eb4145aae4350d4c2e79df", "HTTP requests causing a high number of origin errors"},
    {"cdeff543db10667e9916efc39e2e9fae", "HTTP requests from known bad user agents."},
    {"202261cfa11edc6b63236d86bcc83090", "Global L7 attack mitigations."},
    {"f65ca58b508fa9472095ccf16be4cf1d", "Global L3 attack mitigations."},
    {"8b13e0e9cabe9140dd71522e1bb95389", "HTTP requests trying to impersonate browsers."},
}};

constexpr std::array<std::string_view, 19> kKinds = {
    "asn",          "country",       "ip",           "ip_range",        "security_level", "validation", "zone_lockdown",
    "ua_blocking",  "rate",          "firewall_rules", "browser_check", "hotlink",        "ddos",       "bot_fight",
    "custom_rules", "managed_rules", "data_loss",    "bot_management",  "api"};

constexpr std::array<std::string_view, 7> kActions = {"allow", "block", "bypass", "challenge", "js", "captcha", "dynamic"};

// The "-" entry keeps the query field filled when a line has no query.
constexpr std::array<std::string_view, 6> kQueries = {"a=1", "a=2&b=34", "a=3&b=342", "a=22&b=314", "a=332&b=234", "-"};

constexpr std::array<std::string_view, 48> kLocations = {
    "河北省", "山西省", "辽宁省", "吉林省", "黑龙江省", "江苏省", "浙江省", "安徽省", "福建省", "江西省",
    "山东省", "河南省", "湖北省", "湖南省", "广东省", "海南省", "四川省", "贵州省", "云南省", "陕西省",
    "甘肃省", "青海省", "台湾省", "朝鲜", "韩国", "日本", "菲律宾", "越南", "老挝", "柬埔寨",
    "缅甸", "泰国", "马来西亚", "文莱", "新加坡", "印度尼西亚", "东帝汶", "尼泊尔", "不丹", "孟加拉国",
    "印度", "巴基斯坦", "斯里兰卡", "马尔代夫", "哈萨克斯坦", "吉尔吉斯斯坦", "塔吉克斯坦", "乌兹别克斯坦"};

// Its blanks are already written as %20, so it goes into the line as one field without OneField.
constexpr std::string_view kCondition = R"((ip.geoip.country%20eq%20"CN"))";

// One source for every draw, seeded with the Unix time at process start.
class Random {
 public:
  Random()
      : gen_(static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                .count())) {}
  // The lock is needed because a standard random engine must not be advanced by two threads at
  // once. Zero gives 0 instead of dividing by zero, but 0 is no valid index into an empty list, so
  // callers test for that first.
  size_t Below(size_t n) {
    std::lock_guard l(mu_);
    return n == 0 ? 0 : static_cast<size_t>(gen_() % n);
  }
  uint32_t Bits32() {
    std::lock_guard l(mu_);
    return static_cast<uint32_t>(gen_());
  }

 private:
  std::mutex mu_;
  std::mt19937_64 gen_;
};

// Built on the first call, which is also when the seed is taken. The language runs this once even
// when threads arrive together.
Random& Source() {
  static Random r;
  return r;
}

template <typename List>
std::string_view Pick(const List& list) {
  // An empty list gives an empty view. The views returned for the tables here point at string
  // literals, so they stay valid for the whole run.
  if (list.empty()) return {};
  return list[Source().Below(list.size())];
}

// Runs of white space become "-", so the text stays one field.
std::string OneField(std::string_view s) {
  // A "-" already in the text is kept beside the ones put in for blanks: "User-Agent - Missing or
  // Empty" becomes "User-Agent---Missing-or-Empty". Leading and trailing white space also turns
  // into "-", and empty text stays empty.
  std::string out;
  bool in_space = false;
  for (char c : s) {
    bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    if (space) {
      if (!in_space) out.push_back('-');
    } else {
      out.push_back(c);
    }
    in_space = space;
  }
  return out;
}

}  // namespace

// Every value is drawn independently, so kind, action and result need not fit the chosen rule. The
// lock is taken per draw, not per line, so threads calling this together share out one random
// sequence between them.
std::string FakeWafLine(int64_t millis, const std::vector<std::string>& domains) {
  const ManagedRule& rule = kManagedRules[Source().Below(kManagedRules.size())];
  uint32_t ip = Source().Bits32();
  std::string domain = domains.empty() ? std::string() : domains[Source().Below(domains.size())];
  std::string kind = OneField(Pick(kKinds));
  std::string action = OneField(Pick(kActions));
  std::string result = OneField(Source().Below(2) == 0 ? "success" : "fail");
  std::string location = OneField(Pick(kLocations));
  // Draws a kind and an action again, so the path may name others than the line's own fields, for
  // example /test/ddos/block.test.path in a line of kind "asn".
  std::string path = OneField(fmt::format("/test/{}/{}.test.path", Pick(kKinds), Pick(kActions)));
  // The rule id fills two fields. The 32 random bits are split from the top byte down: 0x0A0B0C0D
  // gives the four numbers 10, 11, 12 and 13.
  return fmt::format("{} {} {} {} {} {} {} {} {} {}.{}.{}.{} {} GET HTTP1.1 {} {} corvane-test-waf", millis, rule.id,
                     rule.id, OneField(rule.description), kind, kCondition, action, result, location, ip >> 24,
                     (ip >> 16) & 0xff, (ip >> 8) & 0xff, ip & 0xff, OneField(domain), path, Pick(kQueries));
}

void RunFakeWaf(const xsync::Context& ctx, size_t per_tick, const std::function<DomainList()>& domains,
                const LineSink& sink) {
  xsync::Clock& clock = ctx.clock();
  const auto interval = std::chrono::seconds(1);
  auto next = clock.Now() + interval;
  // Select gives 0 when the context has ended; another result here means that the deadline came.
  while (xsync::Select(clock, {&ctx.Done()}, next) != 0) {
    // Adding to the old deadline instead of the current time keeps the ticks from drifting: a tick
    // due at 5 s whose lines take until 5.3 s is followed by one due at 6 s.
    next += interval;
    for (size_t i = 0; i < per_tick; ++i) {
      auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(clock.WallNow().time_since_epoch()).count();
      // Holding the shared pointer keeps this list alive while the line is built, even if the
      // owner puts a new one in its place.
      DomainList list = domains();
      // Stands in for a null list. Being a named object of the same type, it lets the choice below
      // bind by reference without copying the domains.
      static const std::vector<std::string> kNone;
      // A refused line ends the whole run, not just the current tick.
      if (!sink(FakeWafLine(millis, list ? *list : kNone))) return;
    }
  }
}

}  // namespace loggrips
