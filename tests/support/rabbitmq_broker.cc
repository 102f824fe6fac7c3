#include "tests/support/rabbitmq_broker.h"

#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>

#include "common/rabbitmq/url.h"

extern char** environ;

namespace testsupport {
namespace {

xerrors::Error Fail(const std::string& what) { return xerrors::Error::Plain(what); }

xerrors::Error RunScript(const RabbitmqBroker& b, const char* command) {
  std::vector<std::string> args = {"/bin/bash", b.script, command, b.env_file};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (int rc = posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ); rc != 0) {
    return xerrors::Error::FromErrno("spawn rabbitmq_broker.sh", rc);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return xerrors::Error::FromErrno("wait for rabbitmq_broker.sh", errno);
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return Fail(std::string("rabbitmq_broker.sh ") + command + " failed");
  }
  return {};
}

amqp_bytes_t Bytes(const std::string& s) {
  amqp_bytes_t b;
  b.len = s.size();
  b.bytes = const_cast<char*>(s.data());
  return b;
}

}  // namespace

xerrors::Result<RabbitmqBroker> RabbitmqBroker::FromEnvironment() {
  const char* path = std::getenv(kBrokerEnvVariable);
  if (path == nullptr || *path == '\0') {
    return Fail(std::string(kBrokerEnvVariable) +
                " is not set: run this test through ctest (fixture rabbitmq_broker), or start a broker with "
                "tests/support/rabbitmq_broker.sh start FILE and set it to FILE");
  }
  return FromFile(path);
}

xerrors::Result<RabbitmqBroker> RabbitmqBroker::FromFile(const std::string& env_file) {
  std::ifstream in(env_file);
  if (!in) return Fail("cannot read broker description " + env_file + " (did rabbitmq_broker_start run?)");
  std::map<std::string, std::string> kv;
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    kv[line.substr(0, eq)] = line.substr(eq + 1);
  }
  RabbitmqBroker b;
  b.env_file = env_file;
  b.url = kv["RABBITMQ_TEST_URL"];
  b.amqp_port = std::atoi(kv["RABBITMQ_TEST_AMQP_PORT"].c_str());
  b.dir = kv["RABBITMQ_TEST_DIR"];
  b.nodename = kv["RABBITMQ_TEST_NODENAME"];
  b.script = kv["RABBITMQ_TEST_SCRIPT"];
  if (b.url.empty() || b.amqp_port == 0 || b.script.empty()) return Fail("incomplete broker description " + env_file);
  return b;
}

xerrors::Error RabbitmqBroker::Down() const { return RunScript(*this, "down"); }
xerrors::Error RabbitmqBroker::Up() const { return RunScript(*this, "up"); }

std::string UniqueName(std::string_view prefix) {
  static std::atomic<uint64_t> counter{0};
  static const uint64_t salt = std::random_device{}();
  return std::string(prefix) + "-" + std::to_string(::getpid()) + "-" + std::to_string(++counter) + "-" +
         std::to_string(salt % 1000000);
}

struct AmqpProbe::Impl {
  amqp_connection_state_t conn = nullptr;
  ~Impl() {
    if (conn != nullptr) {
      amqp_channel_close(conn, 1, AMQP_REPLY_SUCCESS);
      amqp_connection_close(conn, AMQP_REPLY_SUCCESS);
      amqp_destroy_connection(conn);
    }
  }
  xerrors::Error Check(const char* what) {
    amqp_rpc_reply_t r = amqp_get_rpc_reply(conn);
    if (r.reply_type == AMQP_RESPONSE_NORMAL) return {};
    if (r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION) {
      return Fail(std::string(what) + ": " + amqp_error_string2(r.library_error));
    }
    return Fail(std::string(what) + ": refused by the broker");
  }
};

AmqpProbe::AmqpProbe(const std::string& url) : impl_(std::make_unique<Impl>()) {
  auto u = rabbitmq::ParseURL(url);
  if (!u.ok()) {
    error_ = u.error();
    return;
  }
  impl_->conn = amqp_new_connection();
  amqp_socket_t* s = amqp_tcp_socket_new(impl_->conn);
  timeval tv{5, 0};
  if (amqp_socket_open_noblock(s, u->host.c_str(), u->port, &tv) != AMQP_STATUS_OK) {
    error_ = Fail("probe: cannot connect to the broker");
    return;
  }
  amqp_rpc_reply_t r = amqp_login(impl_->conn, u->vhost.c_str(), 0, 131072, 0, AMQP_SASL_METHOD_PLAIN,
                                  u->user.c_str(), u->password.c_str());
  if (r.reply_type != AMQP_RESPONSE_NORMAL) {
    error_ = Fail("probe: login failed");
    return;
  }
  amqp_channel_open(impl_->conn, 1);
  error_ = impl_->Check("probe: channel open");
}

