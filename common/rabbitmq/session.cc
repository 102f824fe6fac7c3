#include "common/rabbitmq/session.h"

#include <amqp.h>
#include <amqp_ssl_socket.h>
#include <amqp_tcp_socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace rabbitmq::internal {
namespace {

constexpr amqp_channel_t kChannel = 1;
constexpr int kFrameMax = 131072;
constexpr const char* kSystemCABundle = "/etc/ssl/certs/ca-certificates.crt";

timeval ToTimeval(std::chrono::milliseconds d) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(d.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
  return tv;
}

std::string Text(amqp_bytes_t b) {
  if (b.bytes == nullptr || b.len == 0) return {};
  return std::string(static_cast<const char*>(b.bytes), b.len);
}

amqp_bytes_t Bytes(const std::string& s) {
  amqp_bytes_t b;
  b.len = s.size();
  b.bytes = const_cast<char*>(s.data());
  return b;
}

std::string ExceptionText(int code, amqp_bytes_t text) {
  return "Exception (" + std::to_string(code) + ") Reason: \"" + Text(text) + "\"";
}

std::string LibraryText(int status) { return amqp_error_string2(status); }

}  // namespace

struct Session::Conn {
  amqp_connection_state_t state = nullptr;
  ~Conn() {
    if (state != nullptr) amqp_destroy_connection(state);
  }
};

Session::Session(std::unique_ptr<Conn> conn) : conn_(std::move(conn)) {}
Session::~Session() = default;

xerrors::Result<std::unique_ptr<Session>> Session::Open(const BrokerURL& url, const DialSettings& settings,
                                                       const std::string& display) {
  auto conn = std::make_unique<Conn>();
  conn->state = amqp_new_connection();
  if (conn->state == nullptr) return xerrors::Error::Plain("dial " + display + ": out of memory");
  amqp_connection_state_t state = conn->state;

  amqp_socket_t* socket = nullptr;
  if (url.tls) {
    socket = amqp_ssl_socket_new(state);
    if (socket != nullptr) {
      amqp_ssl_socket_set_verify_peer(socket, 1);
      amqp_ssl_socket_set_verify_hostname(socket, 1);
      if (::access(kSystemCABundle, R_OK) == 0) {
        int st = amqp_ssl_socket_set_cacert(socket, kSystemCABundle);
        if (st != AMQP_STATUS_OK) {
          return xerrors::Error::Plain("dial " + display + ": load CA bundle: " + LibraryText(st));
        }
      }
    }
  } else {
    socket = amqp_tcp_socket_new(state);
  }
  if (socket == nullptr) return xerrors::Error::Plain("dial " + display + ": cannot create socket");

  timeval connect_tv = ToTimeval(settings.connect_timeout);
  errno = 0;
  int st = amqp_socket_open_noblock(socket, url.host.c_str(), url.port, &connect_tv);
  if (st != AMQP_STATUS_OK) {
    int sys = errno;
    std::string text = "dial " + display + ": " + LibraryText(st);
    if (st == AMQP_STATUS_SOCKET_ERROR && sys != 0) text += " (" + std::string(std::strerror(sys)) + ")";
    return xerrors::Error::Plain(text);
  }

  timeval rpc_tv = ToTimeval(settings.rpc_timeout);
  amqp_set_handshake_timeout(state, &rpc_tv);
  amqp_set_rpc_timeout(state, &rpc_tv);

  std::vector<amqp_table_entry_t> entries;
  entries.reserve(settings.properties.size());
  for (const auto& [key, value] : settings.properties) {
    amqp_table_entry_t e{};
    e.key = Bytes(key);
    e.value.kind = AMQP_FIELD_KIND_UTF8;
    e.value.value.bytes = Bytes(value);
    entries.push_back(e);
  }
  amqp_table_t table;
  table.num_entries = static_cast<int>(entries.size());
  table.entries = entries.empty() ? nullptr : entries.data();

  const int heartbeat = static_cast<int>(std::min<int64_t>(settings.heartbeat.count(), 65535));
  amqp_rpc_reply_t login =
      amqp_login_with_properties(state, url.vhost.c_str(), 0, kFrameMax, heartbeat, &table, AMQP_SASL_METHOD_PLAIN,
                                 url.user.c_str(), url.password.c_str());
  if (login.reply_type != AMQP_RESPONSE_NORMAL) {
    std::string why;
    if (login.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION) {
      why = LibraryText(login.library_error);
    } else if (login.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION &&
               login.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
      auto* m = static_cast<amqp_connection_close_t*>(login.reply.decoded);
      why = ExceptionText(m->reply_code, m->reply_text);
    } else {
      why = "login refused";
    }
    return xerrors::Error::Plain("dial " + display + ": " + why);
  }

  std::unique_ptr<Session> session(new Session(std::move(conn)));
  amqp_channel_open(state, kChannel);
  if (auto err = session->Check("channel open"); err) return err;
  return session;
}

