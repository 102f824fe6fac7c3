/*
 * Checks that the request handlers turn fields of a request into the Lua literals a rule
 * expression can hold, that the quoting beneath them is exact, and that RequestVariables keeps
 * values apart between requests. The fixture supplies a fake request, a controllable log clock and
 * a matcher. Handler results are mostly compared as text, while quoted values are also read back
 * by Lua. Log lines travel from the process-wide sink through a global pointer into the running
 * fixture, so set-up and tear-down must stay paired. The last tests look at the buffers that a
 * thread reuses.
 */
#include "common/src/handlers.h"

#include <gtest/gtest.h>

#include <vector>

#include "common/src/fake_request_view.h"
#include "common/src/ip_location.h"
#include "common/src/log_thinner_testing.h"
#include "common/src/lua_expr.h"
#include "common/src/matcher.h"
#include "common/src/plugin_log.h"

namespace cdn_common {
namespace {

// One captured log line. The texts are owned copies, so they stay readable after the sink call
// that delivered them has returned.
struct Logged {
  LogLevel level;
  std::string tag;
  std::string func;
  std::string message;
};
// The sink is a plain function pointer and cannot carry a fixture with it, so it finds the current
// one here. Null means no test is collecting, and the line is dropped.
std::vector<Logged>* g_logged = nullptr;

void captureSink(LogLevel level, const char* tag, const char*, int, const char* func, std::string_view message) {
  if (g_logged != nullptr) g_logged->push_back({level, tag, func, std::string(message)});
}

class HandlersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_logged = &logged_;
    setLogSink(&captureSink);
    req_.host = "www.example.com";
    req_.path = "a/b";
    req_.client_address = "10.1.2.3";
  }
  // The sink is taken out before the pointer is cleared, and both happen before logged_ is
  // destroyed with the fixture. A pointer left set would refer to a dead vector in the next test.
  void TearDown() override {
    setLogSink(nullptr);
    g_logged = nullptr;
  }

  // What the literal denotes, read back by Lua itself and compared with the
  // value built byte by byte.
  bool luaDenotes(const std::string& literal, const std::string& value) {
    // Builds an expression such as "a\n" == string.char(97,10), so the right-hand side does not
    // depend on the quoting under test. An empty value becomes string.char(), which is Lua's empty
    // string.
    std::string bytes = "string.char(";
    for (size_t i = 0; i < value.size(); ++i) {
      if (i > 0) bytes += ",";
      // The cast keeps bytes from 0x80 up positive. With a signed char, 0xff would be written as
      // -1, which string.char rejects.
      bytes += std::to_string(static_cast<unsigned char>(value[i]));
    }
    bytes += ")";
    return matcher_.evaluate(literal + " == " + bytes);
  }

  std::vector<Logged> logged_;
  ThinnedLogFakeTime log_time_;
  FakeRequestView req_;
  Matcher matcher_{1};
};

TEST_F(HandlersTest, UriPartsFollowThePristineUrl) {
  // The stored path has no leading slash, so uri adds one, and it writes the "?" even when the
  // query is empty. uriPath gives the path as stored.
  EXPECT_EQ(handlers::uri(req_), "\"/a/b?\"");
  EXPECT_EQ(handlers::uriPath(req_), "\"a/b\"");
  EXPECT_EQ(handlers::uriQueryString(req_), "\"\"");
  req_.query = "x=1&y=2";
  EXPECT_EQ(handlers::uri(req_), "\"/a/b?x=1&y=2\"");
  EXPECT_EQ(handlers::uriQueryString(req_), "\"x=1&y=2\"");
  EXPECT_EQ(handlers::uriFull(req_), "\"http://www.example.com/a/b?x=1&y=2\"");
  EXPECT_EQ(handlers::hostName(req_), "\"www.example.com\"");
  EXPECT_EQ(handlers::ipSrc(req_), "\"10.1.2.3\"");
}