AmqpProbe::~AmqpProbe() = default;

xerrors::Error AmqpProbe::DeclareQueue(const std::string& queue, bool durable) {
  amqp_queue_declare(impl_->conn, 1, Bytes(queue), 0, durable, 0, !durable, amqp_empty_table);
  return impl_->Check("queue declare");
}

xerrors::Error AmqpProbe::DeclareExchange(const std::string& exchange, const std::string& type, bool durable) {
  amqp_exchange_declare(impl_->conn, 1, Bytes(exchange), Bytes(type), 0, durable, 0, 0, amqp_empty_table);
  return impl_->Check("exchange declare");
}

xerrors::Error AmqpProbe::Bind(const std::string& queue, const std::string& exchange, const std::string& key) {
  amqp_queue_bind(impl_->conn, 1, Bytes(queue), Bytes(exchange), Bytes(key), amqp_empty_table);
  return impl_->Check("queue bind");
}

xerrors::Error AmqpProbe::Publish(const std::string& exchange, const std::string& key, const std::string& body) {
  amqp_basic_properties_t p{};
  p._flags = AMQP_BASIC_DELIVERY_MODE_FLAG;
  p.delivery_mode = 2;
  int st = amqp_basic_publish(impl_->conn, 1, Bytes(exchange), Bytes(key), 0, 0, &p, Bytes(body));
  if (st != AMQP_STATUS_OK) return Fail(std::string("publish: ") + amqp_error_string2(st));
  return {};
}

xerrors::Result<uint32_t> AmqpProbe::Ready(const std::string& queue) {
  amqp_queue_declare_ok_t* ok = amqp_queue_declare(impl_->conn, 1, Bytes(queue), 1, 0, 0, 0, amqp_empty_table);
  if (auto err = impl_->Check("queue declare (passive)"); err) return err;
  return ok->message_count;
}

xerrors::Result<uint32_t> AmqpProbe::Consumers(const std::string& queue) {
  amqp_queue_declare_ok_t* ok = amqp_queue_declare(impl_->conn, 1, Bytes(queue), 1, 0, 0, 0, amqp_empty_table);
  if (auto err = impl_->Check("queue declare (passive)"); err) return err;
  return ok->consumer_count;
}

xerrors::Error AmqpProbe::DeleteQueue(const std::string& queue) {
  amqp_queue_delete(impl_->conn, 1, Bytes(queue), 0, 0);
  return impl_->Check("queue delete");
}

xerrors::Result<std::optional<AmqpProbe::Got>> AmqpProbe::Get(const std::string& queue) {
  amqp_rpc_reply_t r = amqp_basic_get(impl_->conn, 1, Bytes(queue), 0);
  if (r.reply_type != AMQP_RESPONSE_NORMAL) return Fail("basic.get failed");
  if (r.reply.id == AMQP_BASIC_GET_EMPTY_METHOD) return std::optional<Got>();
  auto* m = static_cast<amqp_basic_get_ok_t*>(r.reply.decoded);
  Got g;
  g.delivery_tag = m->delivery_tag;
  g.redelivered = m->redelivered != 0;
  amqp_message_t msg;
  amqp_rpc_reply_t rr = amqp_read_message(impl_->conn, 1, &msg, 0);
  if (rr.reply_type != AMQP_RESPONSE_NORMAL) return Fail("reading the message failed");
  g.body.assign(static_cast<const char*>(msg.body.bytes), msg.body.len);
  amqp_destroy_message(&msg);
  return std::optional<Got>(std::move(g));
}

xerrors::Error AmqpProbe::Ack(uint64_t delivery_tag) {
  int st = amqp_basic_ack(impl_->conn, 1, delivery_tag, 0);
  if (st != AMQP_STATUS_OK) return Fail(std::string("ack: ") + amqp_error_string2(st));
  return {};
}

void AmqpProbe::Abandon() {
  if (impl_->conn == nullptr) return;
  // Destroying without the closing handshake just drops the socket.
  amqp_destroy_connection(impl_->conn);
  impl_->conn = nullptr;
}

}  // namespace testsupport
