#pragma once
// Crawler recognition from the User-Agent: whether a request claims to come
// from Baidu's, Bing's or Google's crawler, by whole-text, case-sensitive
// matches against fixed pattern tables (first Baidu, then Bing, then Google).
// Purely textual: the User-Agent is taken at its word.
//
// The tables are compiled once (RE2, linear time) when the library is
// loaded. A User-Agent is first scanned once for the literal texts the
// crawlers' patterns hold, so a browser's is ruled out without running a
// pattern; a crawler's patterns then run as one automaton. Thread safety: the tables are read-only; a Bot is a value owned by
// one request.

#include <string>
#include <string_view>

namespace firewall {

class Bot {
 public:
  enum BotType { kBotNone = 0, kBotBaidu = 1, kBotBing = 2, kBotGoogle = 3 };

  explicit Bot(const std::string& user_agent) : type_(parse(user_agent)) {}
  BotType setUserAgent(const std::string& user_agent) {
    type_ = parse(user_agent);
    return type_;
  }
  BotType type() const { return type_; }
  bool isBot() const { return type_ != kBotNone; }

  static BotType parse(std::string_view user_agent);
  // The same answer, every pattern run on its own (no literal scan, no
  // combined automaton): the reference parse() is tested against.
  static BotType parseByEachPattern(std::string_view user_agent);

 private:
  BotType type_;
};

}  // namespace firewall
