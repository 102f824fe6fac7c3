// The HTTP server over a loopback socket: the binding's routes and JSON
// conventions, the error encoder, the token and refusal middlewares as New()
// installs them, the upload mount and the graceful stop.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "api/corvane/v1/node.pb.h"
#include "internal/global/errors.h"
#include "internal/httpsrv/httpsrv.h"
#include "internal/httpsrv/protojson.h"
#include "tests/support/loopback_port.h"

namespace httpsrv {
namespace {

namespace v1 = corvane::v1;
using nlohmann::json;

// Records every call; answers with a reply that shows which method ran.
class FakeNode final : public NodeHTTPServer {
 public:
  struct Call {
    std::string method;
    std::string request;  // debug form of the request
    // Name taken from the transport in the context, empty when there is none.
    std::string operation;
  };

  // Returns a copy made under the lock, so a test can look through it while request threads go on
  // recording.
  std::vector<Call> calls() {
    std::lock_guard l(mu_);
    return calls_;
  }
  // The error stays in force for each later call until it is replaced.
  void FailWith(xerrors::Error err) {
    std::lock_guard l(mu_);
    fail_ = std::move(err);
  }
  // Makes Update wait until Release().
  void BlockUpdate() { block_ = true; }
  void AwaitUpdateEntered() {
    std::unique_lock l(mu_);
    // The predicate covers the case where Update entered before this wait began.
    cv_.wait(l, [&] { return entered_; });
  }
  void Release() {
    std::lock_guard l(mu_);
    // Stays true, so an Update that comes later does not wait.
    released_ = true;
    cv_.notify_all();
  }

// The stringized name is what ends up in Call::method, so a route bound to the wrong method shows
// up as a different string.
#define FAKE(Name, Req, Rep)                                                            \
  xerrors::Result<v1::Rep> Name(const xsync::Context& ctx, const v1::Req& req) override { \
    if (auto err = Record(#Name, ctx, req); err) return err;                            \
    return v1::Rep();                                                                   \
  }
  FAKE(Start, StartReq, StartReply)
  FAKE(Stop, StopReq, StopReply)
  FAKE(SetConfig, SetConfigReq, SetConfigReply)
  FAKE(BatchReplaceSite, BatchReplaceSiteReq, BatchReplaceSiteReply)
  FAKE(AddSite, AddSiteReq, AddSiteReply)
  FAKE(UpdateSite, UpdateSiteReq, UpdateSiteReply)
  FAKE(RemoveSite, RemoveSiteReq, RemoveSiteReply)
  FAKE(CleanCacheForSite, CleanCacheForSiteReq, CleanCacheForSiteReply)
  FAKE(SendTls, SendTlsReq, SendTlsReply)
  FAKE(CleanCacheForNode, CleanCacheForNodeReq, CleanCacheForNodeReply)
  FAKE(Suspend, SuspendReq, SuspendResp)
  FAKE(Recover, RecoverReq, RecoverResp)
  FAKE(SetConnectionConfig, SetConnectionConfigReq, SetConnectionConfigReply)
  FAKE(DumpSite, DumpSiteReq, DumpSiteResp)
#undef FAKE

  xerrors::Result<v1::PatchSiteReply> PatchSite(const xsync::Context& ctx, const v1::PatchSiteReq& req) override {
    // Written out by hand, like Update, because its reply carries a value taken from the request.
    if (auto err = Record("PatchSite", ctx, req); err) return err;
    v1::PatchSiteReply r;
    r.set_current_version(req.version());
    return r;
  }
  xerrors::Result<v1::UpdateReply> Update(const xsync::Context& ctx, const v1::UpdateReq& req) override {
    if (auto err = Record("Update", ctx, req); err) return err;
    // Record has released the mutex by now, and the wait below releases it again, so calls() and
    // Release() can take it while this call is held.
    if (block_) {
      std::unique_lock l(mu_);
      entered_ = true;
      cv_.notify_all();
      cv_.wait(l, [&] { return released_; });
    }
    v1::UpdateReply r;
    // Shows that the decoded field arrived: "p1" comes back as "ran p1", an empty id as an empty
    // output.
    r.set_output(req.upload_id().empty() ? "" : "ran " + req.upload_id());
    return r;
  }

 private:
  xerrors::Error Record(const char* method, const xsync::Context& ctx, const google::protobuf::Message& req) {
    std::lock_guard l(mu_);
    auto tr = middleware::FromServerContext(ctx);
    // Recorded before the failure is returned, so a call that is made to fail counts too. A
    // request without set fields has the empty string as its debug form.
    calls_.push_back({method, req.ShortDebugString(), tr ? tr->operation : ""});
    // An empty error tells the caller to go on with its normal reply.
    return fail_;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Call> calls_;
  xerrors::Error fail_;
  bool block_ = false;
  bool entered_ = false;
  bool released_ = false;
};

// What a client saw. Status -1 means that no response arrived; `body` then holds the client's
// error text.
struct Reply {
  int status = 0;
  std::string body;
  std::string content_type;
  json Json() const { return json::parse(body); }
};

// A server built by New() on a loopback socket.
class ServerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("corvane_qx_allow_call_reject_method");
    // The socket already listens before Start() runs, and the port for the clients is stored in
    // `port_`.
    fd_ = testsupport::ListenLoopback(&port_);
    // A fatal failure in SetUp makes the test framework skip the test body.
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override {
    // The serving thread has to be joined before the fixture is destroyed, because destroying a
    // joinable std::thread ends the process.
    Stop();
    ::unsetenv("corvane_qx_allow_call_reject_method");
  }

  void Start(std::string token = "tok-1", std::shared_ptr<dl::FileServer> upload = nullptr) {
    {
      std::lock_guard l(token_mu_);
      token_ = std::move(token);
    }
    // The source reads `token_` under the lock at each check, so a test can rotate the token while
    // the server runs.
    auto auth = std::make_shared<middlewares::Auth>(
        [this] {
          std::lock_guard l(token_mu_);
          return token_;
        },
        obs_.logger);
    entity::HttpConfiguration http;
    // The configuration gets only the token valid at the start; a later rotation reaches the
    // server through `auth` alone.
    http.accessToken = token_;
    if (!upload) upload = dl::New(obs_.logger, "file", "", "/tmp", "", "");
    wrapper_ = New(http, obs_.logger, fd_, std::move(upload), fake_, auth);
    auto [ctx, cancel] = xsync::WithCancel(xsync::Context::Background());
    cancel_ = cancel;
    // The init capture `ctx = ctx` is needed because C++17 lambdas cannot capture a structured
    // binding directly. `serve_err_` is written by this thread, so it may be read only after
    // Stop() has joined it.
    serving_ = std::thread([this, ctx = ctx] { serve_err_ = wrapper_->Serve(ctx); });
  }
  // May run twice, once from a test and once from TearDown: the cleared `cancel_` and the joinable
  // test turn the second run into nothing.
  void Stop() {
    if (cancel_) cancel_();
    if (serving_.joinable()) serving_.join();
    cancel_ = nullptr;
  }

  // Uses a new client for each request. An empty `content_type` sends no Content-Type header from
  // here.
  Reply Send(const std::string& method, const std::string& path, const std::string& body,
             const std::string& content_type = "application/json", httplib::Headers headers = {}) {
    httplib::Client cli("127.0.0.1", port_);
    httplib::Request req;
    req.method = method;
    req.path = path;
    req.headers = std::move(headers);
    if (!content_type.empty()) req.headers.emplace("Content-Type", content_type);
    req.body = body;
    httplib::Response res;
    httplib::Error error = httplib::Error::Success;
    if (!cli.send(req, res, error)) return Reply{-1, httplib::to_string(error), ""};
    return Reply{res.status, res.body, res.get_header_value("Content-Type")};
  }
  Reply WithToken(const std::string& method, const std::string& path, const std::string& body,
                  const std::string& token = "tok-1") {
    // The token is the whole header value, without a scheme word in front.
    return Send(method, path, body, "application/json", {{"Authorization", token}});
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  logkit::Observer obs_ = logkit::NewObserver(logkit::Level::kDebug);
  std::shared_ptr<FakeNode> fake_ = std::make_shared<FakeNode>();
  std::mutex token_mu_;
  std::string token_;
  std::shared_ptr<HTTPWrapper> wrapper_;
  xsync::CancelFunc cancel_;
  std::thread serving_;
  xerrors::Error serve_err_;
};

TEST_F(ServerFixture, EveryRouteReachesItsOperationUnderItsName) {
  ::setenv("corvane_qx_allow_call_reject_method", "true", 1);
  Start();
  // These replies have fields, which are written even at their default values; the remaining
  // replies are expected as "{}".
  const std::map<std::string, std::string> replies = {
      {"/corvane.v1.Node/UpdateSite", R"({"currentVersion":0})"},
      {"/corvane.v1.Node/PatchSite", R"({"currentVersion":0})"},
      {"/corvane.v1.Node/Update", R"({"output":""})"},
  };
  ASSERT_EQ(NodeRoutes().size(), 16u);
  for (const auto& route : NodeRoutes()) {
    SCOPED_TRACE(route.verb + " " + route.path);
    // The query routes get a body as well.
    Reply r = WithToken(route.verb, route.path, "{}");
    EXPECT_EQ(r.status, 200) << r.body;
    auto it = replies.find(route.operation);
    EXPECT_EQ(r.body, it == replies.end() ? "{}" : it->second);
    EXPECT_EQ(r.content_type, "application/json");
    auto calls = fake_->calls();
    ASSERT_FALSE(calls.empty());
    // Two separate checks: this one catches a route bound to the wrong method, the next one a
    // wrong operation name in the call's transport.
    EXPECT_EQ("/corvane.v1.Node/" + calls.back().method, route.operation);
    EXPECT_EQ(calls.back().operation, route.operation);
  }
  // One call for each route, so none ran its operation twice.
  EXPECT_EQ(fake_->calls().size(), 16u);
}

TEST_F(ServerFixture, QueryRoutesIgnoreBodyAndQuery) {
  ::setenv("corvane_qx_allow_call_reject_method", "1", 1);
  Start();
  // Neither this body nor the missing Content-Type would get through decoding, so status 200 shows
  // that the route leaves the body alone.
  Reply r = Send("POST", "/start?force=1&x=y", "not json at all", "", {{"Authorization", "tok-1"}});
  EXPECT_EQ(r.status, 200) << r.body;
  r = Send("DELETE", "/sites?all=true", "{\"x\":1}", "text/plain", {{"Authorization", "tok-1"}});
  EXPECT_EQ(r.status, 200) << r.body;
  auto calls = fake_->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].method, "Start");
  // The query parameters `force` and `x` left no trace in the message.
  EXPECT_EQ(calls[0].request, "");
  EXPECT_EQ(calls[1].method, "DumpSite");
}

TEST_F(ServerFixture, UnknownRoutesAnswerNotFound) {
  Start();
  // Wrong verbs on known paths are in the list too: they answer 404 like an unknown path, and
  // "/update/" with its trailing slash is not "/update".
  for (auto [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/site"}, {"GET", "/"}, {"POST", "/nothing"}, {"PUT", "/start"}, {"DELETE", "/update"},
           {"POST", "/update/"}}) {
    Reply r = WithToken(method, path, "{}");
    EXPECT_EQ(r.status, 404) << method << " " << path;
    EXPECT_EQ(r.Json(), json::parse(R"({"code":404,"reason":"NOT_FOUND","message":"not found","metadata":{}})"))
        << r.body;
  }
  EXPECT_TRUE(fake_->calls().empty());
}

TEST_F(ServerFixture, BodiesThatCannotBeReadAreRefusedBeforeAnyMiddleware) {
  Start();  // the refusal is on: a decoding failure must still win
  // `logged` is the text expected in the log entry; the client does not get to see it.
  struct Case {
    std::string path, body, content_type, logged;
  } cases[] = {
      {"/site", "{}", "", "unregister Content-Type: "},
      {"/site", "{}", "text/plain", "unregister Content-Type: text/plain"},
      {"/update", "{", "application/json", "body unmarshal "},
      {"/update", R"({"uploadId":"a","upload_id":"b"})", "application/json", "duplicate field"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body + " / " + c.content_type);
    // Drops the entries of the start-up and of earlier cases, so the counts below concern this
    // request alone.
    obs_.logs->TakeAll();
    Reply r = Send("POST", c.path, c.body, c.content_type, {{"Authorization", "tok-1"}});
    EXPECT_EQ(r.status, 400);
    // Each failure gets the same answer, whatever went wrong; the cause appears only in the
    // warning checked next.
    EXPECT_EQ(r.Json(), json::parse(R"({"code":400,"reason":"CODEC","message":"Bad Request Data",
                                        "metadata":{"reason_code":"400"}})"))
        << r.body;
    auto warned = obs_.logs->FilterMessage("参数序列化错误");
    ASSERT_EQ(warned.size(), 1u);
    const auto* msg = warned[0].entry.Find("msg");
    ASSERT_NE(msg, nullptr);
    EXPECT_NE(msg->Text().find(c.logged), std::string::npos) << msg->Text();
    // No call was logged: the request never reached the middlewares.
    EXPECT_TRUE(obs_.logs->FilterMessage("").empty());
  }
  EXPECT_TRUE(fake_->calls().empty());
}

TEST_F(ServerFixture, JsonVariantsAndTheProtoEncoding) {
  Start();
  // An empty JSON body is accepted and decodes to a message without set fields, hence the empty
  // output.
  Reply r = Send("POST", "/update", "", "application/json", {{"Authorization", "tok-1"}});
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"output":""})");
  // Three tolerances in one request: the field name in snake_case, an unknown field that is
  // skipped, and a charset parameter after the media type.
  r = Send("POST", "/update", R"({"upload_id":"p1","unknown":{"a":1}})", "application/json; charset=utf-8",
           {{"Authorization", "tok-1"}});
  EXPECT_EQ(r.body, R"({"output":"ran p1"})");

