/*
 * Checks the line parsers and their helpers, from single numbers and URLs up to whole records.
 * Builders make a valid line in which a test varies a few fields; the last tests run lines from
 * fixture files through the same parsers. Where warnings matter, a parser gets a LogWarner over an
 * observer and the test counts the logged messages; elsewhere NoWarnings drops them. Together the
 * cases fix which bad input refuses a line and which merely gives a default value and a warning.
 */
#include "internal/loggrips/parse.h"

#include <gtest/gtest.h>

#include "internal/loggrips/log_warner.h"

#include <fstream>
#include <limits>

namespace loggrips {
namespace {

// One access-log line in the proxy's "report" format (two blanks between the
// referer and the origin).
std::string RawLine(const std::string& time = "1700000000.123", const std::string& method = "GET",
                    const std::string& length = "120", const std::string& crc = "TCP_HIT",
                    const std::string& referer = "-", const std::string& origin = "-",
                    const std::string& ua = "curl/7.88.1", const std::string& url = "http://www.example.com/a?b=1") {
  // Joins the arguments into sixteen fields. Pass "-" for an absent value, not an empty string:
  // runs of blanks count as one separator, so an empty field would vanish and shift the later ones
  // to the left.
  return time + " 12 10.0.0.7 " + method + " HTTP/1.1 " + url + " 200 " + length + " 2048 0 0 " + crc +
         " text/html " + referer + "  " + origin + " " + ua;
}

TEST(ParseRawLoggingTest, FillsEveryFieldOfAReportLine) {
  auto r = parseRawLogging(RawLine(), NoWarnings());
  ASSERT_TRUE(r.ok()) << r.error().ToString();
  EXPECT_EQ(r->ip(), "10.0.0.7");
  // Seconds times 1000 plus the digits after the point: 1700000000 * 1000 + 123.
  EXPECT_EQ(r->timestamp(), 1700000000123);
  EXPECT_EQ(r->method(), nodelog::v1::GET);
  EXPECT_EQ(r->rawrequestmethod(), "GET");
  EXPECT_EQ(r->requestprotocol(), "HTTP/1.1");
  EXPECT_EQ(r->url(), "http://www.example.com/a?b=1");
  EXPECT_EQ(r->code(), 200);
  EXPECT_EQ(r->clientrequestlength(), 120);
  EXPECT_EQ(r->responseclientlength(), 2048);
  EXPECT_EQ(r->originrequestlength(), 0);
  EXPECT_EQ(r->responseoriginlength(), 0);
  EXPECT_EQ(r->costtime(), 12);
  EXPECT_EQ(r->hit(), nodelog::v1::Cached);
  EXPECT_EQ(r->rawhitstatus(), "TCP_HIT");
  EXPECT_EQ(r->contenttype(), "text/html");
  EXPECT_EQ(r->useragent(), "curl/7.88.1");
  // Referer and origin are both "-", so the fallback to the origin gives "-" again.
  EXPECT_EQ(r->referer(), "-");
  EXPECT_EQ(r->rawsitename(), "www.example.com");
  // The line carries none of these three values, and the parser leaves them unset.
  EXPECT_TRUE(r->userid().empty());
  EXPECT_TRUE(r->siteid().empty());
  EXPECT_TRUE(r->ipregion().empty());
}

TEST(ParseRawLoggingTest, FieldCountBounds) {
  // Twelve fields, one short of the minimum; the error repeats the whole line.
  std::string twelve = "1.1 2 3 GET HTTP/1.1 http://a/ 200 1 2 3 4 TCP_MISS";
  auto bad = parseRawLogging(twelve, NoWarnings());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().ToString(), "格式错误: " + twelve);
  // The content type is the thirteenth field and suffices. The missing referer, origin and user
  // agent are filled in as "-".
  auto thirteen = parseRawLogging(twelve + " text/html", NoWarnings());
  ASSERT_TRUE(thirteen.ok());
  EXPECT_EQ(thirteen->referer(), "-");
  EXPECT_EQ(thirteen->useragent(), "-");
  EXPECT_FALSE(parseRawLogging("", NoWarnings()).ok());
  // White space alone splits into one empty field, which is also below the minimum.
  EXPECT_FALSE(parseRawLogging(" \t ", NoWarnings()).ok());
}

TEST(ParseRawLoggingTest, TimeField) {
  struct Case {
    std::string field;
    int64_t want;
  };
  // The part after the point is a count of milliseconds, not a decimal fraction, so "12.5" is 12 *
  // 1000 + 5. A part that does not parse counts as 0 while the other is kept: "x.7" gives 7.
  for (const Case& c : std::vector<Case>{{"12.345", 12345},
                                         {"12", 12000},
                                         {"12.5", 12005},
                                         {"-", 0},
                                         {"x.7", 7}}) {
    SCOPED_TRACE(c.field);
    auto r = parseRawLogging(RawLine(c.field), NoWarnings());
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->timestamp(), c.want);
  }
  // A time beyond the range wraps instead of overflowing.
  auto r = parseRawLogging(RawLine("9223372036854775807.1"), NoWarnings());
  ASSERT_TRUE(r.ok());
  // Compared as unsigned because the product is taken modulo 2^64. The seconds are exactly the
  // largest signed value, so they parse without saturating, and the signed result is -999.
  EXPECT_EQ(static_cast<uint64_t>(r->timestamp()), uint64_t{9223372036854775807u} * 1000u + 1u);
}

