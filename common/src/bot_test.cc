#include "common/src/bot.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

namespace firewall {
namespace {

struct Case {
  const char* user_agent;
  Bot::BotType want;
};

class BotCases : public ::testing::TestWithParam<Case> {};

TEST_P(BotCases, Recognises) {
  const Case& c = GetParam();
  EXPECT_EQ(Bot::parse(c.user_agent), c.want) << c.user_agent;
  Bot bot{std::string(c.user_agent)};
  EXPECT_EQ(bot.type(), c.want);
  EXPECT_EQ(bot.isBot(), c.want != Bot::kBotNone);
}

const Case kCases[] = {
        Case{"", Bot::kBotNone},
        // Google: whole text, case-sensitive.
        Case{"Googlebot-Video/1.0", Bot::kBotGoogle}, Case{"Googlebot-Video/1.0 ", Bot::kBotNone},
        Case{"googlebot-video/1.0", Bot::kBotNone}, Case{"AdsBot-Google-Mobile-Apps", Bot::kBotGoogle},
        Case{"AdsBot-Google-Mobile-Appsx", Bot::kBotNone}, Case{"google-speakr", Bot::kBotGoogle},
        Case{"google-speakr!", Bot::kBotNone},
        Case{"Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)", Bot::kBotGoogle},
        Case{"Mozilla/5.0 AppleWebKit/537.36 (KHTML, like Gecko; compatible; Googlebot/2.1; "
             "+http://www.google.com/bot.html) Chrome/120.0.6099.129 Safari/537.36",
             Bot::kBotGoogle},
        Case{"Googlebot/2.1 (+http://www.google.com/bot.html)", Bot::kBotGoogle},
        Case{"APIs-Google (+https://developers.google.com/webmasters/APIs-Google.html)", Bot::kBotGoogle},
        Case{"FeedFetcher-Google; (+http://www.google.com/feedfetcher.html)", Bot::kBotGoogle},
        Case{"Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/65.0.3325.181 "
             "Safari/537.36 (compatible; Google-Read-Aloud; +https://support.google.com/webmasters/answer/1061943)",
             Bot::kBotGoogle},
        Case{"Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com.evil/bot.html)", Bot::kBotNone},
        // Bing.
        Case{"Mozilla/5.0 (compatible; bingbot/2.0; +http://www.bing.com/bingbot.htm)", Bot::kBotBing},
        Case{"Mozilla/5.0 (Windows NT 6.1; WOW64) AppleWebKit/534+ (KHTML, like Gecko) BingPreview/1.0b",
             Bot::kBotBing},
        Case{"Mozilla/5.0 (iPhone; CPU iPhone OS 7_0 like Mac OS X) AppleWebKit/537.51.1 (KHTML, like Gecko) "
             "Version/7.0 Mobile/11A465 Safari/9537.53 (compatible; bingbot/2.0; +http://www.bing.com/bingbot.htm)",
             Bot::kBotBing},
        Case{"Mozilla/5.0 (compatible; BingBot/2.0; +http://www.bing.com/bingbot.htm)", Bot::kBotNone},
        // Baidu.
        Case{"Mozilla/5.0(compatible; Baiduspider/2.0; +http://www.baidu.com/search/spider.html)", Bot::kBotBaidu},
        Case{"Mozilla/5.0(compatible; Baiduspider-render/2.0; +http://www.baidu.com/search/spider.html)",
             Bot::kBotBaidu},
        Case{"Mozilla/5.0 (compatible; Baiduspider/2.0; +http://www.baidu.com/search/spider.html)", Bot::kBotNone},
        // One User-Agent per remaining pattern, so every table entry is exercised.
        Case{"Mozilla/5.0(Linux;u;Android 4.2.2;zh-cn;) AppleWebKit/534.46 (KHTML,like Gecko)Version/5.1 Mobile "
             "Safari/10600.6.3 (compatible; Baiduspider/2.0;+http://www.baidu.com/search/spider.html)",
             Bot::kBotBaidu},
        Case{"Mozilla/5.0 (iPhone;CPU iPhone OS 9_1 like Mac OS X) AppleWebKit/601.1.46 (KHTML, like Gecko)Version/9.0 "
             "Mobile/13B143 Safari/601.1 (compatible; Baiduspider-render/2.0;+http://www.baidu.com/search/spider.html)",
             Bot::kBotBaidu},
        Case{"Mozilla/5.0 (iPhone;CPU iPhone OS 9_1 like Mac OS X) AppleWebKit/601.1.46 (KHTML, like Gecko)Version/9.0 "
             "Mobile/13B143 Safari/601.1 (compatible; Baiduspider-render/2.0;Smartapp; "
             "+http://www.baidu.com/search/spider.html)",
             Bot::kBotBaidu},
        Case{"Mozilla/5.0 (Linux; Android 7.0; MHA-AL00 Build/HUAWEIMHA-AL00; wv) AppleWebKit/537.36 (KHTML, like "
             "Gecko) Version/4.0 Chrome/57.0.2987.132 Mobile Safari/537.36 BingWeb/6.9.8.1",
             Bot::kBotBing},
        Case{"Mozilla/5.0 (Linux; Android 8.0; MI 6 Build/OPR1.170623.027; wv) AppleWebKit/537.36 (KHTML, like "
             "Gecko) Version/4.0 Chrome/62.0.3202.84 Mobile Safari/537.36 BingWeb/6.9.8.1",
             Bot::kBotBing},
        Case{"Mozilla/5.0 (Linux; Android 8.0; ONEPLUS A3010 Build/OPR1.170623.032; wv) AppleWebKit/537.36 (KHTML, "
             "like Gecko) Version/4.0 Chrome/62.0.3202.84 Mobile Safari/537.36 BingWeb/6.9.8.1",
             Bot::kBotBing},
        Case{"Mozilla/5.0 (iPhone; CPU iPhone OS 7_0 like Mac OS X) AppleWebKit/537.51.1 (KHTML, like Gecko) "
             "Version/7.0 Mobile/11A465 Safari/9537.53 BingPreview/1.0b",
             Bot::kBotBing},
        Case{"Mozilla/5.0 (Linux; Android 6.0.1; Nexus 5X Build/MMB29P) AppleWebKit/537.36 (KHTML, like Gecko) "
             "Chrome/41.0.2272.96 Mobile Safari/537.36 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)",
             Bot::kBotGoogle},
        Case{"Mozilla/5.0 (Linux; Android 8.0; Pixel 2 Build/OPD3.170816.012; DuplexWeb-Google/1.0) "
             "AppleWebKit/537.36 (KHTML, like Gecko) Chrome/74.0.3729.131 Mobile Safari/537.36",
             Bot::kBotGoogle},
        Case{"Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/49.0.2623.75 "
             "Safari/537.36 Google Favicon",
             Bot::kBotGoogle},
        Case{"Mozilla/5.0 (Linux; Android 4.2.1; en-us; Nexus 5 Build/JOP40D) AppleWebKit/535.19 (KHTML, like "
             "Gecko; googleweblight) Chrome/38.0.1025.166 Mobile Safari/535.19",
             Bot::kBotGoogle},
        // Browsers.
        Case{"Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 "
             "Safari/537.36",
             Bot::kBotNone},
        Case{"curl/8.4.0", Bot::kBotNone}};

INSTANTIATE_TEST_SUITE_P(UserAgents, BotCases, ::testing::ValuesIn(kCases));

// The literal scan and the combined automata give the answer of every
// pattern run on its own: on each crawler's User-Agent and on near misses
// made from it (a byte short, one too many, another case, a literal broken,
// the crawler's name alone).
TEST(BotTest, FastPathAnswersAsEachPattern) {
  // The crawlers' literals alone and a browser, then every case above.
  std::vector<std::string> agents = {
      "Baiduspider", "Bing", "bingbot", "oogle", "Google",
      "Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:121.0) Gecko/20100101 Firefox/121.0",
  };
  for (const Case& c : kCases) agents.emplace_back(c.user_agent);
  const size_t bases = agents.size();
  for (size_t i = 0; i < bases; ++i) {
    const std::string base = agents[i];
    if (base.empty()) continue;
    agents.push_back(base.substr(0, base.size() - 1));
    agents.push_back(base + " ");
    agents.push_back("x" + base);
    std::string lower = base;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    agents.push_back(lower);
    for (const char* literal : {"Baiduspider", "bingbot", "Bing", "Google", "google"}) {
      const size_t at = base.find(literal);
      if (at == std::string::npos) continue;
      std::string broken = base;
      broken[at + 1] = '_';
      agents.push_back(broken);
    }
  }
  size_t crawlers = 0;
  for (const std::string& agent : agents) {
    const Bot::BotType want = Bot::parseByEachPattern(agent);
    EXPECT_EQ(Bot::parse(agent), want) << agent;
    if (want != Bot::kBotNone) ++crawlers;
  }
  EXPECT_GE(crawlers, 10u);  // the table holds crawlers, not only misses
}

TEST(BotTest, SetUserAgentRecognisesAgain) {
  Bot bot{std::string("curl/8")};
  EXPECT_FALSE(bot.isBot());
  EXPECT_EQ(bot.setUserAgent("google-speakr"), Bot::kBotGoogle);
  EXPECT_TRUE(bot.isBot());
  EXPECT_EQ(bot.setUserAgent(""), Bot::kBotNone);
}

TEST(BotTest, NonUtf8BytesAreJustNoMatch) {
  EXPECT_EQ(Bot::parse(std::string("Googlebot-Video/\xff\xfe")), Bot::kBotNone);
  EXPECT_EQ(Bot::parse(std::string("google-speakr\0", 14)), Bot::kBotNone);
}

}  // namespace
}  // namespace firewall