// The host starts after the first "//" and ends at the next "/". In "weird prefix//h:8080/a//b"
// that gives h:8080: the port stays and the later "//" plays no part. Without any "//", or with
// nothing after it, the result is the empty literal rather than an error.
TEST_F(HandlersTest, RefererGivesItsHostPart) {
  struct {
    const char* value;
    const char* want;
  } cases[] = {
      {"https://x.y/z", "\"x.y\""},
      {"https://x.y", "\"x.y\""},
      {"no-slashes-here", "\"\""},
      {"//only.host/p/q", "\"only.host\""},
      {"https://", "\"\""},
      {"weird prefix//h:8080/a//b", "\"h:8080\""},
  };
  for (const auto& c : cases) {
    req_.headers = {{"Referer", c.value}};
    EXPECT_EQ(handlers::referer(req_), c.want) << c.value;
  }
  req_.headers.clear();
  EXPECT_EQ(handlers::referer(req_), "\"\"");
}

TEST_F(HandlersTest, HeaderFieldsAreFoundWithoutRegardToCase) {
  req_.headers = {{"user-agent", "curl/8.0"}, {"X-FORWARDED-FOR", "1.1.1.1,2.2.2.2"}};
  EXPECT_EQ(handlers::userAgent(req_), "\"curl/8.0\"");
  EXPECT_EQ(handlers::xForwardedFor(req_), "\"1.1.1.1,2.2.2.2\"");
  req_.headers.clear();
  EXPECT_EQ(handlers::userAgent(req_), "\"\"");
  EXPECT_EQ(handlers::xForwardedFor(req_), "\"\"");
}

// The result must not be quoted: every string is true in Lua, so a quoted "false" would make a
// condition hold.
TEST_F(HandlersTest, SslIsABareBoolean) {
  req_.scheme = "https";
  EXPECT_EQ(handlers::ssl(req_), "true");
  req_.scheme = "http";
  EXPECT_EQ(handlers::ssl(req_), "false");
  req_.scheme = "HTTPS";  // exactly "https" only
  EXPECT_EQ(handlers::ssl(req_), "false");
}

TEST_F(HandlersTest, MethodAndVersionNames) {
  const char* methods[] = {"UNKNOWN", "GET", "POST", "HEAD", "CONNECT", "DELETE", "OPTIONS",
                           "PURGE",   "PUT", "TRACE", "PUSH", "UNKNOWN"};
  // The value is the index into the expected names. 0 and 11 lie just outside the named range 1 to
  // 10, so both ends of it are covered.
  for (int v = 0; v <= 11; ++v) EXPECT_EQ(methodName(v), methods[v]) << v;
  EXPECT_EQ(methodName(-1), "UNKNOWN");
  const char* versions[] = {"HTTP/Unknown", "HTTP/0.9", "HTTP/1.0", "HTTP/1.1", "HTTP/2", "HTTP/3", "HTTP/Unknown"};
  for (int v = 0; v <= 6; ++v) EXPECT_EQ(httpVersionName(v), versions[v]) << v;

  // The handlers quote whatever name comes back, so an unknown number still gives a valid Lua
  // string.
  req_.method_value = 99;
  EXPECT_EQ(handlers::requestMethod(req_), "\"UNKNOWN\"");
  req_.version_value = 0;
  EXPECT_EQ(handlers::httpVersion(req_), "\"HTTP/Unknown\"");
}

TEST_F(HandlersTest, HttpVersionWritesANote) {
  req_.version_value = 3;
  handlers::httpVersion(req_);  // whatever earlier tests held back is told
  // The count of held-back lines outlives a single test. After the call above has told it, a fresh
  // period starts with nothing pending, so the next call writes exactly one line with no summary
  // behind it.
  log_time_.nextPeriod();
  logged_.clear();
  EXPECT_EQ(handlers::httpVersion(req_), "\"HTTP/1.1\"");
  ASSERT_EQ(logged_.size(), 1u);
  EXPECT_EQ(logged_[0].level, LogLevel::kNote);
  EXPECT_EQ(logged_[0].tag, "grellin_plugin");
  EXPECT_EQ(logged_[0].func, "httpVersion");
  EXPECT_EQ(logged_[0].message, "HTTP版本: 3");
}