TEST(ParseRawLoggingTest, MethodAndCacheResult) {
  auto obs = logkit::NewObserver();
  struct Case {
    std::string method;
    nodelog::v1::Method want;
  };
  // The method is matched without regard to case, and its raw text is kept as written. PUT is not
  // refused: the record keeps the undefined method and a warning is logged.
  for (const Case& c : std::vector<Case>{{"get", nodelog::v1::GET}, {"Post", nodelog::v1::POST}, {"PUT", nodelog::v1::MUnDefined}}) {
    auto r = parseRawLogging(RawLine("1.1", c.method), LogWarner(obs.logger));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->method(), c.want) << c.method;
    EXPECT_EQ(r->rawrequestmethod(), c.method);
  }
  auto warned = obs.logs->FilterMessage("错误的请求方法");
  // Only PUT warns; "get" and "Post" are recognised.
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].entry.level, logkit::Level::kWarn);
  ASSERT_NE(warned[0].entry.Find("line"), nullptr);

  // A hit is any status that contains "HIT" in either case, wherever it stands.
  for (const char* crc : {"TCP_HIT", "TCP_REFRESH_HIT", "tcp_mem_hit"}) {
    EXPECT_EQ(parseRawLogging(RawLine("1.1", "GET", "1", crc), NoWarnings())->hit(), nodelog::v1::Cached) << crc;
  }
  EXPECT_EQ(parseRawLogging(RawLine("1.1", "GET", "1", "TCP_MISS"), NoWarnings())->hit(), nodelog::v1::Miss);
}

TEST(ParseRawLoggingTest, UnreadableLengthIsZeroAndLogged) {
  auto obs = logkit::NewObserver();
  // A lone "-" is read as a sign without digits, so the length becomes 0 and the line is still
  // accepted.
  auto r = parseRawLogging(RawLine("1.1", "GET", "-"), LogWarner(obs.logger));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->clientrequestlength(), 0);
  auto warned = obs.logs->FilterMessage("日志文件解析");
  ASSERT_EQ(warned.size(), 1u);
  // The warning's key is the label of the field and its value the text that failed, which tells
  // the numeric columns apart in the log.
  const logkit::Field* f = warned[0].entry.Find("客户端请求字节数");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->Text(), "-");
}