int Session::fd() const { return amqp_get_sockfd(conn_->state); }

int Session::heartbeat() const { return amqp_get_heartbeat(conn_->state); }

bool Session::Buffered() const {
  return amqp_frames_enqueued(conn_->state) || amqp_data_in_buffer(conn_->state);
}

xerrors::Error Session::Check(const char* what) {
  amqp_rpc_reply_t r = amqp_get_rpc_reply(conn_->state);
  switch (r.reply_type) {
    case AMQP_RESPONSE_NORMAL:
      return {};
    case AMQP_RESPONSE_NONE:
      connection_open_ = false;
      return xerrors::Error::Plain(std::string(what) + ": missing reply");
    case AMQP_RESPONSE_LIBRARY_EXCEPTION:
      connection_open_ = false;
      return xerrors::Error::Plain(std::string(what) + ": " + LibraryText(r.library_error));
    case AMQP_RESPONSE_SERVER_EXCEPTION:
      break;
  }
  if (r.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
    connection_open_ = false;
    auto* m = static_cast<amqp_connection_close_t*>(r.reply.decoded);
    std::string text = std::string(what) + ": " + ExceptionText(m->reply_code, m->reply_text);
    amqp_connection_close_ok_t ok{};
    amqp_send_method(conn_->state, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
    return xerrors::Error::Plain(text);
  }
  if (r.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
    channel_open_ = false;
    auto* m = static_cast<amqp_channel_close_t*>(r.reply.decoded);
    std::string text = std::string(what) + ": " + ExceptionText(m->reply_code, m->reply_text);
    amqp_channel_close_ok_t ok{};
    amqp_send_method(conn_->state, kChannel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
    return xerrors::Error::Plain(text);
  }
  channel_open_ = false;
  return xerrors::Error::Plain(std::string(what) + ": unexpected reply " + amqp_method_name(r.reply.id));
}

xerrors::Error Session::CheckStatus(const char* what, int status) {
  if (status == AMQP_STATUS_OK) return {};
  connection_open_ = false;
  return xerrors::Error::Plain(std::string(what) + ": " + LibraryText(status));
}

xerrors::Error Session::Qos(uint16_t prefetch_count) {
  if (!usable()) return xerrors::Error::Plain("qos: channel closed");
  amqp_basic_qos(conn_->state, kChannel, 0, prefetch_count, 0);
  return Check("qos");
}

xerrors::Result<std::string> Session::DeclareQueue(const std::string& name, bool durable, bool auto_delete) {
  if (!usable()) return xerrors::Error::Plain("queue declare: channel closed");
  amqp_queue_declare_ok_t* ok =
      amqp_queue_declare(conn_->state, kChannel, Bytes(name), 0, durable, 0, auto_delete, amqp_empty_table);
  if (auto err = Check("queue declare"); err) return err;
  return ok != nullptr ? Text(ok->queue) : name;
}

xerrors::Error Session::Consume(const std::string& queue, const std::string& consumer_tag, bool no_ack) {
  if (!usable()) return xerrors::Error::Plain("consume: channel closed");
  amqp_basic_consume(conn_->state, kChannel, Bytes(queue), Bytes(consumer_tag), 0, no_ack, 0, amqp_empty_table);
  return Check("consume");
}

xerrors::Error Session::Cancel(const std::string& consumer_tag) {
  if (!usable()) return xerrors::Error::Plain("cancel: channel closed");
  amqp_basic_cancel(conn_->state, kChannel, Bytes(consumer_tag));
  return Check("cancel");
}

xerrors::Error Session::DeclareExchange(const std::string& name, const std::string& type, bool durable) {
  if (!usable()) return xerrors::Error::Plain("exchange declare: channel closed");
  amqp_exchange_declare(conn_->state, kChannel, Bytes(name), Bytes(type), 0, durable, 0, 0, amqp_empty_table);
  return Check("exchange declare");
}

xerrors::Error Session::Bind(const std::string& queue, const std::string& exchange, const std::string& key) {
  if (!usable()) return xerrors::Error::Plain("queue bind: channel closed");
  amqp_queue_bind(conn_->state, kChannel, Bytes(queue), Bytes(exchange), Bytes(key), amqp_empty_table);
  return Check("queue bind");
}

xerrors::Error Session::Ack(uint64_t delivery_tag) {
  if (!usable()) return xerrors::Error::Plain("ack: channel closed");
  return CheckStatus("ack", amqp_basic_ack(conn_->state, kChannel, delivery_tag, 0));
}

xerrors::Error Session::Reject(uint64_t delivery_tag, bool requeue) {
  if (!usable()) return xerrors::Error::Plain("reject: channel closed");
  return CheckStatus("reject", amqp_basic_reject(conn_->state, kChannel, delivery_tag, requeue));
}

xerrors::Error Session::Publish(const std::string& exchange, const std::string& key, const std::string& body) {
  if (!usable()) return xerrors::Error::Plain("publish: channel closed");
  amqp_basic_properties_t props{};
  props._flags = 0;
  return CheckStatus("publish", amqp_basic_publish(conn_->state, kChannel, Bytes(exchange), Bytes(key), 0, 0,
                                                   &props, Bytes(body)));
}

Session::Event Session::Read() {
  if (!usable()) return Lost{connection_open_, xerrors::Error::Plain("channel or connection closed")};
  amqp_connection_state_t state = conn_->state;
  amqp_maybe_release_buffers(state);

  amqp_envelope_t env;
  timeval zero{0, 0};
  amqp_rpc_reply_t r = amqp_consume_message(state, &env, &zero, 0);
  if (r.reply_type == AMQP_RESPONSE_NORMAL) {
    Delivery d;
    d.consumer_tag = Text(env.consumer_tag);
    d.delivery_tag = env.delivery_tag;
    d.redelivered = env.redelivered != 0;
    d.body = Text(env.message.body);
    amqp_destroy_envelope(&env);
    return d;
  }
  if (r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION && r.library_error == AMQP_STATUS_TIMEOUT) return Idle{};
  if (r.reply_type != AMQP_RESPONSE_LIBRARY_EXCEPTION || r.library_error != AMQP_STATUS_UNEXPECTED_STATE) {
    connection_open_ = false;
    std::string why = r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION ? LibraryText(r.library_error)
                                                                      : std::string("unexpected reply");
    return Lost{false, xerrors::Error::Plain(why)};
  }

  // Something other than a delivery is next: take it and see what it is.
  amqp_frame_t frame;
  int st = amqp_simple_wait_frame_noblock(state, &frame, &zero);
  if (st == AMQP_STATUS_TIMEOUT) return Idle{};
  if (st != AMQP_STATUS_OK) {
    connection_open_ = false;
    return Lost{false, xerrors::Error::Plain(LibraryText(st))};
  }
  if (frame.frame_type != AMQP_FRAME_METHOD) return Idle{};
  switch (frame.payload.method.id) {
    case AMQP_CHANNEL_CLOSE_METHOD: {
      auto* m = static_cast<amqp_channel_close_t*>(frame.payload.method.decoded);
      std::string text = ExceptionText(m->reply_code, m->reply_text);
      amqp_channel_close_ok_t ok{};
      amqp_send_method(state, frame.channel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
      channel_open_ = false;
      return Lost{true, xerrors::Error::Plain(text)};
    }
    case AMQP_CONNECTION_CLOSE_METHOD: {
      auto* m = static_cast<amqp_connection_close_t*>(frame.payload.method.decoded);
      std::string text = ExceptionText(m->reply_code, m->reply_text);
      amqp_connection_close_ok_t ok{};
      amqp_send_method(state, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
      connection_open_ = false;
      return Lost{false, xerrors::Error::Plain(text)};
    }
    case AMQP_BASIC_CANCEL_METHOD: {
      auto* m = static_cast<amqp_basic_cancel_t*>(frame.payload.method.decoded);
      return Cancelled{Text(m->consumer_tag)};
    }
    case AMQP_BASIC_RETURN_METHOD: {
      // A returned message still carries its content frames: read them so
      // the stream stays in step.
      amqp_message_t msg;
      amqp_rpc_reply_t rr = amqp_read_message(state, frame.channel, &msg, 0);
      if (rr.reply_type == AMQP_RESPONSE_NORMAL) amqp_destroy_message(&msg);
      return Idle{};
    }
    default:
      return Idle{};
  }
}

xerrors::Error Session::Close() {
  if (!connection_open_) return {};
  if (channel_open_) {
    channel_open_ = false;
    amqp_channel_close(conn_->state, kChannel, AMQP_REPLY_SUCCESS);
  }
  connection_open_ = false;
  amqp_rpc_reply_t r = amqp_connection_close(conn_->state, AMQP_REPLY_SUCCESS);
  if (r.reply_type == AMQP_RESPONSE_NORMAL) return {};
  if (r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION) {
    return xerrors::Error::Plain("connection close: " + LibraryText(r.library_error));
  }
  return xerrors::Error::Plain("connection close: refused by the broker");
}

}  // namespace rabbitmq::internal