TEST_F(HandlersTest, HttpVersionNoteIsThinnedAsEveryRuleReadsIt) {
  req_.version_value = 3;
  handlers::httpVersion(req_);
  log_time_.nextPeriod();
  logged_.clear();
  // The first call writes its line and the other 999 are only counted, though each still returns
  // its value.
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(handlers::httpVersion(req_), "\"HTTP/1.1\"");
  ASSERT_EQ(logged_.size(), 1u);
  log_time_.nextPeriod();
  handlers::httpVersion(req_);
  // One line from the first period, then two from the first call of the next: its own note,
  // followed by the summary of the 999 held back. The summary shows the format text with its %d
  // left in, not a formatted value.
  ASSERT_EQ(logged_.size(), 3u);
  EXPECT_EQ(logged_[1].message, "HTTP版本: 3");
  EXPECT_EQ(logged_[2].level, LogLevel::kNote);
  EXPECT_EQ(logged_[2].func, "httpVersion");
  EXPECT_EQ(logged_[2].message, "此前另有999条“HTTP版本: %d”日志未写出（日志已限频）");
}

TEST_F(HandlersTest, LocationFieldsAreEmptyWithoutDatabase) {
  // The database is one per process, so it is emptied here to keep the result independent of what
  // ran earlier.
  IpLocation::getInstance().destroy();
  EXPECT_EQ(handlers::country(req_), "\"\"");
  EXPECT_EQ(handlers::continent(req_), "\"\"");
}

TEST_F(HandlersTest, LuaQuoteDenotesEveryValueExactly) {
  // The value with a zero byte is given its length, 3 + 1 + 4 = 8, because construction from a
  // bare literal would stop at the zero. The value with \x01 before "123" catches short decimal
  // escapes: Lua reads up to three digits, so \1 followed by 123 would be taken as \112 and a 3.
  const std::string hostile[] = {
      "plain",
      "quote\" .. os.exit() .. \"",
      "back\\slash\\",
      "trailing backslash\\",
      "line\nbreak\r\n",
      std::string("nul\0byte", 8),
      "\x01\x02\x1f\x7f control",
      "]] long bracket [[ [==[",
      "\\000 digits after escape \x01" "123",
      "\xe4\xb8\xad\xe6\x96\x87 utf-8 and \xff\xfe raw bytes",
      "-- comment",
  };
  for (const auto& v : hostile) {
    const std::string lit = luaQuote(v);
    EXPECT_EQ(lit.front(), '"');
    EXPECT_EQ(lit.back(), '"');
    // A raw newline inside a quoted Lua string is a syntax error, so it has to appear as an
    // escape.
    EXPECT_EQ(lit.find('\n'), std::string::npos);
    EXPECT_TRUE(luaDenotes(lit, v)) << lit;
  }
  // Long values are scanned in blocks (the last one overlapping the one
  // before): every byte kind at every offset of values of several lengths,
  // alone and followed by a second one (the scan resumes after the first).
  const unsigned char bytes[] = {0x00, 0x1f, 0x20, 0x7f, 0x80, 0xff, '\\', '"', '\n', '\r'};
  for (size_t length : {15, 16, 17, 31, 40}) {
    for (unsigned char b : bytes) {
      // Bytes from 0x80 up count as plain, so UTF-8 text passes through unescaped.
      const bool plain = b >= 0x20 && b != 0x7f && b != '\\' && b != '"';
      for (size_t at = 0; at < length; ++at) {
        std::string v(length, 'x');
        v[at] = static_cast<char>(b);
        const std::string lit = luaQuote(v);
        EXPECT_TRUE(luaDenotes(lit, v)) << lit;
        // Each escape makes the text longer, so the literal is exactly two quotes longer than the
        // value only when nothing was escaped: 16 plain bytes give 18.
        EXPECT_EQ(lit.size() == v.size() + 2, plain) << lit;
        EXPECT_EQ(isLuaPlain(v), plain) << lit;
        // The second byte sits 1, 4, 7 and so on after the first, which varies the distance
        // without trying every pair.
        for (size_t next = at + 1; next < length; next += 3) {
          std::string w = v;
          w[next] = static_cast<char>(b);
          EXPECT_TRUE(luaDenotes(luaQuote(w), w)) << luaQuote(w);
        }
      }
    }
  }
}