TEST(ParseRawLoggingTest, RefererOriginAndUserAgent) {
  struct Case {
    std::string referer, origin, ua;
    std::string want_referer, want_ua;
    std::vector<std::string> warnings;
  };
  // The origin is used when the decoded referer is empty or "-". A broken escape also leaves "-",
  // so "bad%zz" logs its warning and then falls back to the origin. If the origin is broken too,
  // both warnings appear and the referer stays "-".
  const std::vector<Case> cases = {
      {"http%3A%2F%2Fa.com%2F", "-", "Mozilla%2F5.0+(X11)", "http://a.com/", "Mozilla/5.0 (X11)", {}},
      {"-", "https%3A%2F%2Fo.com", "ua", "https://o.com", "ua", {}},
      {"bad%zz", "https%3A%2F%2Fo.com", "ua", "https://o.com", "ua", {"解析refer错误"}},
      {"bad%", "also%g1", "ua", "-", "ua", {"解析refer错误", "解析origin错误"}},
      {"-", "-", "broken%2", "-", "-", {"解析useragent错误"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.referer + " " + c.origin + " " + c.ua);
    // A new observer for each case, so that warnings of an earlier row are not counted again.
    auto obs = logkit::NewObserver();
    auto r = parseRawLogging(RawLine("1.1", "GET", "1", "TCP_HIT", c.referer, c.origin, c.ua), LogWarner(obs.logger));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->referer(), c.want_referer);
    EXPECT_EQ(r->useragent(), c.want_ua);
    std::vector<std::string> seen;
    // Collects all messages, not just the expected ones, so a surplus warning fails the case as
    // well.
    for (const auto& e : obs.logs->All()) seen.push_back(e.entry.message);
    // Sorted on both sides because the parser decodes the user agent before the referer; the order
    // of warnings is not checked.
    std::sort(seen.begin(), seen.end());
    std::vector<std::string> want = c.warnings;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(seen, want);
  }
}

// An empty result stands both for a URL that does not parse and for one without a host, so the
// rows cannot tell these apart.
TEST(ParseDomainTest, HostOfTheUrl) {
  struct Case {
    std::string url, want;
  };
  // The name is cut at its first colon, which leaves "[" of a bracketed IPv6 host. The scheme may
  // be absent if "//" is there, and anything up to the last "@" is dropped. In a host, an escape
  // below 0x80 is refused unless it is "%25": "%3A" gives nothing, while "%e4%b8%ad" decodes to
  // one character.
  for (const Case& c : std::vector<Case>{
           {"http://www.example.com/a", "www.example.com"},
           {"https://www.example.com:8443/a?b=c", "www.example.com"},
           {"http://user:pw@h.example.com:80/", "h.example.com"},
           {"http://h.example.com", "h.example.com"},
           {"http://h.example.com?x=1", "h.example.com"},
           {"//h.example.com/x", "h.example.com"},
           {"http://[::1]:80/", "["},
           {"http://h.example.com:8x/", ""},
           {"http://h.exa mple.com/", ""},
           {"http://h%zz.com/", ""},
           {"http://a%3Ab.com/", ""},
           {"http://%e4%b8%ad.example/", "中.example"},
           {"http://100%25.example/", "100%.example"},
           {"http://h\x01.com/", ""},
           {"http://[::1/", ""},
           {":foo", ""},
           {"/relative/path", ""},
           {"-", ""},
           {"", ""},
       }) {
    EXPECT_EQ(parseDomain(c.url), c.want) << c.url;
  }
}

TEST(QueryUnescapeTest, EscapesAndPlus) {
  EXPECT_EQ(QueryUnescape("a%2Fb+c").value(), "a/b c");
  EXPECT_EQ(QueryUnescape("%e4%B8%AD").value(), "中");
  // Empty text decodes to an empty string, which is a value and not the failure result.
  EXPECT_EQ(QueryUnescape("").value(), "");
  // An escape needs two hexadecimal digits after the "%". The short ones, such as "ab%", are
  // refused before the decoder looks past the end of the text.
  for (const char* bad : {"%", "%2", "%zz", "a%g0", "ab%"}) EXPECT_FALSE(QueryUnescape(bad).has_value()) << bad;
}

