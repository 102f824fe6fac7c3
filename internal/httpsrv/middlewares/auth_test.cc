/*
 * Tests the token check, the environment refusal and the chaining order without a server. Call
 * wraps a stand-alone operation in the middleware under test, puts a transport into the context
 * and reports whether the operation ran and with what error. Http builds the transport and
 * ExpectNotFound checks the full shape of a refusal. Most cases use a token source written in the
 * test, while the NewAuth case goes through a real configuration file and Set. The switch test
 * changes the process environment and clears it again at its end.
 */
#include "internal/httpsrv/middlewares/auth.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "api/corvane/v1/node.pb.h"

namespace middlewares {
namespace {

namespace fs = std::filesystem;
using middleware::Handler;
using middleware::Reply;
using middleware::ServerTransport;

// A call on the HTTP transport with the given headers, through `m`; true when
// it reached the operation.
struct Outcome {
  bool reached = false;
  // Empty when the call succeeded.
  xerrors::Error err;
};

// Runs one call through `m` and returns after it has finished, so the operation can record into
// the local `out` by reference. A null `tr` leaves the background context without a transport.
Outcome Call(const middleware::Middleware& m, std::shared_ptr<ServerTransport> tr) {
  Outcome out;
  Handler op = [&out](const xsync::Context&, const google::protobuf::Message&) -> xerrors::Result<Reply> {
    out.reached = true;
    return Reply(std::make_shared<corvane::v1::UpdateReply>());
  };
  xsync::Context ctx = xsync::Context::Background();
  if (tr) ctx = middleware::NewServerContext(ctx, tr);
  auto r = m(op)(ctx, corvane::v1::UpdateReq());
  out.err = r.error();
  return out;
}

std::shared_ptr<ServerTransport> Http(std::vector<std::pair<std::string, std::string>> headers) {
  auto tr = std::make_shared<ServerTransport>();
  // Has to match kKindHTTP, otherwise the token check would let the call pass whatever its headers
  // say.
  tr->kind = "http";
  tr->operation = "/corvane.v1.Node/Update";
  tr->headers = std::move(headers);
  return tr;
}

void ExpectNotFound(const Outcome& o) {
  EXPECT_FALSE(o.reached);
  // A fatal assertion returns from this helper, so the code and reason are not read from an empty
  // error; the calling test itself goes on.
  ASSERT_TRUE(o.err);
  EXPECT_EQ(o.err.code(), 404);
  EXPECT_EQ(o.err.reason(), "NOT_FOUND");
  EXPECT_EQ(o.err.message(), "not found");
}

TEST(ConstantTimeEqualsTest, ComparesWholeValues) {
  EXPECT_TRUE(ConstantTimeEquals("", ""));
  EXPECT_TRUE(ConstantTimeEquals("tok-1", "tok-1"));
  EXPECT_FALSE(ConstantTimeEquals("tok-1", "tok-2"));
  EXPECT_FALSE(ConstantTimeEquals("tok", "tok-1"));
  EXPECT_FALSE(ConstantTimeEquals("tok-1", "tok"));
  // The explicit length 3 keeps the NUL byte and the "b" behind it. A comparison that stopped at
  // the NUL would take this value for "a".
  EXPECT_FALSE(ConstantTimeEquals(std::string("a\0b", 3), "a"));
}

TEST(AuthTest, OnlyTheExactTokenPasses) {
  struct Case {
    std::string token;
    std::vector<std::pair<std::string, std::string>> headers;
    bool pass;
  } cases[] = {
      {"tok-1", {{"Authorization", "tok-1"}}, true},
      {"tok-1", {{"authorization", "tok-1"}}, true},  // header names have no case
      {"tok-1", {{"Authorization", "Bearer tok-1"}}, false},
      {"tok-1", {{"Authorization", "tok-1 "}}, false},
      {"tok-1", {{"Authorization", "TOK-1"}}, false},
      {"tok-1", {{"Authorization", ""}}, false},
      {"tok-1", {}, false},
      // The first value counts.
      {"tok-1", {{"Authorization", "x"}, {"Authorization", "tok-1"}}, false},
      // No token configured: the door is shut, not open.
      {"", {}, false},
      {"", {{"Authorization", ""}}, false},
      {"", {{"Authorization", "anything"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("token=" + c.token + " headers=" + std::to_string(c.headers.size()));
    // A fresh Auth for each case, whose source returns a copy of that case's token.
    Auth auth([t = c.token] { return t; }, logkit::Logger());
    auto o = Call(auth.Middleware(), Http(c.headers));
    if (c.pass) {
      EXPECT_TRUE(o.reached);
      EXPECT_FALSE(o.err);
    } else {
      ExpectNotFound(o);
    }
  }
}

TEST(AuthTest, OtherTransportsAndCallsWithoutTransportPass) {
  Auth auth([] { return std::string("tok-1"); }, logkit::Logger());
  auto tr = Http({});
  // The headers are empty and a token is configured, so only the changed transport kind can let
  // this call through.
  tr->kind = "grpc";
  EXPECT_TRUE(Call(auth.Middleware(), tr).reached);
  EXPECT_TRUE(Call(auth.Middleware(), nullptr).reached);
}

TEST(AuthTest, ARotatedTokenTakesEffectAtOnce) {
  std::mutex mu;
  std::string token = "old-token";
  Auth auth(
      [&] {
        std::lock_guard l(mu);
        return token;
      },
      logkit::Logger());
  // Built once, before the rotation: the later results show that the token is fetched during the
  // call and not when the middleware is made.
  auto m = auth.Middleware();
  EXPECT_TRUE(Call(m, Http({{"Authorization", "old-token"}})).reached);
  {
    std::lock_guard l(mu);
    token = "new-token";
  }
  ExpectNotFound(Call(m, Http({{"Authorization", "old-token"}})));
  EXPECT_TRUE(Call(m, Http({{"Authorization", "new-token"}})).reached);
}

TEST(AuthTest, ARefusalIsLoggedWithoutEitherValue) {
  auto obs = logkit::NewObserver(logkit::Level::kDebug);
  Auth auth([] { return std::string("the-real-token"); }, obs.logger);
  ExpectNotFound(Call(auth.Middleware(), Http({{"Authorization", "a-guessed-token"}})));
  auto all = obs.logs->All();
  // Exactly one entry, so neither value can hide in a second message.
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].entry.message, "错误的token");
  EXPECT_EQ(all[0].entry.level, logkit::Level::kInfo);
  EXPECT_EQ(all[0].json.find("the-real-token"), std::string::npos) << all[0].json;
  EXPECT_EQ(all[0].json.find("a-guessed-token"), std::string::npos) << all[0].json;
}

// NewAuth follows the wrapper: a token applied with Set replaces the old one
// for the very next call.
TEST(AuthTest, NewAuthReadsTheLiveConfiguration) {
  std::string tmpl = (fs::temp_directory_path() / "auth_test.XXXXXX").string();
  // mkdtemp replaces the X characters in place and therefore needs the writable buffer of `tmpl`.
  fs::path dir = ::mkdtemp(tmpl.data());
  fs::path file = dir / "config.toml";
  {
    std::ofstream out(file);
    out << "[http]\nlistenAddr = \"127.0.0.1:1\"\naccessToken = \"first-token\"\n";
  }
  auto wrapper = conf::New(file.string());
  ASSERT_TRUE(wrapper.ok()) << wrapper.error().ToString();
  auto obs = logkit::NewObserver(logkit::Level::kDebug);
  auto auth = NewAuth(*wrapper, obs.logger);
  auto m = auth->Middleware();
  EXPECT_TRUE(Call(m, Http({{"Authorization", "first-token"}})).reached);

  conf::Conf next = (*wrapper)->Load();
  next.http.accessToken = "second-token";
  // Set returns an error value that is true on failure, so ASSERT_FALSE means that the change was
  // accepted.
  ASSERT_FALSE((*wrapper)->Set(next));
  ExpectNotFound(Call(m, Http({{"Authorization", "first-token"}})));
  EXPECT_TRUE(Call(m, Http({{"Authorization", "second-token"}})).reached);

  auto warnings = [&] {
    std::vector<std::string> out;
    for (const auto& e : obs.logs->All()) {
      if (e.entry.level == logkit::Level::kWarn) out.push_back(e.entry.message);
    }
    return out;
  };
  // Both tokens so far were non-empty, and the refusal above was logged at info level, so nothing
  // may have been logged as a warning yet.
  EXPECT_TRUE(warnings().empty());

  // A change that leaves no token says so at once.
  next.http.accessToken = "";
  ASSERT_FALSE((*wrapper)->Set(next));
  ExpectNotFound(Call(m, Http({})));
  // One change to an empty token gives one warning; the refused call just before adds none.
  EXPECT_EQ(warnings(), (std::vector<std::string>{kEmptyTokenWarning}));
  fs::remove_all(dir);
}

TEST(RejectCallTest, TheSwitchIsReadAtEveryCall) {
  // The middleware is made before the variable is touched, and the same object then serves each
  // setting below.
  auto m = NewRejectCall();
  ::unsetenv(kAllowCallRejectMethod);
  ExpectNotFound(Call(m, Http({})));
  for (const char* yes : {"true", "TRUE", "True", "t", "T", "1"}) {
    ::setenv(kAllowCallRejectMethod, yes, 1);
    EXPECT_TRUE(Call(m, Http({})).reached) << yes;
  }
  // "yes" and "on" do not count as true, and neither does a variable that is set but empty.
  for (const char* no : {"yes", "0", "false", "on", ""}) {
    ::setenv(kAllowCallRejectMethod, no, 1);
    ExpectNotFound(Call(m, Http({})));
  }
  ::unsetenv(kAllowCallRejectMethod);
}

TEST(ChainTest, TheFirstMiddlewareIsOutermost) {
  std::string trace;
  auto mark = [&trace](char c) -> middleware::Middleware {
    return [&trace, c](Handler next) -> Handler {
      return [&trace, c, next](const xsync::Context& ctx, const google::protobuf::Message& m) {
        trace.push_back(c);
        return next(ctx, m);
      };
    };
  };
  Handler op = [&trace](const xsync::Context&, const google::protobuf::Message&) -> xerrors::Result<Reply> {
    trace.push_back('!');
    // A null reply is enough here because nothing in this chain looks into it.
    return Reply();
  };
  (void)middleware::Chain({mark('a'), mark('b'), mark('c')}, op)(xsync::Context::Background(),
                                                                   corvane::v1::StartReq());
  // Each mark writes its letter before calling the next handler, so the trace lists the layers
  // from the outside in and ends with the operation.
  EXPECT_EQ(trace, "abc!");
}

}  // namespace
}  // namespace middlewares