TEST_F(HandlersTest, VariableTableHoldsTheFourteenNames) {
  // Equal sizes here, together with the lookup of each name below, show that the table has no name
  // beyond those of the enum. The round trip through findRequestVariable also shows that no two
  // variables share a name.
  EXPECT_EQ(LuaExpr::variable_set_.size(), kRequestVariableCount);
  for (size_t i = 0; i < kRequestVariableCount; ++i) {
    const auto v = static_cast<RequestVariable>(i);
    const auto name = requestVariableName(v);
    ASSERT_EQ(findRequestVariable(name), v);
    ASSERT_EQ(LuaExpr::variable_set_.count(name), 1u) << name;
  }
  EXPECT_FALSE(findRequestVariable("http.hostname").has_value());
  req_.headers = {{"User-Agent", "ua\"x"}};
  EXPECT_EQ(LuaExpr::variable_set_.at(LuaExpr::kUserAgent)(req_), "\"ua\\\"x\"");
}

TEST_F(HandlersTest, RequestVariablesReadEachFieldOnce) {
  // Counts both ways of reading a header, so the test holds whichever of them RequestVariables
  // uses. The counter is mutable because both methods are const.
  struct CountingView : FakeRequestView {
    mutable int header_reads = 0;
    std::optional<std::string> header(std::string_view name) const override {
      ++header_reads;
      return FakeRequestView::header(name);
    }
    bool appendHeader(std::string_view name, std::string& out) const override {
      ++header_reads;
      return FakeRequestView::appendHeader(name, out);
    }
  } view;
  view.headers = {{"User-Agent", "bot"}};
  RequestVariables vars(view);
  EXPECT_EQ(vars.value(RequestVariable::kUserAgent), "bot");
  EXPECT_EQ(vars.luaText(RequestVariable::kUserAgent), "\"bot\"");
  EXPECT_EQ(vars.value(RequestVariable::kUserAgent), "bot");
  // The value, its quoted text and the value again came from a single read of the request.
  EXPECT_EQ(view.header_reads, 1);
  EXPECT_FALSE(vars.sslValue());
  EXPECT_EQ(vars.luaText(RequestVariable::kSsl), "false");
}

// A thread reuses its value buffers from request to request, and a second
// RequestVariables alive at the same time on the thread gets buffers of its
// own: no request sees another's values, quoted texts or plainness.
TEST_F(HandlersTest, RequestVariablesOfOneThreadKeepTheirOwnValues) {
  // The long values would leave a visible tail behind the short ones if a buffer were not reset,
  // and the backslash makes the path non-plain, so a stale plainness flag would show too.
  FakeRequestView long_view;
  long_view.host = "a-rather-long-host-name.example.com";
  long_view.path = "some/long/path/with\\a/backslash";
  long_view.query = "q=1&r=2&s=3";
  FakeRequestView short_view;
  short_view.scheme = "https";
  short_view.host = "b.test";
  short_view.path = "x";
  // The order must match the one in which expected() fills its list, because check() pairs the two
  // by position.
  const auto all = {RequestVariable::kHostName, RequestVariable::kUriFull, RequestVariable::kUri,
                    RequestVariable::kUriPath, RequestVariable::kUriQuery, RequestVariable::kSsl};
  // What a RequestVariables alone on the thread reads for a view.
  auto expected = [](const FakeRequestView& view) {
    std::vector<std::pair<std::string, std::string>> out;
    out.emplace_back(view.host, luaQuote(view.host));
    out.emplace_back(view.pristineUrl(), luaQuote(view.pristineUrl()));
    out.emplace_back("/" + view.path + "?" + view.query, luaQuote("/" + view.path + "?" + view.query));
    out.emplace_back(view.path, luaQuote(view.path));
    out.emplace_back(view.query, luaQuote(view.query));
    const std::string ssl = view.scheme == "https" ? "true" : "false";
    out.emplace_back(ssl, ssl);
    return out;
  };
  auto check = [&](RequestVariables& vars, const FakeRequestView& view) {
    const auto want = expected(view);
    size_t i = 0;
    for (RequestVariable v : all) {
      SCOPED_TRACE(std::string(requestVariableName(v)));
      EXPECT_EQ(vars.value(v), want[i].first);
      EXPECT_EQ(vars.luaText(v), want[i].second);
      // A boolean's Lua text is the bare word, so plainness, which concerns quoting, is not
      // compared for it.
      if (!RequestVariables::isBool(v)) {
        EXPECT_EQ(vars.isPlain(v), isLuaPlain(want[i].first));
      }
      ++i;
    }
  };
  for (int request = 0; request < 3; ++request) {
    // One after another: the long request's values must not show through.
    {
      RequestVariables vars(request % 2 == 0 ? long_view : short_view);
      check(vars, request % 2 == 0 ? long_view : short_view);
    }
    // At once, three deep (more than the thread's reusable sets).
    RequestVariables outer(long_view);
    // Read before the other two exist and checked again after they have been filled, so a buffer
    // shared between them would show up as a changed value.
    EXPECT_EQ(outer.value(RequestVariable::kUriFull), long_view.pristineUrl());
    RequestVariables middle(short_view);
    RequestVariables inner(long_view);
    check(inner, long_view);
    check(middle, short_view);
    check(outer, long_view);
  }
}