TEST(ParseIntTest, Decimal) {
  auto obs = logkit::NewObserver();
  LogWarner w(obs.logger);
  EXPECT_EQ(parse2Int64("42", "l", w), 42);
  EXPECT_EQ(parse2Int64("-42", "l", w), -42);
  EXPECT_EQ(parse2Int64("+7", "l", w), 7);
  // Checked before the bad inputs below: signed numbers that fit cause no warning.
  EXPECT_EQ(obs.logs->Len(), 0u);
  // This reader takes plain decimal digits only. Underscores and base prefixes, which parseInt64
  // accepts, make the value 0 here.
  EXPECT_EQ(parse2Int64("1_000", "l", w), 0);
  EXPECT_EQ(parse2Int64("0x10", "l", w), 0);
  EXPECT_EQ(parse2Int64("", "l", w), 0);
  // Too large a number saturates at the nearest limit instead of becoming 0, but still warns.
  EXPECT_EQ(parse2Int64("99999999999999999999", "l", w), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(parse2Int64("-99999999999999999999", "l", w), std::numeric_limits<int64_t>::min());
  // The smallest value fits exactly, its magnitude being one more than the largest positive
  // number, so it passes without a warning.
  EXPECT_EQ(parse2Int64("-9223372036854775808", "l", w), std::numeric_limits<int64_t>::min());
  // Three unreadable texts and two out-of-range numbers make five warnings.
  EXPECT_EQ(obs.logs->FilterMessage("日志文件解析").size(), 5u);
}

TEST(ParseIntTest, BasePrefixes) {
  struct Case {
    std::string text;
    std::optional<int64_t> want;
  };
  // A leading "0" selects base 8, so "017" is 15 and "08" fails on its digit. An underscore may
  // follow a base prefix or stand between digits, but not lead, end or be doubled. At the limits,
  // -9223372036854775808 is accepted while the same magnitude without the sign is out of range.
  for (const Case& c : std::vector<Case>{{"123", 123},
                                         {"0x10", 16},
                                         {"0X1f", 31},
                                         {"0b101", 5},
                                         {"0o17", 15},
                                         {"017", 15},
                                         {"0", 0},
                                         {"-0x10", -16},
                                         {"1_000", 1000},
                                         {"0x_1", 1},
                                         {"1__0", std::nullopt},
                                         {"_1", std::nullopt},
                                         {"1_", std::nullopt},
                                         {"08", std::nullopt},
                                         {"0x", std::nullopt},
                                         {"abc", std::nullopt},
                                         {"", std::nullopt},
                                         {"9223372036854775807", std::numeric_limits<int64_t>::max()},
                                         {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
                                         {"9223372036854775808", std::nullopt}}) {
    // The second argument serves only as the start of the error text and has no part in the
    // number.
    auto r = parseInt64(c.text, "LINE");
    if (c.want) {
      ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().ToString();
      EXPECT_EQ(*r, *c.want) << c.text;
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      // rfind from position 0 is a prefix test, so either reason, bad syntax or out of range, is
      // accepted after the line.
      EXPECT_EQ(r.error().ToString().rfind("LINE: ", 0), 0u) << r.error().ToString();
    }
  }
}

TEST(ParseRealFlowTest, Lines) {
  auto r = parseRealFlow("12 a 123");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->timestamp(), 12);
  EXPECT_EQ(r->rawsite(), "a");
  EXPECT_EQ(r->uploadbytes(), 123);
  // Fields after the third are not looked at, and the byte count follows its prefix: 0x10 is 16.
  EXPECT_EQ(parseRealFlow("12 a 0x10 extra")->uploadbytes(), 16);
  EXPECT_FALSE(parseRealFlow("12 a").ok());
  EXPECT_FALSE(parseRealFlow("").ok());
  auto bad = parseRealFlow("12 a 1z");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().ToString().rfind("12 a 1z: ", 0), 0u);
  // A bad time refuses the whole line, whereas an access-log line would keep the record with a 0.
  EXPECT_FALSE(parseRealFlow("x a 1").ok());
}

