#include "internal/service/nodeusage.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/global/errors.h"
#include "internal/service/nodeusage_testing.h"

namespace service {
namespace {

namespace fs = std::filesystem;
using testing::PullerJournal;
using testing::RecordingNode;

// Values published on "sync-set-node-config-state", in order.
class StateJournal {
 public:
  explicit StateJournal(sub::CenterSub& bus) {
    bus.SubscriptTopic(kSyncSetNodeConfigStateTopic, [this](int v) {
      std::lock_guard l(mu_);
      values_.push_back(v);
      cv_.notify_all();
    });
  }
  bool Await(size_t n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(30), [&] { return values_.size() >= n; });
  }
  std::vector<int> Values() {
    std::lock_guard l(mu_);
    return values_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> values_;
};

xerrors::Error Boom() { return xerrors::Error::New(500, "BOOM", "boom"); }

class ConsumerTest : public ::testing::Test {
 protected:
  std::unique_ptr<sub::CenterSub> bus_ = sub::New();
  std::shared_ptr<RecordingNode> node_ = std::make_shared<RecordingNode>();
  logkit::Observer obs_ = logkit::NewObserver();
  PullerJournal pullers_;
  NodeUsageRabbitMQ consumer_{node_, obs_.logger, *bus_, pullers_.Factory()};
};

// ---------------------------------------------------------------------------
// handleMQ

enum class Want { kNoError, kInvalidJson, kOpError };

struct Case {
  const char* what;
  std::string body;
  std::string fail;        // operation made to fail with Boom()
  std::string call;        // operation expected to be called ("" = none)
  std::string req_has;     // text the recorded request must contain
  Want want = Want::kNoError;
  bool unknown = false;    // "未知的指令" expected
};

std::vector<Case> Cases() {
  return {
      {"stop without data stops", R"({"instruct":"Stop"})", "", "Stop", "", Want::kNoError},
      {"stop failure is dropped", R"({"instruct":"Stop"})", "Stop", "Stop", "", Want::kNoError},
      {"start failure is dropped", R"({"instruct":"Start","data":"ignored"})", "Start", "Start", "", Want::kNoError},
      {"node purge failure is dropped", R"({"instruct":"CleanCacheForNode","data":{"x":1}})", "CleanCacheForNode",
       "CleanCacheForNode", "", Want::kNoError},
      {"dump failure is returned", R"({"instruct":"DumpSite"})", "DumpSite", "DumpSite", "", Want::kOpError},
      {"data of a no-data instruction is not decoded", R"({"instruct":"DumpSite","data":[{"not":"a request"}]})", "",
       "DumpSite", "", Want::kNoError},
      {"add without data is invalid", R"({"instruct":"AddSite"})", "", "", "", Want::kInvalidJson},
      {"add with a string for data is invalid", R"({"instruct":"AddSite","data":"{}"})", "", "", "",
       Want::kInvalidJson},
      {"add with null data is invalid", R"({"instruct":"AddSite","data":null})", "", "", "", Want::kInvalidJson},
      {"site purge with bad data is returned", R"({"instruct":"CleanCacheForSite","data":[1]})", "", "", "",
       Want::kInvalidJson},
      {"site purge refused by the service is dropped", R"({"instruct":"CleanCacheForSite","data":{"id":"x","method":3}})",
       "CleanCacheForSite", "CleanCacheForSite", R"("id":"x")", Want::kNoError},
      {"unknown data member is ignored", R"({"instruct":"RemoveSite","data":{"id":"x","extra":1}})", "",
       "RemoveSite", R"({"id":"x"})", Want::kNoError},
      {"a field given twice is refused", R"({"instruct":"RemoveSite","data":{"id":"x","id":"y"}})", "", "", "",
       Want::kInvalidJson},
      {"data before instruct, nested braces in strings",
       " {\"data\" : {\"id\":\"s}{\\\"1\",\"version\":3, \"data\":{\"id\":\"]\"}} ,\"other\":[{}], \"instruct\":\"PatchSite\"} ",
       "", "PatchSite", R"("id":"s}{\"1")", Want::kNoError},
      {"last instruct member counts", R"({"instruct":"Nope","instruct":"Recover","data":{"id":"r"}})", "", "Recover",
       R"("id":"r")", Want::kNoError},
      {"send tls failure is returned", R"({"instruct":"SendTls","data":{"domain":"a.com","cert":"c","key":"k"}})",
       "SendTls", "SendTls", R"("domain":"a.com")", Want::kOpError},
      {"suspend failure is returned", R"({"instruct":"Suspend","data":{"id":"s"}})", "Suspend", "Suspend", "",
       Want::kOpError},
      {"add failure is returned", R"({"instruct":"AddSite","data":{"data":{"id":"s"}}})", "AddSite", "AddSite",
       R"("id":"s")", Want::kOpError},
      {"recover failure is returned", R"({"instruct":"Recover","data":{"id":"s"}})", "Recover", "Recover", "",
       Want::kOpError},
      {"patch failure is returned", R"({"instruct":"PatchSite","data":{"id":"s"}})", "PatchSite", "PatchSite", "",
       Want::kOpError},
      {"remove failure is returned", R"({"instruct":"RemoveSite","data":{"id":"s"}})", "RemoveSite", "RemoveSite", "",
       Want::kOpError},
      {"update failure is returned", R"({"instruct":"UpdateSite","data":{"id":"s"}})", "UpdateSite", "UpdateSite", "",
       Want::kOpError},
      {"batch failure is returned", R"({"instruct":"BatchReplaceSite","data":{"data":[{"id":"a"},{"id":"b"}]}})",
       "BatchReplaceSite", "BatchReplaceSite", R"("id":"b")", Want::kOpError},
      {"lower-case stop is unknown", R"({"instruct":"stop"})", "", "", "", Want::kNoError, true},
      {"Update is not taken from the queue", R"({"instruct":"Update","data":{"uploadId":"u"}})", "", "", "",
       Want::kNoError, true},
      {"SetConnectionConfig is not taken from the queue",
       R"({"instruct":"SetConnectionConfig","data":{"rabbitUrl":"amqp://x"}})", "", "", "", Want::kNoError, true},
      {"missing instruct is unknown", R"({"data":{"id":"x"}})", "", "", "", Want::kNoError, true},
      {"non-string instruct is unknown", R"({"instruct":7,"data":{"id":"x"}})", "", "", "", Want::kNoError, true},
      {"not JSON is unknown", "not json at all", "", "", "", Want::kNoError, true},
      {"truncated JSON is unknown", R"({"instruct":"Stop")", "", "", "", Want::kNoError, true},
      {"an array is unknown", R"(["Stop"])", "", "", "", Want::kNoError, true},
      {"empty body is unknown", "", "", "", "", Want::kNoError, true},
  };
}

TEST(HandleMQ, InstructionTable) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.what);
    auto bus = sub::New();
    auto node = std::make_shared<RecordingNode>();
    auto obs = logkit::NewObserver();
    PullerJournal pullers;
    NodeUsageRabbitMQ consumer(node, obs.logger, *bus, pullers.Factory());
    if (!c.fail.empty()) node->Fail(c.fail, Boom());