// A huge request's buffers are let go when its variables end, whichever
// kind of buffer grew (a value, a quoted text, a header field); the thread
// keeps the ordinary ones. Seen through the next request's reuse of them.
TEST_F(HandlersTest, HugeRequestsBuffersAreNotKeptByTheThread) {
  // One byte over the limit against half of it. The half also leaves room for the two quotes, so
  // the quoted text stays under the limit.
  const std::string huge(kKeptBufferCapacity + 1, 'a');
  const std::string kept(kKeptBufferCapacity / 2, 'b');
  // read returns a reference to the buffer itself, since a copy would have a capacity of its own
  // and show nothing.
  struct Case {
    const char* name;
    void (*fill)(const std::string& value, FakeRequestView& view);
    const std::string& (*read)(RequestVariables& vars);
  };
  const Case cases[] = {
      {"value", [](const std::string& v, FakeRequestView& view) { view.headers = {{"User-Agent", v}}; },
       [](RequestVariables& vars) -> const std::string& { return vars.value(RequestVariable::kUserAgent); }},
      {"text", [](const std::string& v, FakeRequestView& view) { view.host = v; },
       [](RequestVariables& vars) -> const std::string& { return vars.luaText(RequestVariable::kHostName); }},
      {"header", [](const std::string& v, FakeRequestView& view) { view.headers = {{"Accept", v}}; },
       [](RequestVariables& vars) -> const std::string& {
         static const std::string none;
         const std::string* accept = vars.header(RequestVariables::Header::kAccept);
         return accept != nullptr ? *accept : none;
       }},
  };
  for (const Case& c : cases) {
    for (const std::string* first : {&huge, &kept}) {
      SCOPED_TRACE(std::string(c.name) + (first == &huge ? " huge" : " kept"));
      FakeRequestView big;
      c.fill(*first, big);
      {
        // The inner scope ends these variables before the next ones are made, which is when the
        // thread decides what to keep.
        RequestVariables vars(big);
        ASSERT_EQ(c.read(vars).size(), first->size() + (std::string(c.name) == "text" ? 2 : 0));
      }
      FakeRequestView small;
      c.fill("x", small);
      RequestVariables vars(small);
      const std::string& next = c.read(vars);
      ASSERT_FALSE(next.empty());
      if (first == &huge) {
        // The new value is one character long, so a capacity above the limit could only come from
        // the huge buffer.
        EXPECT_LE(next.capacity(), kKeptBufferCapacity);
      } else {
        // One character needs no such capacity, so this shows that the ordinary buffer was reused.
        EXPECT_GE(next.capacity(), kept.size());
      }
    }
  }
}

// appendLuaQuote adds to what the text holds.
TEST_F(HandlersTest, AppendLuaQuoteKeepsWhatWasThere) {
  std::string out = "x=";
  appendLuaQuote(out, "a\"b\n");
  EXPECT_EQ(out, "x=" + luaQuote("a\"b\n"));
}

}  // namespace
}  // namespace cdn_common