// "-split--" stands for a blank inside a field, since a real one would end the field. The trailing
// blank adds no seventeenth field.
std::string WafLine(const std::string& time = "1700000000123", const std::string& ua = "Mozilla-split--5.0") {
  return time +
         " rid rid Anomaly:Header-split--Missing firewall_rules desc block success 广东省 1.2.3.4 a.com GET HTTP/1.1 /p - " +
         ua + " ";
}

TEST(ParseWAFTest, SixteenFieldsAndBlanks) {
  auto r = parseWAF(WafLine(), NoWarnings());
  ASSERT_TRUE(r.ok()) << r.error().ToString();
  EXPECT_EQ(r->timestamp(), 1700000000123);
  EXPECT_EQ(r->rayid(), "rid");
  EXPECT_EQ(r->ruleid(), "rid");
  EXPECT_EQ(r->rulename(), "Anomaly:Header Missing");
  EXPECT_EQ(r->servetype(), "firewall_rules");
  EXPECT_EQ(r->triggeringcondition(), "desc");
  EXPECT_EQ(r->action(), "block");
  EXPECT_EQ(r->result(), "success");
  EXPECT_EQ(r->location(), "广东省");
  EXPECT_EQ(r->ipv4(), "1.2.3.4");
  EXPECT_EQ(r->domain(), "a.com");
  EXPECT_EQ(r->method(), "GET");
  EXPECT_EQ(r->httpversion(), "HTTP/1.1");
  EXPECT_EQ(r->path(), "/p");
  EXPECT_EQ(r->query(), "-");
  EXPECT_EQ(r->ua(), "Mozilla 5.0");
  // Without a point the time is already in milliseconds and is taken as it is, unlike the access
  // log, where "12" means 12000.
  EXPECT_EQ(parseWAF(WafLine("12345"), NoWarnings())->timestamp(), 12345);
  EXPECT_EQ(parseWAF(WafLine("12.5"), NoWarnings())->timestamp(), 12005);
  // Markers are replaced from left to right. In "-split---split--" the first takes two of the
  // three dashes and the third begins the next, so the result is two blanks, "a" and a blank.
  EXPECT_EQ(parseWAF(WafLine("1", "-split---split--a-split--"), NoWarnings())->ua(), "  a ");
  // Missing fields are not padded as they are for access lines: fifteen are refused, and the error
  // does not repeat the line.
  auto fifteen = parseWAF("1 2 3 4 5 6 7 8 9 10 11 12 13 14 15", NoWarnings());
  ASSERT_FALSE(fifteen.ok());
  EXPECT_EQ(fifteen.error().ToString(), "格式错误，字段数量不对");
}

}  // namespace
}  // namespace loggrips