  v1::UpdateReq req;
  req.set_upload_id("p2");
  // Both headers name the binary encoding, and the reply has to come back in it too.
  r = Send("POST", "/update", req.SerializeAsString(), "application/proto",
           {{"Authorization", "tok-1"}, {"Accept", "application/proto"}});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.content_type, "application/proto");
  v1::UpdateReply reply;
  ASSERT_TRUE(reply.ParseFromString(r.body));
  EXPECT_EQ(reply.output(), "ran p2");
}

TEST_F(ServerFixture, OperationErrorsCarryTheirCodeAndReasonNumber) {
  Start();
  // The first two reasons are known ones and gain a "reason_code" next to their own metadata. The
  // third is unknown and gets none, and the plain error becomes a 500 with an empty reason.
  struct Case {
    xerrors::Error err;
    int status;
    json body;
  } cases[] = {
      {global::AppendMetadata(global::OperationFailed(), "msg", "正在更新，不允许操作"), 500,
       json::parse(R"({"code":500,"reason":"OperationFailed","message":"操作失败",
                       "metadata":{"msg":"正在更新，不允许操作","reason_code":"92"}})")},
      {global::ErrorWithDescribe(global::ResourceNotFound(), "gone"), 404,
       json::parse(R"({"code":404,"reason":"ResourceNotFound","message":"资源不存在",
                       "metadata":{"describe":"gone","reason_code":"90"}})")},
      {xerrors::Error::New(409, "SOMETHING_ELSE", "x"), 409,
       json::parse(R"({"code":409,"reason":"SOMETHING_ELSE","message":"x","metadata":{}})")},
      {xerrors::Error::Plain("disk on fire"), 500,
       json::parse(R"({"code":500,"reason":"","message":"disk on fire","metadata":{}})")},
  };
  for (const auto& c : cases) {
    // Replaces the error of the previous case; the server keeps running between them.
    fake_->FailWith(c.err);
    Reply r = WithToken("POST", "/update", "{}");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.Json(), c.body) << r.body;
  }
}