    xerrors::Error err = consumer.handleMQ(c.body);

    auto calls = node->Calls();
    if (c.call.empty()) {
      EXPECT_TRUE(calls.empty()) << calls.front().op;
    } else {
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0].op, c.call);
      EXPECT_NE(calls[0].json.find(c.req_has), std::string::npos) << calls[0].json;
    }
    switch (c.want) {
      case Want::kNoError:
        EXPECT_FALSE(err) << err.ToString();
        break;
      case Want::kOpError:
        EXPECT_TRUE(err.Is(Boom())) << err.ToString();
        break;
      case Want::kInvalidJson:
        EXPECT_TRUE(err.Is(global::RequestBodyInvalid())) << err.ToString();
        EXPECT_NE(err.ToString().find("无效的json格式"), std::string::npos) << err.ToString();
        EXPECT_TRUE(err.cause()) << "the decoder's error is the cause";
        break;
    }
    auto unknown = obs.logs->FilterMessage("未知的指令");
    EXPECT_EQ(unknown.size(), c.unknown ? 1u : 0u);
    if (c.unknown) {
      EXPECT_EQ(unknown[0].entry.level, logkit::Level::kWarn);
    }
  }
}

TEST_F(ConsumerTest, SetConfigPublishesItsOutcomeOnce) {
  StateJournal states(*bus_);
  const std::string ok = R"({"instruct":"SetConfig","data":{}})";

  EXPECT_FALSE(consumer_.handleMQ(ok));
  node_->Fail("SetConfig", Boom());
  EXPECT_TRUE(consumer_.handleMQ(ok).Is(Boom()));
  // Undecodable data: nothing called, nothing published.
  EXPECT_TRUE(consumer_.handleMQ(R"({"instruct":"SetConfig","data":[{}]})").Is(global::RequestBodyInvalid()));
  EXPECT_TRUE(consumer_.handleMQ(R"({"instruct":"SetConfig"})").Is(global::RequestBodyInvalid()));
  node_->Fail("SetConfig", {});
  EXPECT_FALSE(consumer_.handleMQ(ok));

  ASSERT_TRUE(states.Await(3));
  EXPECT_EQ(states.Values(), (std::vector<int>{1, 2, 1}));
  EXPECT_EQ(node_->Calls().size(), 3u);
}