namespace loggrips {
namespace {

// A file that cannot be opened gives an empty list, so callers check the number of lines before
// they use an index. LOGGRIPS_TESTDATA has to be defined by the build as the folder's path.
std::vector<std::string> FixtureLines(const std::string& name) {
  std::ifstream in(std::string(LOGGRIPS_TESTDATA) + "/" + name);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(ParseFixtureTest, AccessLogLinesOfTheRealProxy) {
  auto lines = FixtureLines("access_log.txt");
  // Asserted, not just expected, because the checks below index up to r[8].
  ASSERT_EQ(lines.size(), 9u);
  // Shared by all nine lines, so the warning counts at the end are totals.
  auto obs = logkit::NewObserver();
  std::vector<nodelog::v1::rawAtsLog> r;
  for (const auto& line : lines) {
    auto rec = parseRawLogging(line, LogWarner(obs.logger));
    ASSERT_TRUE(rec.ok()) << line;
    r.push_back(*rec);
  }
  EXPECT_EQ(r[0].timestamp(), 1797493391401);
  EXPECT_EQ(r[0].hit(), nodelog::v1::Miss);
  EXPECT_EQ(r[0].responseoriginlength(), 190);
  EXPECT_EQ(r[0].requestprotocol(), "http/1.1");
  EXPECT_EQ(r[1].hit(), nodelog::v1::Cached);
  EXPECT_EQ(r[1].rawhitstatus(), "TCP_HIT");
  EXPECT_EQ(r[2].referer(), "https://ref.example.org/page?q=a b&x=1");
  EXPECT_EQ(r[2].useragent(),
            "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36");
  EXPECT_EQ(r[2].url(), "http://www.example.com/a.css?v=2");
  EXPECT_EQ(r[3].referer(), "https://app.example.net");  // the Origin stands in for a missing Referer
  EXPECT_EQ(r[3].useragent(), "-");
  EXPECT_EQ(r[3].hit(), nodelog::v1::Cached);  // TCP_MEM_HIT
  EXPECT_EQ(r[4].method(), nodelog::v1::POST);
  EXPECT_EQ(r[4].code(), 501);
  EXPECT_EQ(r[4].hit(), nodelog::v1::Miss);  // TCP_REFRESH_MISS
  EXPECT_EQ(r[4].contenttype(), "text/html;charset=utf-8");
  EXPECT_EQ(r[5].method(), nodelog::v1::MUnDefined);
  EXPECT_EQ(r[5].rawrequestmethod(), "HEAD");
  // The site name comes from the URL field alone, so an error status does not affect it.
  EXPECT_EQ(r[6].rawsitename(), "unmapped.example.com");
  EXPECT_EQ(r[6].rawhitstatus(), "ERR_INVALID_URL");
  EXPECT_EQ(r[7].useragent(), "-");  // "%wi" is no escape
  EXPECT_EQ(r[8].rawsitename(), "www.example.com");
  for (const auto& rec : r) {
    EXPECT_EQ(rec.ip(), "127.0.0.1");
    EXPECT_GT(rec.clientrequestlength(), 0);
  }
  // The one unknown method is HEAD in r[5], and the one broken user agent is that of r[7]. No
  // numeric field failed to parse in the nine lines.
  EXPECT_EQ(obs.logs->FilterMessage("错误的请求方法").size(), 1u);
  EXPECT_EQ(obs.logs->FilterMessage("解析useragent错误").size(), 1u);
  EXPECT_EQ(obs.logs->FilterMessage("日志文件解析").size(), 0u);
}

TEST(ParseFixtureTest, SecurityEventsWithDashesAndSplitBlanks) {
  auto lines = FixtureLines("security_events.txt");
  ASSERT_EQ(lines.size(), 3u);
  std::vector<nodelog::v1::WafLog> r;
  for (const auto& line : lines) {
    auto rec = parseWAF(line, NoWarnings());
    ASSERT_TRUE(rec.ok()) << line;
    r.push_back(*rec);
  }
  EXPECT_EQ(r[0].timestamp(), 1797493391401);
  // Dashes that belong to the text survive, because only the full "-split--" marker is replaced.
  EXPECT_EQ(r[0].rulename(), "Anomaly:Header:User-Agent - Missing or Empty");
  EXPECT_EQ(r[0].triggeringcondition(), r[0].rulename());
  EXPECT_EQ(r[0].location(), "中国广东省");
  EXPECT_EQ(r[0].query(), "-");
  // A "-" is kept as text; parseWAF does not turn it into an empty value.
  EXPECT_EQ(r[0].ua(), "-");
  EXPECT_EQ(r[1].rulename(), "-");
  EXPECT_EQ(r[1].servetype(), "custom_rules");
  EXPECT_EQ(r[1].location(), "-");
  EXPECT_EQ(r[1].httpversion(), "HTTP/2");
  EXPECT_EQ(r[1].query(), "a=1&b=2");
  EXPECT_EQ(r[1].ua(), "Mozilla/5.0 (X11; Linux x86_64)");
  // The field takes its text without checking the address, so an IPv6 address is stored here too.
  EXPECT_EQ(r[2].ipv4(), "2001:db8::1");
  EXPECT_EQ(r[2].method(), "UNKNOWN");
  // The blank can only come from a marker: a real one would have ended the field, and the rest
  // would be ignored as a seventeenth.
  EXPECT_EQ(r[2].ua(), "curl/7.88.1, extra");
}

}  // namespace
}  // namespace loggrips
