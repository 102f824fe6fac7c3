#include "common/src/bot.h"

#include <re2/re2.h>
#include <re2/set.h>

#include <memory>
#include <string>
#include <vector>

#include "common/src/byte_stops.h"
#include "common/src/plugin_log.h"

namespace firewall {
namespace {

// Information-page hosts that the crawlers name in their User-Agents, dots escaped.
#define BAIDU_HOST "www\\.baidu\\.com"
#define BING_HOST "www\\.bing\\.com"
#define GOOGLE_HOST "www\\.google\\.com"
#define GOOGLE_DEVELOPERS_HOST "developers\\.google\\.com"
#define GOOGLE_SUPPORT_HOST "support\\.google\\.com"

const char* const kBaiduPatterns[] = {
    R"(^Mozilla\/[\d\.]+\(Linux;u;Android\s[\d\.]+;zh-cn;\)\sAppleWebKit\/[\d\.]+\s\(KHTML,like\sGecko\)Version\/[\d\.]+\sMobile\sSafari\/[\d\.]+\s\(compatible;\sBaiduspider\/[\d\.]+;\+http:\/\/)" BAIDU_HOST
    R"(\/search\/spider\.html\)$)",
    R"(^Mozilla\/[\d\.]+\s\(iPhone;CPU\siPhone\sOS\s[\d_]+\slike\sMac\sOS\sX\)\sAppleWebKit\/[\d\.]+\s\(KHTML,\slike\sGecko\)Version\/[\d\.]+\sMobile\/13B143\sSafari\/[\d\.]+\s\(compatible;\sBaiduspider-render\/[\d\.]+;\+http:\/\/)" BAIDU_HOST
    R"(\/search\/spider\.html\)$)",
    R"(^Mozilla\/[\d\.]+\(compatible;\sBaiduspider\/[\d\.]+;\s\+http:\/\/)" BAIDU_HOST R"(\/search\/spider\.html\)$)",
    R"(^Mozilla\/[\d\.]+\(compatible;\sBaiduspider-render\/[\d\.]+;\s\+http:\/\/)" BAIDU_HOST
    R"(\/search\/spider\.html\)$)",
    R"(^Mozilla\/[\d\.]+\s\(iPhone;CPU\siPhone\sOS\s[\d_]+\slike\sMac\sOS\sX\)\sAppleWebKit\/[\d\.]+\s\(KHTML,\slike\sGecko\)Version\/[\d\.]+\sMobile\/13B143\sSafari\/[\d\.\s]+\(compatible;\sBaiduspider-render\/[\d\.]+;Smartapp;\s\+http:\/\/)" BAIDU_HOST
    R"(\/search\/spider\.html\)$)",
};

const char* const kBingPatterns[] = {
    R"(^Mozilla\/[\d\.]+\s\(compatible;\sbingbot\/[\d\.]+;\s\+http:\/\/)" BING_HOST R"(\/bingbot\.htm\)$)",
    R"(^Mozilla\/[\d\.]+\s\(Windows\sNT\s[\d\.]+;\sWOW[\d]{2}\)\sAppleWebKit\/[\d]+\+\s\(KHTML,\slike\sGecko\)\sBingPreview\/[\d\.]+b$)",
    R"(^Mozilla\/[\d\.]+\s\(Linux;\sAndroid\s[\d\.]+;\sMHA-AL00\sBuild\/HUAWEIMHA-AL00;\swv\)\sAppleWebKit\/[\d\.]+\s\(KHTML,\slike\sGecko\)\sVersion\/[\d\.]+\sChrome\/[\d\.]+\sMobile\sSafari\/[\d\.]+\sBingWeb\/[\d\.]+$)",
    R"(^Mozilla\/[\d\.]+\s\(Linux;\sAndroid\s[\d\.]+;\sMI\s6\sBuild\/OPR[\d\.]+;\swv\)\sAppleWebKit\/[\d\.]+\s\(KHTML,\slike\sGecko\)\sVersion\/[\d\.]+\sChrome\/[\d\.]+\sMobile\sSafari\/[\d\.]+\sBingWeb\/[\d\.]+$)",
    R"(^Mozilla\/[\d\.]+\s\(Linux;\sAndroid\s[\d\.]+;\sONEPLUS\sA3010\sBuild\/OPR1\.[\d\.]+;\swv\)\sAppleWebKit\/[\d\.]+\s\(KHTML,\slike\sGecko\)\sVersion\/[\d\.]+\sChrome\/[\d\.]+\sMobile\sSafari\/[\d\.]+\sBingWeb\/[\d\.]+$)",
    R"(^Mozilla\/[\d\.]+\s\(iPhone;\sCPU\siPhone\sOS\s[\d_]+\slike\sMac\sOS\sX\)\sAppleWebKit\/[\d\.]+\s\(KHTML,\slike\sGecko\)\sVersion\/[\d\.]+\sMobile\/11A465\sSafari\/[\d\.]+\s\(compatible;\sbingbot\/[\d\.]+;\s\+http:\/\/)" BING_HOST
    R"(\/bingbot\.htm\)$)",
    R"(^Mozilla\/[\d\.]+\s\(iPhone;\sCPU\siPhone\sOS\s[\d_]+\slike\sMac\sOS\sX\)\sAppleWebKit\/[\d\.]+\s\(KHTML,\slike\sGecko\)\sVersion\/[\d\.]+\sMobile\/11A465\sSafari\/[\d\.]+\sBingPreview\/[\d\.]+b$)",
};

const char* const kGooglePatterns[] = {
    R"(^APIs-Google\s\(\+https:\/\/)" GOOGLE_DEVELOPERS_HOST R"(\/webmasters\/APIs-Google\.html\)$)",
    R"(^Googlebot-Video\/[\d\.]+$)",
    R"(^Mozilla\/[\d\.\s]+\(compatible;\sGooglebot\/[\d\.]+;\s\+http:\/\/)" GOOGLE_HOST R"(\/bot\.html\)$)",
    R"(^Mozilla\/[\d\.\s]+AppleWebKit\/[\d\.\s]+\(KHTML,\slike\sGecko;\scompatible;\sGooglebot\/[\d\.]+;\s\+http:\/\/)" GOOGLE_HOST
    R"(\/bot\.html\)\sChrome\/[\d\.]+\sSafari\/[\d\.]+$)",
    R"(^Googlebot\/[\d\.\s]+\(\+http:\/\/)" GOOGLE_HOST R"(\/bot\.html\)$)",
    R"(^Mozilla\/[\d\.\s]+\(Linux;\sAndroid\s[\d\.]+;\sNexus\s5X\sBuild\/MMB29P\)\sAppleWebKit\/[\d\.\s]+\(KHTML,\slike\sGecko\)\sChrome\/[\d\.]+\sMobile\sSafari\/[\d\.\s]+\(compatible;\sGooglebot\/[\d\.]+;\s\+http:\/\/)" GOOGLE_HOST
    R"(\/bot\.html\)$)",
    R"(^AdsBot-Google-Mobile-Apps$)",
    R"(^FeedFetcher-Google;\s\(\+http:\/\/)" GOOGLE_HOST R"(\/feedfetcher\.html\)$)",
    R"(^Mozilla\/[\d\.\s]+\(X11;\sLinux\sx86_64\)\sAppleWebKit\/[\d\.\s]+\(KHTML,\slike\sGecko\)\sChrome\/[\d\.\s]+Safari\/[\d\.\s]+\(compatible;\sGoogle-Read-Aloud;\s\+https:\/\/)" GOOGLE_SUPPORT_HOST
    R"(\/webmasters\/answer\/[\d]+\)$)",
    R"(^google-speakr$)",
    R"(^Mozilla\/[\d\.\s]+\(Linux;\sAndroid\s[\d\.]+;\sPixel[\s\d]+Build\/OPD3[\d\.]+;\sDuplexWeb-Google\/[\d\.]+\)\sAppleWebKit\/[\d\.\s]+\(KHTML,\slike\sGecko\)\sChrome\/[\d\.\s]+Mobile\sSafari\/[\d\.]+$)",
    R"(^Mozilla\/[\d\.\s]+\(X11;\sLinux\sx86_64\)\sAppleWebKit\/[\d\.\s]+\(KHTML,\slike\sGecko\)\sChrome\/[\d\.\s]+Safari\/[\d\.\s]+Google\sFavicon$)",
    R"(^Mozilla\/[\d\.\s]+\(Linux;\sAndroid[\d\.\s]+;\sen-us;\sNexus\s5\sBuild\/JOP40D\)\sAppleWebKit\/[\d\.\s]+\(KHTML,\slike\sGecko;\sgoogleweblight\)\sChrome\/[\d\.\s]+Mobile\sSafari\/[\d\.]+$)",
};

#undef BAIDU_HOST
#undef BING_HOST
#undef GOOGLE_HOST
#undef GOOGLE_DEVELOPERS_HOST
#undef GOOGLE_SUPPORT_HOST

using Table = std::vector<std::unique_ptr<re2::RE2>>;

re2::RE2::Options patternOptions() {
  re2::RE2::Options options;
  options.set_encoding(re2::RE2::Options::EncodingLatin1);  // User-Agents are bytes, not always UTF-8
  options.set_log_errors(false);
  return options;
}

template <size_t N>
Table compileTable(const char* const (&patterns)[N]) {
  Table table;
  for (const char* p : patterns) {
    auto re = std::make_unique<re2::RE2>(p, patternOptions());
    if (!re->ok()) {
      // Fixed patterns: a failure here is a build fault, not an input fault.
      CDN_LOG(kError, "cdn_common", "crawler pattern does not compile: %s", re->error().c_str());
      continue;
    }
    table.push_back(std::move(re));
  }
  return table;
}

// One crawler's patterns as one automaton, matched in one pass over the
// text; null when it cannot be built (the table is used instead).
template <size_t N>
std::unique_ptr<re2::RE2::Set> compileSet(const char* const (&patterns)[N]) {
  auto set = std::make_unique<re2::RE2::Set>(patternOptions(), re2::RE2::ANCHOR_BOTH);
  for (const char* p : patterns) {
    if (set->Add(p, nullptr) < 0) return nullptr;
  }
  return set->Compile() ? std::move(set) : nullptr;
}

struct Crawler {
  Table table;
  std::unique_ptr<re2::RE2::Set> set;
};

template <size_t N>
Crawler compileCrawler(const char* const (&patterns)[N]) {
  return Crawler{compileTable(patterns), compileSet(patterns)};
}

struct Tables {
  Crawler baidu = compileCrawler(kBaiduPatterns);
  Crawler bing = compileCrawler(kBingPatterns);
  Crawler google = compileCrawler(kGooglePatterns);
};

const Tables& tables() {
  static const Tables* t = new Tables();  // kept for the life of the process
  return *t;
}

// Compiled while the library loads, before the plug-in's init runs.
[[maybe_unused]] const Tables& g_tables_at_load = tables();

bool anyMatches(const Table& table, std::string_view text) {
  for (const auto& re : table) {
    if (re2::RE2::FullMatch(re2::StringPiece(text.data(), text.size()), *re)) return true;
  }
  return false;
}

bool matches(const Crawler& crawler, std::string_view text) {
  if (crawler.set) {
    re2::RE2::Set::ErrorInfo error{};
    if (crawler.set->Match(re2::StringPiece(text.data(), text.size()), nullptr, &error)) return true;
    if (error.kind == re2::RE2::Set::kNoError) return false;
    // The automaton ran out of its memory budget: the patterns one by one.
  }
  return anyMatches(crawler.table, text);
}

// The crawlers whose patterns may match the text, from the literal every
// pattern of a crawler holds: "Baiduspider" (Baidu), "Bing" or "bingbot"
// (Bing), "oogle" (Google's "Google" and "google"). One pass over the text
// that stops at 'B', 'b' and 'g' only (16 bytes at a time where SSE2 is
// there); a browser's User-Agent is ruled out here without running any
// pattern.
enum Candidate : unsigned { kMaybeBaidu = 1, kMaybeBing = 2, kMaybeGoogle = 4 };

unsigned candidateAt(std::string_view text, size_t i) {
  auto at = [&text](size_t from, std::string_view literal) {
    return text.compare(from, literal.size(), literal) == 0;
  };
  switch (text[i]) {
    case 'B':
      return (at(i, "Baiduspider") ? kMaybeBaidu : 0u) | (at(i, "Bing") ? kMaybeBing : 0u);
    case 'b':
      return at(i, "bingbot") ? kMaybeBing : 0u;
    case 'g':
      return i >= 2 && at(i - 2, "oogle") ? kMaybeGoogle : 0u;
    default:
      return 0;
  }
}

unsigned candidates(std::string_view text) {
  unsigned found = 0;
  cdn_common::anyAtStops(text, std::array<char, 3>{'B', 'b', 'g'}, [&](size_t i) {
    found |= candidateAt(text, i);
    return false;
  });
  return found;
}

}  // namespace

Bot::BotType Bot::parse(std::string_view user_agent) {
  if (user_agent.empty()) return kBotNone;
  const unsigned maybe = candidates(user_agent);
  if (maybe == 0) return kBotNone;
  const Tables& t = tables();
  if ((maybe & kMaybeBaidu) != 0 && matches(t.baidu, user_agent)) return kBotBaidu;
  if ((maybe & kMaybeBing) != 0 && matches(t.bing, user_agent)) return kBotBing;
  if ((maybe & kMaybeGoogle) != 0 && matches(t.google, user_agent)) return kBotGoogle;
  return kBotNone;
}

Bot::BotType Bot::parseByEachPattern(std::string_view user_agent) {
  if (user_agent.empty()) return kBotNone;
  const Tables& t = tables();
  if (anyMatches(t.baidu.table, user_agent)) return kBotBaidu;
  if (anyMatches(t.bing.table, user_agent)) return kBotBing;
  if (anyMatches(t.google.table, user_agent)) return kBotGoogle;
  return kBotNone;
}

}  // namespace firewall
