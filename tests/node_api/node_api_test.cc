// Process tests of the control API: each test starts the built node program
// with a configuration of its own (every path in a temporary folder, the API
// on a free loopback port) and talks to it over HTTP as the control centre
// would.

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/node_run.h"

#ifndef EXAMPLE_CONFIG
#error EXAMPLE_CONFIG must name examples/config.toml
#endif

namespace {

using namespace nodeapi;

// The sixteen routes with a body each accepts.
struct Route {
  std::string verb, path, operation;
};
const std::vector<Route> kRoutes = {
    {"POST", "/start", "Start"},
    {"POST", "/stop", "Stop"},
    {"PUT", "/config", "SetConfig"},
    {"PUT", "/sites", "BatchReplaceSite"},
    {"POST", "/site", "AddSite"},
    {"PUT", "/site", "UpdateSite"},
    {"PATCH", "/site", "PatchSite"},
    {"DELETE", "/site", "RemoveSite"},
    {"DELETE", "/cache/site", "CleanCacheForSite"},
    {"POST", "/conf/tls", "SendTls"},
    {"DELETE", "/cache/node", "CleanCacheForNode"},
    {"POST", "/update", "Update"},
    {"POST", "/suspend", "Suspend"},
    {"POST", "/recover", "Recover"},
    {"POST", "/connection/config", "SetConnectionConfig"},
    {"DELETE", "/sites", "DumpSite"},
};

// The proxy operator's answer to an order it carries out: with no launch
// script and no proxy the start and the stop fail, the node purge cannot
// reach the plug-in, and the site purge finds no such site.
void ExpectOperatorAnswer(const Reply& r, const std::string& operation) {
  json j = r.Json();
  if (operation == "CleanCacheForSite") {
    // The generator has no such site.
    EXPECT_NE(r.status, 200) << r.body;
    EXPECT_EQ(j["metadata"]["describe"], "获取remap失败") << r.body;
    return;
  }
  EXPECT_EQ(r.status, 500) << r.body;
  if (operation == "CleanCacheForNode") return;  // the transport failure itself
  EXPECT_EQ(j["reason"], "OperationFailed") << r.body;
  EXPECT_EQ(j["metadata"]["describe"], operation == "Start" ? "启动ats失败" : "停止ats失败") << r.body;
}

bool OperatorOperation(const std::string& operation) {
  return operation == "Start" || operation == "Stop" || operation == "CleanCacheForSite" ||
         operation == "CleanCacheForNode";
}

TEST(NodeApiTest, ByDefaultOnlyUpdateAndConnectionSettingsAreServedAndOnlyWithTheToken) {
  Node node;
  node.WriteConfig("tok-right");
  node.Start();
  ASSERT_TRUE(node.AwaitServing()) << node.Err();

  for (const auto& r : kRoutes) {
    SCOPED_TRACE(r.verb + " " + r.path);
    const bool served = r.operation == "Update" || r.operation == "SetConnectionConfig";
    EXPECT_EQ(node.Send(r.verb, r.path, "{}").Json(), kNotFound);
    EXPECT_EQ(node.WithToken(r.verb, r.path, "{}", "tok-wrong").Json(), kNotFound);
    EXPECT_EQ(node.WithToken(r.verb, r.path, "{}", "Bearer tok-right").Json(), kNotFound);
    if (!served) {
      Reply refused = node.WithToken(r.verb, r.path, "{}", "tok-right");
      EXPECT_EQ(refused.status, 404);
      EXPECT_EQ(refused.Json(), kNotFound);
    }
  }
  // With the right token Update reaches the service layer, which finds no
  // upload of that id.
  Reply update = node.WithToken("POST", "/update", R"({"upload_id":"nope","env":["A=1"]})", "tok-right");
  EXPECT_EQ(update.status, 404) << update.body;
  EXPECT_EQ(update.Json()["metadata"]["describe"], "上传资源id失效或者错误");
  EXPECT_EQ(update.Json()["metadata"]["reason_code"], "90");

  // Refusals are logged without the values presented or configured.
  std::string log = node.Log();
  EXPECT_NE(log.find("错误的token"), std::string::npos);
  EXPECT_EQ(log.find("tok-right"), std::string::npos);
  EXPECT_EQ(log.find("tok-wrong"), std::string::npos);

  ASSERT_EQ(::kill(node.pid(), SIGTERM), 0);
  EXPECT_EQ(node.Wait(), 0) << node.Err();
}

TEST(NodeApiTest, TheSwitchOpensTheOtherOperationsToTokenHoldersOnly) {
  Node node;
  node.WriteConfig("tok-right");
  node.Start({{kAllowSwitch, "true"}});
  ASSERT_TRUE(node.AwaitServing()) << node.Err();
  // The agent's own first reload tries a restart of the proxy, which fails
  // here; while it runs a start or stop order would be refused as a conflict.
  ASSERT_TRUE(WaitFor([&] { return node.Log().find("重载ats失败") != std::string::npos; })) << node.Log();

  for (const auto& r : kRoutes) {
    if (r.operation == "Update" || r.operation == "SetConnectionConfig") continue;
    SCOPED_TRACE(r.verb + " " + r.path);
    EXPECT_EQ(node.Send(r.verb, r.path, "{}").Json(), kNotFound);
    EXPECT_EQ(node.WithToken(r.verb, r.path, "{}", "tok-wrong").Json(), kNotFound);
    std::string body = r.operation == "CleanCacheForSite" ? R"({"id":"s1","method":"MethodALL"})" : "{}";
    Reply reply = node.WithToken(r.verb, r.path, body, "tok-right");
    if (OperatorOperation(r.operation)) {
      ExpectOperatorAnswer(reply, r.operation);
    } else {
      // The generator answers for itself: an empty store has no site to
      // remove, suspend or recover, and clearing it succeeds.
      EXPECT_EQ(reply.body.find("is not built yet"), std::string::npos) << reply.body;
      if (r.operation == "RemoveSite" || r.operation == "Suspend" || r.operation == "Recover" ||
          r.operation == "DumpSite" || r.operation == "BatchReplaceSite") {
        EXPECT_EQ(reply.status, 200) << reply.body;
      }
    }
  }
  // The service layer's own checks come before the operator's and the generator's.
  Reply bad_method = node.WithToken("DELETE", "/cache/site", R"({"id":"s1","method":3})", "tok-right");
  EXPECT_EQ(bad_method.status, 400);
  EXPECT_EQ(bad_method.Json()["reason"], "RequestBodyInvalid");
  EXPECT_EQ(bad_method.Json()["metadata"]["describe"], "无效的缓存清理方式");

  ASSERT_EQ(::kill(node.pid(), SIGTERM), 0);
  EXPECT_EQ(node.Wait(), 0) << node.Err();
}

TEST(NodeApiTest, AnEmptyTokenDisablesTheAuthenticatedOperations) {
  Node node;
  node.WriteConfig("");
  node.Start();
  ASSERT_TRUE(node.AwaitServing()) << node.Err();
  for (const std::string path : {"/update", "/connection/config"}) {
    EXPECT_EQ(node.Send("POST", path, "{}").Json(), kNotFound) << path;
    EXPECT_EQ(node.WithToken("POST", path, "{}", "").Json(), kNotFound) << path;
    EXPECT_EQ(node.WithToken("POST", path, "{}", "anything").Json(), kNotFound) << path;
  }
  EXPECT_NE(node.Log().find("HTTP orders are disabled"), std::string::npos);
  // Nothing was changed by the refused connection settings.
  EXPECT_NE(ReadText(node.config()).find("accessToken = \"\""), std::string::npos);
  ASSERT_EQ(::kill(node.pid(), SIGTERM), 0);
  EXPECT_EQ(node.Wait(), 0);
}

TEST(NodeApiTest, ARotatedTokenReplacesTheOldOneAtOnce) {
  Node node;
  node.WriteConfig("tok-first");
  node.Start();
  ASSERT_TRUE(node.AwaitServing()) << node.Err();

  json settings = {{"mgrIp", "10.9.9.9"},         {"accessToken", "tok-second"}, {"rabbitUrl", "amqp://u:pw-x@mq/"},
                   {"rabbit_exchange_name", "ex"}, {"exchangeType", "direct"},     {"routingKey", "rk"},
                   {"queueName", "q"},             {"bbrKoToken", "bbr-secret"}};
  Reply applied = node.WithToken("POST", "/connection/config", settings.dump(), "tok-first");
  ASSERT_EQ(applied.status, 200) << applied.body;
  EXPECT_EQ(applied.body, "{}");
  std::string file = ReadText(node.config());
  EXPECT_NE(file.find("accessToken = \"tok-second\""), std::string::npos) << file;
  EXPECT_NE(file.find("allowList = [\"10.9.9.9\"]"), std::string::npos) << file;
  EXPECT_NE(file.find("queueName = \"q\""), std::string::npos) << file;

  EXPECT_EQ(node.WithToken("POST", "/update", "{}", "tok-first").Json(), kNotFound);
  Reply update = node.WithToken("POST", "/update", "{}", "tok-second");
  EXPECT_EQ(update.Json()["metadata"]["describe"], "上传资源id失效或者错误") << update.body;

  // A change a watcher refuses is answered with its error and changes
  // nothing: the heartbeat wants both of its addresses or neither.
  json refused = {{"accessToken", "tok-third"}, {"heartAddr", "http://cc.example/heart"}};
  Reply r = node.WithToken("POST", "/connection/config", refused.dump(), "tok-second");
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_NE(r.body.find("invalid url format"), std::string::npos) << r.body;
  EXPECT_NE(ReadText(node.config()).find("accessToken = \"tok-second\""), std::string::npos);
  EXPECT_EQ(node.WithToken("POST", "/update", "{}", "tok-third").Json(), kNotFound);

  std::string log = node.Log();
  for (const char* secret : {"tok-first", "tok-second", "tok-third", "pw-x", "bbr-secret"}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
  EXPECT_NE(log.find("/corvane.v1.Node/SetConnectionConfig"), std::string::npos);
  ASSERT_EQ(::kill(node.pid(), SIGTERM), 0);
  EXPECT_EQ(node.Wait(), 0);
}

TEST(NodeApiTest, BodiesThatCannotBeReadAndUnknownRoutes) {
  Node node;
  node.WriteConfig("tok-right");
  node.Start();
  ASSERT_TRUE(node.AwaitServing()) << node.Err();

  Reply dup = node.WithToken("POST", "/update", R"({"uploadId":"a","upload_id":"b"})", "tok-right");
  EXPECT_EQ(dup.status, 400);
  EXPECT_EQ(dup.Json(), kBadData) << dup.body;
  Reply no_type = node.Send("POST", "/update", "{}", "", "tok-right", true);
  EXPECT_EQ(no_type.status, 400);
  EXPECT_EQ(no_type.Json(), kBadData) << no_type.body;
  // Decoding comes before the refusal of a switched-off operation.
  Reply malformed = node.WithToken("PUT", "/site", "{", "tok-right");
  EXPECT_EQ(malformed.Json(), kBadData) << malformed.body;
  // An empty body with a JSON type is the empty request.
  Reply empty = node.WithToken("POST", "/update", "", "tok-right");
  EXPECT_EQ(empty.Json()["metadata"]["describe"], "上传资源id失效或者错误");

  for (auto [verb, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/site"}, {"GET", "/"}, {"POST", "/nothing"}, {"PUT", "/update"}}) {
    Reply r = node.WithToken(verb, path, "{}", "tok-right");
    EXPECT_EQ(r.status, 404) << verb << " " << path;
    EXPECT_EQ(r.Json(), kNotFound) << r.body;
  }
  std::string log = node.Log();
  EXPECT_NE(log.find("参数序列化错误"), std::string::npos);
  EXPECT_NE(log.find("duplicate field"), std::string::npos);

  // The upload route needs no token; it wants a multipart form.
  Reply upload = node.Send("POST", "/dl/tmp/upload", "", "");
  EXPECT_EQ(upload.status, 400);
  EXPECT_EQ(upload.body, "request Content-Type isn't multipart/form-data");
  EXPECT_NE(ReadText(node.dir() / "log" / "access.log").find("/tmp/upload"), std::string::npos);

  ASSERT_EQ(::kill(node.pid(), SIGTERM), 0);
  EXPECT_EQ(node.Wait(), 0);
}

TEST(NodeApiTest, SigusrOneReloadAppliesANewTokenAndSigtermEndsCleanly) {
  Node node;
  node.WriteConfig("tok-first");
  node.Start();
  ASSERT_TRUE(node.AwaitServing()) << node.Err();
  EXPECT_NE(node.WithToken("POST", "/update", "{}", "tok-first").Json(), kNotFound);

  std::string text = ReadText(node.config());
  text.replace(text.find("tok-first"), 9, "tok-edited");
  WriteText(node.config(), text);
  ASSERT_EQ(::kill(node.pid(), SIGUSR1), 0);
  ASSERT_TRUE(WaitFor([&] { return node.Log().find("收到SIGUSR1信号") != std::string::npos; }));
  ASSERT_TRUE(WaitFor([&] { return node.WithToken("POST", "/update", "{}", "tok-first").Json() == kNotFound; }));
  EXPECT_NE(node.WithToken("POST", "/update", "{}", "tok-edited").Json(), kNotFound);

  // A file that does not parse changes nothing.
  WriteText(node.config(), "[http\n");
  ASSERT_EQ(::kill(node.pid(), SIGUSR1), 0);
  ASSERT_TRUE(WaitFor([&] { return node.Log().find("读取修改后的配置文件失败") != std::string::npos; }));
  EXPECT_NE(node.WithToken("POST", "/update", "{}", "tok-edited").Json(), kNotFound);

  // config.db holds private keys: only the owner may read it.
  struct stat st {};
  ASSERT_EQ(::stat((node.dir() / "store" / "config.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_EQ(::kill(node.pid(), SIGTERM), 0);
  EXPECT_EQ(node.Wait(), 0) << node.Err();
  std::string err = node.Err();
  EXPECT_EQ(err.substr(err.rfind('\n', err.size() - 2) + 21), "exit\n") << err;
  EXPECT_NE(err.find("http listen address 127.0.0.1:" + std::to_string(node.port())), std::string::npos) << err;
}

TEST(NodeApiTest, TheWiringStopsAtAMissingPipePathWithStatusTwo) {
  Node node;
  node.WriteConfig("tok");
  std::string text = ReadText(node.config());
  text.replace(text.find("realFlowPath = \""), 16, "realFlowPath = \"\" # ");
  WriteText(node.config(), text);
  node.Start();
  EXPECT_EQ(node.Wait(), 2);
  EXPECT_NE(node.Err().find("没有ats真实流量管道配置路径"), std::string::npos) << node.Err();
  // The listener and both databases were opened first.
  EXPECT_NE(node.Err().find("http listen address"), std::string::npos);
  EXPECT_TRUE(fs::exists(node.dir() / "store" / "config.db"));
}

TEST(NodeApiTest, TheExampleConfigurationStartsTheAgent) {
  Node node;
  std::string text = ReadText(EXAMPLE_CONFIG);
  ASSERT_NE(text.find("127.0.0.1:18800"), std::string::npos);
  text.replace(text.find("127.0.0.1:18800"), 15, "127.0.0.1:" + std::to_string(node.port()));
  WriteText(node.config(), text);
  for (const char* d : {"run/log", "run/pipes", "run/store", "run/leveldb"}) fs::create_directories(node.dir() / d);
  node.Start();
  ASSERT_TRUE(WaitFor([&] { return node.Send("GET", "/", "").status == 404; })) << node.Err();
  Reply update = node.WithToken("POST", "/update", "{}", "local-dev-token");
  EXPECT_EQ(update.Json()["metadata"]["describe"], "上传资源id失效或者错误") << update.body;
  ASSERT_EQ(::kill(node.pid(), SIGTERM), 0);
  EXPECT_EQ(node.Wait(), 0) << node.Err();
}

}  // namespace
