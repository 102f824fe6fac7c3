#pragma once
// The WAF's 16 managed checks: fixed anomaly tests of the client request,
// switched per site by the control centre through their identifiers. Each
// tests exactly what its row of rule_infos says it does, even where the name
// promises more: the "NULL" test looks for a blank or "%20", check 5 decodes
// nothing, and check 14 never fires. The pattern tests look for fixed texts
// (linear in the text); the crawler is recognised once per request.
//
// Thread safety: the tables are constant; checks keep no state.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/src/bot.h"
#include "plugins/firewall/transaction.h"

namespace waf {

enum ManagedId : int32_t {
  kUserAgentMissOrEmpty = 0,
  kFakeBaiduBot = 1,
  kFakeBingBot = 2,
  kFakeGoogleBot = 3,
  kUserAgentMiss = 4,
  kUrlInvalidUtf8 = 5,
  kUrlPathUnusual = 6,
  kUrlQueryUnusual = 7,
  kUrlUnusual = 8,
  kUnknownHttpMethod = 9,
  kUnusualHttpMethod = 10,
  kNotGetOrPostMethod = 11,
  kAcceptInvalid = 12,
  kAcceptMissOrEmpty = 13,
  kOutOfProxyRange = 14,
  kRefererMissOrEmpty = 15,
};
inline constexpr size_t kManagedCount = 16;

struct RuleInfo {
  std::string_view description;  // fields 3 and 5 of the event
  std::string_view id;           // 32 hexadecimal digits, fields 1 and 2
  std::string_view log_name;     // the reaction's NOTE line
};
extern const std::array<RuleInfo, kManagedCount> rule_infos;

using Check = bool (*)(const firewall::Transaction&);
extern const std::array<Check, kManagedCount> handler;

inline constexpr std::string_view kFieldUserAgent = "User-Agent";
inline constexpr std::string_view kFieldAccept = "Accept";
inline constexpr std::string_view kFieldReferer = "Referer";

class WafHelper {
 public:
  static bool fieldIsMiss(const firewall::Transaction& t, std::string_view name);
  // The text after the first ":" without the blanks that follow it; the
  // whole text without ":".
  static std::string stripHttpFieldName(std::string_view text);
  static bool fieldIsEmpty(const firewall::Transaction& t, std::string_view name);
  static int httpMethod(const firewall::Transaction& t) { return t.method(); }
  static bool hasMultiSlashes(std::string_view text);
  static bool hasRelativePaths(std::string_view text);
  static bool hasCRLF(std::string_view text);
  // A blank or "%20" (the name is the rule's; no NUL is looked for).
  static bool hasNull(std::string_view text);
  // Any of the four tests above in one scan.
  static bool hasAnyPattern(std::string_view text);
  static bool checkUrlUtf8Encoding(const firewall::Transaction& t);
};

// Dotted IPv4 texts, first <= address <= last as 32-bit numbers.
bool isInRange(std::string_view first, std::string_view last, std::string_view address);
bool ipIsWhiteList(firewall::Bot::BotType type, std::string_view address);

}  // namespace waf