TEST_F(ServerFixture, TheTokenGuardsUpdateAndConnectionSettings) {
  Start("tok-1");
  for (const std::string path : {"/update", "/connection/config"}) {
    SCOPED_TRACE(path);
    // The four requests send the right token, a wrong one, the right one behind a scheme word, and
    // no header at all.
    EXPECT_EQ(WithToken("POST", path, "{}").status, 200);
    EXPECT_EQ(WithToken("POST", path, "{}", "tok-2").status, 404);
    EXPECT_EQ(WithToken("POST", path, "{}", "Bearer tok-1").status, 404);
    EXPECT_EQ(Send("POST", path, "{}").status, 404);
  }
  // The rotated token replaces the old one for the next call.
  {
    std::lock_guard l(token_mu_);
    token_ = "tok-2";
  }
  EXPECT_EQ(WithToken("POST", "/update", "{}", "tok-1").status, 404);
  EXPECT_EQ(WithToken("POST", "/update", "{}", "tok-2").status, 200);
  // Two accepted calls from the loop and one after the rotation; no refused call reached the
  // operation.
  EXPECT_EQ(fake_->calls().size(), 3u);
  // Refusals were logged without the values.
  for (const auto& o : obs_.logs->All()) {
    EXPECT_EQ(o.json.find("tok-1"), std::string::npos) << o.json;
    EXPECT_EQ(o.json.find("tok-2"), std::string::npos) << o.json;
  }
}

