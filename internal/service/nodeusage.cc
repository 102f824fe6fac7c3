#include "internal/service/nodeusage.h"

#include <map>
#include <nlohmann/json.hpp>
#include <utility>

#include "internal/global/errors.h"
#include "internal/httpsrv/protojson.h"
#include "pkg/xsync/waitable.h"
#include "pkg/xstrings/xstrings.h"

namespace service {

namespace {

using httpsrv::NodeHTTPServer;

// ---------------------------------------------------------------------------
// The message envelope

struct Envelope {
  std::string instruct;
  std::string_view data;  // the raw text of "data", unchanged from the body
};

size_t SkipSpace(std::string_view s, size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  return i;
}

// `i` is at the opening quote; returns the position after the closing one.
size_t SkipString(std::string_view s, size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return s.size();
}

// `i` is at the first character of a value; returns the position after it.
size_t SkipValue(std::string_view s, size_t i) {
  if (i >= s.size()) return i;
  if (s[i] == '"') return SkipString(s, i);
  if (s[i] == '{' || s[i] == '[') {
    int depth = 0;
    while (i < s.size()) {
      char c = s[i];
      if (c == '"') {
        i = SkipString(s, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return i;
  }
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && s[i] != ' ' && s[i] != '\t' &&
         s[i] != '\n' && s[i] != '\r') {
    ++i;
  }
  return i;
}

// Reads "instruct" and the raw text of "data" from a body. The body is first
// checked to be standard JSON, so the scan below only has to find the member
// boundaries of the top-level object. A member given twice counts with its
// last value. Anything that is not an object with a string (or null)
// "instruct" yields an empty name.
Envelope ReadEnvelope(std::string_view body) {
  Envelope env;
  if (!nlohmann::json::accept(body)) return env;
  size_t i = SkipSpace(body, 0);
  if (i >= body.size() || body[i] != '{') return env;
  i = SkipSpace(body, i + 1);
  bool instruct_ok = true;
  while (i < body.size() && body[i] == '"') {
    size_t key_end = SkipString(body, i);
    std::string key;
    try {
      key = nlohmann::json::parse(body.substr(i, key_end - i)).get<std::string>();
    } catch (const nlohmann::json::exception&) {
      return {};
    }
    i = SkipSpace(body, key_end);
    i = SkipSpace(body, i + 1);  // past ':'
    size_t value_end = SkipValue(body, i);
    std::string_view value = body.substr(i, value_end - i);
    if (key == "data") {
      env.data = value;
    } else if (key == "instruct") {
      auto v = nlohmann::json::parse(value, nullptr, /*allow_exceptions=*/false);
      if (v.is_string()) {
        env.instruct = v.get<std::string>();
        instruct_ok = true;
      } else if (v.is_null()) {
        instruct_ok = true;  // null leaves the name as it is
      } else {
        instruct_ok = false;
      }
    }
    i = SkipSpace(body, value_end);
    if (i < body.size() && body[i] == ',') i = SkipSpace(body, i + 1);
  }
  if (!instruct_ok) env.instruct.clear();
  return env;
}

// At most kMaxLoggedData bytes of `text`, with a marker saying how much was
// left out.
std::string Truncated(std::string_view text) { return xstrings::CutForLog(text, kMaxLoggedData); }

// The decoder's error as it goes into the returned error, which the puller
// logs. The JSON checker quotes the last token it read; in a "SendTls" that
// token can be (part of) the private key, so there it is cut off.
xerrors::Error DecoderCause(const xerrors::Error& err, bool secret) {
  std::string text = err.ToString();
  if (secret) {
    if (auto at = text.find("; last read:"); at != std::string::npos) text.erase(at);
  }
  return xerrors::Error::Plain(Truncated(text));
}

// ---------------------------------------------------------------------------
// Calling the service layer

template <typename Req, typename Reply>
using Method = xerrors::Result<Reply> (NodeHTTPServer::*)(const xsync::Context&, const Req&);

// A service method as a function of one request: a fresh background context,
// the reply dropped, only the error kept.
template <typename Req, typename Reply>
std::function<xerrors::Error(const Req&)> genericCall(NodeHTTPServer& inner, Method<Req, Reply> method) {
  return [&inner, method](const Req& req) -> xerrors::Error {
    auto r = (inner.*method)(xsync::Context::Background(), req);
    if (!r.ok()) return r.error();
    return {};
  };
}

// Decodes instruction data into a request (unknown fields ignored, a field
// given twice refused: the same rules as the HTTP bodies).
template <typename Req>
xerrors::Error unmarshal(std::string_view data, Req* req) {
  return httpsrv::UnmarshalJSON(data, req);
}

struct Outcome {
  xerrors::Error err;
  bool decoded = true;
};

struct Instruction {
  bool returned;  // the operation's error goes back to the puller
  std::function<Outcome(NodeHTTPServer&, std::string_view data)> run;
};

template <typename Req, typename Reply>
Instruction Make(Method<Req, Reply> method, bool takes_data, bool returned, bool secret = false) {
  return Instruction{returned, [method, takes_data, secret](NodeHTTPServer& inner, std::string_view data) -> Outcome {
                       Req req;
                       if (takes_data) {
                         if (auto err = unmarshal(data, &req); err) {
                           return {global::ErrorWithDescribe(global::RequestBodyInvalid(), "无效的json格式")
                                       .WithCause(DecoderCause(err, secret)),
                                   false};
                         }
                       }
                       return {genericCall(inner, method)(req), true};
                     }};
}

const std::map<std::string, Instruction, std::less<>>& Instructions() {
  using S = NodeHTTPServer;
  static const auto* table = new std::map<std::string, Instruction, std::less<>>{
      {"Stop", Make(&S::Stop, false, false)},
      {"Start", Make(&S::Start, false, false)},
      {"CleanCacheForNode", Make(&S::CleanCacheForNode, false, false)},
      {"DumpSite", Make(&S::DumpSite, false, true)},
      {"CleanCacheForSite", Make(&S::CleanCacheForSite, true, false)},
      {"SendTls", Make(&S::SendTls, true, true, /*secret=*/true)},
      {"Suspend", Make(&S::Suspend, true, true)},
      {"AddSite", Make(&S::AddSite, true, true)},
      {"Recover", Make(&S::Recover, true, true)},
      {"PatchSite", Make(&S::PatchSite, true, true)},
      {"RemoveSite", Make(&S::RemoveSite, true, true)},
      {"UpdateSite", Make(&S::UpdateSite, true, true)},
      {"BatchReplaceSite", Make(&S::BatchReplaceSite, true, true)},
      {"SetConfig", Make(&S::SetConfig, true, true)},
  };
  return *table;
}

// ---------------------------------------------------------------------------
// The real puller

class RabbitMQPuller final : public InstructionPuller {
 public:
  explicit RabbitMQPuller(std::unique_ptr<sub::Puller> p) : p_(std::move(p)) {}
  xerrors::Error Start() override { return p_->Start(); }
  xerrors::Error RegACK(sub::RabbitMQMsgAckProcessor processor) override { return p_->RegACK(std::move(processor)); }
  xerrors::Error Stop() override { return p_->Stop(); }

 private:
  std::unique_ptr<sub::Puller> p_;
};

}  // namespace

PullerFactory RabbitMQPullerFactory() {
  return [](const sub::RabbitMQSettings& settings, const logkit::Logger& logger,
            const std::string& consumer_tag) -> std::unique_ptr<InstructionPuller> {
    return std::make_unique<RabbitMQPuller>(sub::NewPuller(settings, logger, consumer_tag));
  };
}

NodeUsageRabbitMQ::NodeUsageRabbitMQ(std::shared_ptr<httpsrv::NodeHTTPServer> inner, logkit::Logger logger,
                                     sub::CenterSub& bus, PullerFactory factory)
    : inner_(std::move(inner)),
      logger_(std::move(logger)),
      sync_node_state_(bus.TouchTopic<int>(kSyncSetNodeConfigStateTopic)),
      factory_(std::move(factory)) {
  logger_.Info("NodeUsageRabbitMQ 1");
  exit_ch_.TrySend(1);
  logger_.Info("NodeUsageRabbitMQ 2");
}

NodeUsageRabbitMQ::~NodeUsageRabbitMQ() {
  std::unique_ptr<InstructionPuller> puller;
  {
    std::lock_guard l(mu_);
    puller = std::move(puller_);
  }
  if (puller) (void)puller->Stop();
}

xerrors::Error NodeUsageRabbitMQ::Serve(const xsync::Context& ctx) {
  xsync::Select(ctx.clock(), {&ctx.Done()});
  std::lock_guard l(mu_);
  if (puller_) (void)puller_->Stop();
  logger_.Info("等待handle完成");
  exit_ch_.Recv(xsync::Context::Background());
  logger_.Info("handle完成");
  return {};
}

xerrors::Error NodeUsageRabbitMQ::Verify(const conf::Conf*, const conf::Conf&) { return {}; }

void NodeUsageRabbitMQ::Commit(const conf::Conf* old, const conf::Conf& accepted) {
  std::lock_guard l(mu_);
  const entity::RabbitMQConfiguration& next = accepted.confOption.rabbitMqOption;
  if (puller_) {
    if (old && old->confOption.rabbitMqOption == next) return;
    (void)puller_->Stop();
  }
  sub::RabbitMQSettings settings{next.rabbitUrl, next.rabbitExchangeName, next.exchangeType, next.routingKey,
                                 next.queueName};
  // An incomplete table leaves the stopped puller in place: the consumer is
  // idle until the table changes again.
  if (!settings.Complete()) return;
  puller_ = factory_(settings, logger_, kConsumerTag);
  (void)puller_->Start();  // cannot fail on a fresh puller; it connects in the background
  if (auto err = puller_->RegACK([this](const std::string& body) { return handleMQ(body); }); err) {
    logger_.Error("RegACK failed", logkit::Error(err));
  }
}

xerrors::Error NodeUsageRabbitMQ::handleMQ(const std::string& body) {
  (void)exit_ch_.TryRecv();
  Envelope env = ReadEnvelope(body);
  xerrors::Error err = Dispatch(env.instruct, env.data);
  exit_ch_.TrySend(1);
  return err;
}

xerrors::Error NodeUsageRabbitMQ::Dispatch(const std::string& instruct, std::string_view data) {
  // The certificate's private key travels in the data of "SendTls".
  if (instruct == "SendTls") {
    logger_.Info("data", logkit::String("instruct", instruct));
  } else {
    logger_.Info("data", logkit::String("msg", Truncated(data)), logkit::String("instruct", instruct));
  }

  const auto& table = Instructions();
  auto it = table.find(instruct);
  if (it == table.end()) {
    logger_.Warn("未知的指令", logkit::String("instruct", instruct));
    return {};
  }
  Outcome out = it->second.run(*inner_, data);
  if (!out.decoded) return out.err;
  if (instruct == "SetConfig") setNodeConfigHook(out.err);
  return it->second.returned ? out.err : xerrors::Error();
}

void NodeUsageRabbitMQ::setNodeConfigHook(const xerrors::Error& err) {
  sync_node_state_.Publish(err ? kSetNodeConfigFailed : kSetNodeConfigSucceeded);
}

std::shared_ptr<NodeUsageRabbitMQ> NewNodeUsageRabbitMQ(std::shared_ptr<httpsrv::NodeHTTPServer> inner,
                                                        logkit::Logger logger, std::shared_ptr<conf::Wrapper> wrapper,
                                                        sub::CenterSub& bus, PullerFactory factory) {
  auto consumer = std::make_shared<NodeUsageRabbitMQ>(std::move(inner), logger, bus, std::move(factory));
  wrapper->Subscript(consumer.get());
  consumer->Commit(nullptr, wrapper->Load());
  logger.Info("NodeUsageRabbitMQ New Finished");
  return consumer;
}

std::shared_ptr<NodeUsageRabbitMQ> NewNodeUsageRabbitMQ(std::shared_ptr<httpsrv::NodeHTTPServer> inner,
                                                        logkit::Logger logger, std::shared_ptr<conf::Wrapper> wrapper,
                                                        sub::CenterSub& bus) {
  return NewNodeUsageRabbitMQ(std::move(inner), std::move(logger), std::move(wrapper), bus, RabbitMQPullerFactory());
}

}  // namespace service