TEST_F(ConsumerTest, OtherInstructionsPublishNothing) {
  StateJournal states(*bus_);
  node_->Fail("AddSite", Boom());
  (void)consumer_.handleMQ(R"({"instruct":"AddSite","data":{"data":{"id":"a"}}})");
  (void)consumer_.handleMQ(R"({"instruct":"Stop"})");
  consumer_.setNodeConfigHook({});  // a marker: only it may show up
  ASSERT_TRUE(states.Await(1));
  EXPECT_EQ(states.Values(), std::vector<int>{1});
}

TEST_F(ConsumerTest, LogsTheDataButNeverTheKeyOfSendTls) {
  const std::string key = "-----BEGIN PRIVATE KEY-----MIIEvQIBADANBg";
  (void)consumer_.handleMQ(R"({"instruct":"SendTls","data":{"domain":"a.com","cert":"c","key":")" + key + R"("}})");
  // Refused data: the returned error (which the puller logs) must not quote
  // the key either.
  for (const std::string& data : {R"({"domain":"a.com","key":")" + key + R"(","key":")" + key + R"("})",
                                  R"({"domain":"a.com","key":[")" + key + R"("]})",
                                  R"({"domain":"a.com","key":{"k":")" + key + R"("}})"}) {
    auto err = consumer_.handleMQ(R"({"instruct":"SendTls","data":)" + data + "}");
    EXPECT_TRUE(err.Is(global::RequestBodyInvalid())) << err.ToString();
    EXPECT_EQ(err.ToString().find("BEGIN PRIVATE"), std::string::npos) << err.ToString();
  }
  for (const auto& e : obs_.logs->All()) EXPECT_EQ(e.json.find("BEGIN PRIVATE"), std::string::npos) << e.json;

  auto data = obs_.logs->FilterMessage("data");
  ASSERT_EQ(data.size(), 4u);
  EXPECT_EQ(data[0].entry.Find("msg"), nullptr);
  ASSERT_NE(data[0].entry.Find("instruct"), nullptr);

  (void)consumer_.handleMQ(R"({"instruct":"RemoveSite","data":{"id":"x"}})");
  data = obs_.logs->FilterMessage("data");
  ASSERT_EQ(data.size(), 5u);
  EXPECT_NE(data[4].json.find(R"("msg":"{\"id\":\"x\"}")"), std::string::npos) << data[4].json;
  EXPECT_NE(data[4].json.find(R"("instruct":"RemoveSite")"), std::string::npos) << data[4].json;
}

TEST_F(ConsumerTest, LargeDataIsLoggedCut) {
  std::string sites;
  for (int i = 0; i < 2000; ++i) sites += std::string(i ? "," : "") + R"({"id":"site-)" + std::to_string(i) + "\"}";
  const std::string body = R"({"instruct":"BatchReplaceSite","data":{"data":[)" + sites + "]}}";
  EXPECT_FALSE(consumer_.handleMQ(body));
  auto data = obs_.logs->FilterMessage("data");
  ASSERT_EQ(data.size(), 1u);
  // Quotes double in the encoded line.
  EXPECT_LT(data[0].json.size(), 2 * kMaxLoggedData + 1024);
  EXPECT_NE(data[0].json.find("truncated"), std::string::npos);
  // The operation itself got the whole list.
  ASSERT_EQ(node_->Calls().size(), 1u);
  EXPECT_NE(node_->Calls()[0].json.find("site-1999"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Commit

conf::Conf WithTable(std::string url, std::string exchange, std::string type, std::string key, std::string queue) {
  conf::Conf c;
  c.confOption.rabbitMqOption = {std::move(url), std::move(exchange), std::move(type), std::move(key),
                                 std::move(queue)};
  return c;
}

const conf::Conf kTableA = WithTable("amqp://u:p@h:5672/", "ex", "direct", "rk", "q");

TEST_F(ConsumerTest, CompleteTableStartsAPullerWithTheSettings) {
  consumer_.Commit(nullptr, kTableA);
  ASSERT_EQ(pullers_.Created(), 1u);
  auto p = pullers_.At(0);
  EXPECT_EQ(p->settings, (sub::RabbitMQSettings{"amqp://u:p@h:5672/", "ex", "direct", "rk", "q"}));
  EXPECT_EQ(p->consumer_tag, "1");
  EXPECT_EQ(p->starts, 1);
  ASSERT_TRUE(p->processor);
  // The registered processor is handleMQ.
  EXPECT_FALSE(p->processor(R"({"instruct":"RemoveSite","data":{"id":"z"}})"));
  ASSERT_EQ(node_->Calls().size(), 1u);
  EXPECT_EQ(node_->Calls()[0].op, "RemoveSite");
}

TEST_F(ConsumerTest, CommitRules) {
  struct Step {
    const char* what;
    conf::Conf next;
    size_t created;  // pullers created so far
    int last_stops;  // stops of the previous puller (index created-1 before this step)
  };
  conf::Conf a_other = kTableA;
  a_other.confOption.savePath = "/elsewhere";
  a_other.http.accessToken = "changed";
  conf::Conf b = WithTable("amqp://u:p@h:5672/", "ex", "direct", "rk2", "q");
  conf::Conf no_queue = WithTable("amqp://u:p@h:5672/", "ex", "direct", "rk2", "");
  conf::Conf no_url = WithTable("", "ex", "direct", "rk2", "q");

  consumer_.Commit(nullptr, kTableA);
  ASSERT_EQ(pullers_.Created(), 1u);
  conf::Conf prev = kTableA;

  // Same five keys, other fields changed: the running puller is untouched.
  consumer_.Commit(&prev, a_other);
  EXPECT_EQ(pullers_.Created(), 1u);
  EXPECT_EQ(pullers_.At(0)->stops, 0);
  prev = a_other;

  // A changed key: stop and start anew.
  consumer_.Commit(&prev, b);
  ASSERT_EQ(pullers_.Created(), 2u);
  EXPECT_EQ(pullers_.At(0)->stops, 1);
  EXPECT_EQ(pullers_.At(1)->settings.routing_key, "rk2");
  EXPECT_EQ(pullers_.At(1)->stops, 0);
  prev = b;

  // Emptying queueName stops consuming and starts nothing.
  consumer_.Commit(&prev, no_queue);
  EXPECT_EQ(pullers_.Created(), 2u);
  EXPECT_EQ(pullers_.At(1)->stops, 1);
  prev = no_queue;

  // The same incomplete table again changes nothing.
  consumer_.Commit(&prev, no_queue);
  EXPECT_EQ(pullers_.Created(), 2u);
  EXPECT_EQ(pullers_.At(1)->stops, 1);

  // Another incomplete table: no new puller either.
  consumer_.Commit(&prev, no_url);
  EXPECT_EQ(pullers_.Created(), 2u);
  prev = no_url;

  // Complete again: consuming resumes.
  consumer_.Commit(&prev, kTableA);
  ASSERT_EQ(pullers_.Created(), 3u);
  EXPECT_EQ(pullers_.At(2)->starts, 1);
  EXPECT_TRUE(pullers_.At(2)->processor);
}

TEST_F(ConsumerTest, AnyEmptyKeyLeavesItIdle) {
  const std::vector<conf::Conf> incomplete = {
      WithTable("", "ex", "direct", "rk", "q"), WithTable("amqp://h/", "", "direct", "rk", "q"),
      WithTable("amqp://h/", "ex", "", "rk", "q"), WithTable("amqp://h/", "ex", "direct", "", "q"),
      WithTable("amqp://h/", "ex", "direct", "rk", "")};
  for (const auto& c : incomplete) consumer_.Commit(nullptr, c);
  EXPECT_EQ(pullers_.Created(), 0u);
  EXPECT_FALSE(consumer_.Verify(nullptr, incomplete[0]));
}

TEST_F(ConsumerTest, RegAckFailureIsLogged) {
  pullers_.regack_error = xerrors::Error::Plain("rabbitmq closed");
  consumer_.Commit(nullptr, kTableA);
  auto lines = obs_.logs->FilterMessage("RegACK failed");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].entry.level, logkit::Level::kError);
  ASSERT_NE(lines[0].entry.Find("error"), nullptr);
  // The URL (with its password) is not logged by the consumer.
  for (const auto& e : obs_.logs->All()) EXPECT_EQ(e.json.find("u:p@"), std::string::npos) << e.json;
}

// ---------------------------------------------------------------------------
// Serve

TEST_F(ConsumerTest, ServeStopsThePullerAndWaitsForTheMessageInHand) {
  consumer_.Commit(nullptr, kTableA);
  auto puller = pullers_.At(0);
  node_->Hold("BatchReplaceSite");
  std::thread handler([&] { (void)consumer_.handleMQ(R"({"instruct":"BatchReplaceSite","data":{}})"); });
  ASSERT_TRUE(node_->AwaitCalls(1));

  auto [ctx, cancel] = xsync::WithCancel(xsync::Context::Background());
  std::mutex mu;
  std::vector<std::string> order;
  std::thread server([&, ctx = ctx] {
    auto err = consumer_.Serve(ctx);
    std::lock_guard l(mu);
    order.push_back(err ? "serve error" : "serve returned");
  });
  cancel();
  // Serve has stopped the puller and is waiting for the handler.
  auto waiting = [&] { return !obs_.logs->FilterMessage("等待handle完成").empty(); };
  for (int i = 0; i < 3000 && !waiting(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(waiting());
  {
    std::lock_guard l(mu);
    EXPECT_TRUE(order.empty());
  }
  EXPECT_EQ(puller->stops, 1);
  EXPECT_TRUE(node_->Returned().empty());

  node_->Release();
  handler.join();
  server.join();
  EXPECT_EQ(node_->Returned(), std::vector<std::string>{"BatchReplaceSite"});
  EXPECT_EQ(order, std::vector<std::string>{"serve returned"});
  EXPECT_EQ(obs_.logs->FilterMessage("handle完成").size(), 1u);
}

TEST_F(ConsumerTest, ServeWithoutPullerReturnsAtTheEnd) {
  auto [ctx, cancel] = xsync::WithCancel(xsync::Context::Background());
  cancel();
  EXPECT_FALSE(consumer_.Serve(ctx));
  EXPECT_EQ(obs_.logs->FilterMessage("handle完成").size(), 1u);
}

// ---------------------------------------------------------------------------
// Construction through the configuration wrapper

class WrapperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "nodeusage_test.XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    std::ofstream(dir_ / "config.toml") << "[http]\nlistenAddr = \"127.0.0.1:1\"\n";
    auto w = conf::New((dir_ / "config.toml").string());
    ASSERT_TRUE(w.ok()) << w.error().ToString();
    wrapper_ = *w;
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
  std::unique_ptr<sub::CenterSub> bus_ = sub::New();
  std::shared_ptr<conf::Wrapper> wrapper_;
  logkit::Observer obs_ = logkit::NewObserver();
  PullerJournal pullers_;
};

TEST_F(WrapperTest, FollowsTheConfigurationThroughSet) {
  auto consumer = NewNodeUsageRabbitMQ(std::make_shared<RecordingNode>(), obs_.logger, wrapper_, *bus_,
                                       pullers_.Factory());
  EXPECT_EQ(pullers_.Created(), 0u);  // no table yet
  EXPECT_EQ(obs_.logs->FilterMessage("NodeUsageRabbitMQ New Finished").size(), 1u);

  conf::Conf c = wrapper_->Load();
  c.confOption.rabbitMqOption = kTableA.confOption.rabbitMqOption;
  ASSERT_FALSE(wrapper_->Set(c));
  ASSERT_EQ(pullers_.Created(), 1u);

  c.http.accessToken = "other";
  ASSERT_FALSE(wrapper_->Set(c));
  EXPECT_EQ(pullers_.Created(), 1u);
  EXPECT_EQ(pullers_.At(0)->stops, 0);

  c.confOption.rabbitMqOption.queueName.clear();
  ASSERT_FALSE(wrapper_->Set(c));
  EXPECT_EQ(pullers_.Created(), 1u);
  EXPECT_EQ(pullers_.At(0)->stops, 1);
}

TEST_F(WrapperTest, ACompleteTableAtStartConsumesAtOnce) {
  conf::Conf c = wrapper_->Load();
  c.confOption.rabbitMqOption = kTableA.confOption.rabbitMqOption;
  ASSERT_FALSE(wrapper_->Set(c));
  auto consumer = NewNodeUsageRabbitMQ(std::make_shared<RecordingNode>(), obs_.logger, wrapper_, *bus_,
                                       pullers_.Factory());
  ASSERT_EQ(pullers_.Created(), 1u);
  EXPECT_EQ(pullers_.At(0)->starts, 1);
  EXPECT_TRUE(pullers_.At(0)->processor);
}

}  // namespace
}  // namespace service