TEST_F(ServerFixture, AnEmptyTokenShutsTheAuthenticatedOperations) {
  Start("");
  EXPECT_EQ(Send("POST", "/update", "{}").status, 404);
  // The header is present and empty, so it equals the configured token, and the call must still be
  // refused.
  EXPECT_EQ(WithToken("POST", "/connection/config", "{}", "").status, 404);
  EXPECT_TRUE(fake_->calls().empty());
  auto warned = obs_.logs->FilterLevel(logkit::Level::kWarn);
  ASSERT_FALSE(warned.empty());
  // The fixture builds Auth directly, without the watcher of NewAuth, so this warning comes from
  // the server that New() built with the empty token.
  EXPECT_NE(warned[0].entry.message.find("HTTP orders are disabled"), std::string::npos);
}

TEST_F(ServerFixture, TheOtherOperationsAreRefusedUnlessSwitchedOnAndThenNeedTheToken) {
  Start("tok-1");
  // The token is right, so this 404 comes from the switch being off and not from the token check.
  Reply r = WithToken("POST", "/start", "");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.Json(), json::parse(R"({"code":404,"reason":"NOT_FOUND","message":"not found","metadata":{}})"));
  EXPECT_EQ(WithToken("PUT", "/site", "{}").status, 404);
  EXPECT_TRUE(fake_->calls().empty());

  ::setenv("corvane_qx_allow_call_reject_method", "TRUE", 1);
  // The running server picks up the switch without a restart.
  EXPECT_EQ(WithToken("POST", "/start", "").status, 200);
  EXPECT_EQ(WithToken("PUT", "/site", "{}").status, 200);
  // With the switch on, a missing token and a wrong one are still refused; the count at the end
  // stays at the two calls accepted above.
  EXPECT_EQ(Send("POST", "/start", "").status, 404);
  EXPECT_EQ(WithToken("PUT", "/site", "{}", "tok-9").status, 404);
  EXPECT_EQ(fake_->calls().size(), 2u);
}

TEST_F(ServerFixture, EachCallIsLoggedWithoutSecrets) {
  Start();
  // Three values here are secret: the access token, the password inside the broker URL and the BBR
  // token. The remaining fields may appear in the log.
  json req = {{"mgrIp", "10.0.0.1"}, {"accessToken", "new-secret-token"}, {"rabbitUrl", "amqp://u:pw-secret@h/"},
              {"bbrKoToken", "bbr-secret"}, {"heartAddr", "http://h/beat"}};
  ASSERT_EQ(WithToken("POST", "/connection/config", req.dump()).status, 200);
  // Call entries have an empty message, so this filter selects them.
  auto entries = obs_.logs->FilterMessage("");
  ASSERT_EQ(entries.size(), 1u);
  const auto& e = entries[0];
  EXPECT_EQ(e.entry.level, logkit::Level::kInfo);
  EXPECT_EQ(e.entry.Find("operation")->Text(), "/corvane.v1.Node/SetConnectionConfig");
  EXPECT_EQ(e.entry.Find("kind")->Text(), "server");
  EXPECT_EQ(e.entry.Find("component")->Text(), "http");
  EXPECT_EQ(e.entry.Find("SERVE")->Text(), "http-srv");
  EXPECT_EQ(e.entry.Find("code")->Text(), "0");
  // Leaving out the secrets must not empty the arguments: a harmless field is still there.
  EXPECT_NE(e.entry.Find("args")->Text().find("10.0.0.1"), std::string::npos);
  for (const char* secret : {"new-secret-token", "pw-secret", "bbr-secret"}) {
    EXPECT_EQ(e.json.find(secret), std::string::npos) << e.json;
  }

  // The 404 below therefore comes from the operation itself; the logged reason "ResourceNotFound"
  // tells it apart from the "NOT_FOUND" of a refusal.
  fake_->FailWith(global::ResourceNotFound());
  json tls = {{"domain", "a.com"}, {"cert", "CERT"}, {"key", "PRIVATE-KEY-TEXT"}};
  ::setenv("corvane_qx_allow_call_reject_method", "true", 1);
  // Removes the entry of the first call, so exactly one is left to look at afterwards.
  obs_.logs->TakeAll();
  ASSERT_EQ(WithToken("POST", "/conf/tls", tls.dump()).status, 404);
  entries = obs_.logs->FilterMessage("");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].entry.level, logkit::Level::kError);
  EXPECT_EQ(entries[0].entry.Find("reason")->Text(), "ResourceNotFound");
  EXPECT_EQ(entries[0].json.find("PRIVATE-KEY-TEXT"), std::string::npos) << entries[0].json;
}

TEST_F(ServerFixture, TheUploadRouteNeedsNoTokenAndWantsAMultipartForm) {
  Start();
  // No Authorization header is sent. Status 400 means that the upload handler ran and objected to
  // the form, whereas a token refusal would be a 404.
  Reply r = Send("POST", "/dl/tmp/upload", "", "");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "request Content-Type isn't multipart/form-data");
  r = Send("GET", "/dl/file/x", "", "");
  EXPECT_EQ(r.status, 404);
  // The upload mount answers an unknown path in plain text, not with the JSON error body of the
  // control API.
  EXPECT_EQ(r.body, "404 page not found");
}

// The upload router also takes pattern routes (the store's view routes).
TEST_F(ServerFixture, TheUploadRouterMatchesPatternRoutes) {
  // A store that registers only pattern routes. Their paths leave out the "/dl" prefix that the
  // requests below carry.
  class Viewing final : public dl::FileServer {
   public:
    std::optional<dl::File> TakeFile(const std::string&) override { return std::nullopt; }
    void RegUploadTmpFileForRouter(dl::Router& router) override {
      // Each ":name" part takes one path segment: for "/file/abc/pkg.tar.gz" `id` is "abc" and
      // `name` is "pkg.tar.gz".
      router.HandleParams("GET", "/file/:id/:name",
                          [](const httplib::Request&, httplib::Response& res, const dl::Params& p) {
                            res.set_content(p.at("id") + "|" + p.at("name"), "text/plain");
                          });
      // The "*rest" part takes the remainder including its leading slash, so "/view/a/b" gives
      // "/a/b".
      router.HandleParams("GET", "/view/*rest", [](const httplib::Request&, httplib::Response& res,
                                                   const dl::Params& p) { res.set_content(p.at("rest"), "text/plain"); });
    }
  };
  Start("tok-1", std::make_shared<Viewing>());
  struct Case {
    const char* path;
    int status;
    const char* body;
  } cases[] = {
      {"/dl/file/abc/pkg.tar.gz", 200, "abc|pkg.tar.gz"},
      {"/dl/view/a/b", 200, "/a/b"},
      {"/dl/file/abc", 404, "404 page not found"},
      {"/file/abc/pkg.tar.gz", 404, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Reply r = Send("GET", c.path, "", "");
    EXPECT_EQ(r.status, c.status);
    // An empty expected body on a 404 means that only the status is checked, as for the path
    // outside the mount.
    if (c.status == 200 || std::string(c.body).size()) {
      EXPECT_EQ(r.body, c.body);
    }
  }
}

// What a bare client sends: no Content-Length, no body.
TEST_F(ServerFixture, ARequestWithoutContentLengthHasAnEmptyBody) {
  Start();
  // A raw socket gives full control over the request head; a client library may add a
  // Content-Length of its own.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port_);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // "Connection: close" makes the server end the connection after its answer, which is what ends
  // the read loop below.
  const std::string req =
      "POST /update HTTP/1.1\r\nHost: x\r\nAuthorization: tok-1\r\nContent-Type: application/json\r\n"
      "Connection: close\r\n\r\n";
  ASSERT_EQ(::write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) got.append(buf, n);
  ::close(fd);
  // Searching backwards from position 0 can match only there, so this tests how the response
  // starts.
  EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got;
  // The expected body is 13 characters long, so the comparison covers exactly the end of the
  // response.
  EXPECT_EQ(got.substr(got.size() - 13), R"({"output":""})") << got;
}

TEST_F(ServerFixture, StoppingWaitsForTheRequestInProgress) {
  // Has to come before the request is sent, so that Update finds the flag set.
  fake_->BlockUpdate();
  Start();
  Reply in_flight;
  std::thread client([&] { in_flight = WithToken("POST", "/update", R"({"uploadId":"slow"})"); });
  // Makes sure that the request is inside the operation before the stop begins.
  fake_->AwaitUpdateEntered();
  // Stop() joins the serving thread, which waits for the held request. Called on this thread it
  // would never get to Release().
  std::thread stopper([&] { Stop(); });
  fake_->Release();
  stopper.join();
  client.join();
  // `in_flight` is written by the client thread and may be read only now that it has been joined.
  EXPECT_EQ(in_flight.status, 200);
  EXPECT_EQ(in_flight.body, R"({"output":"ran slow"})");
  // Ending through the cancelled context is a normal end, so Serve reports no error.
  EXPECT_FALSE(serve_err_);
  // The socket is closed: nobody is served any more.
  EXPECT_EQ(Send("POST", "/update", "{}").status, -1);
}

}  // namespace
}  // namespace httpsrv
