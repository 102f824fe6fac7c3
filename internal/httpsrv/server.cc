#include "internal/httpsrv/server.h"

#include <httplib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <regex>
#include <utility>

#include "internal/httpsrv/body.h"
#include "internal/httpsrv/frontdoor.h"
#include "internal/httpsrv/protojson.h"
#include "internal/update/update.h"

namespace httpsrv {

namespace {

class JsonCodec final : public Codec {
 public:
  std::string_view Name() const override { return "json"; }
  xerrors::Error Unmarshal(std::string_view data, google::protobuf::Message* msg) const override {
    return UnmarshalJSON(data, msg);
  }
  xerrors::Result<std::string> Marshal(const google::protobuf::Message& msg) const override {
    return MarshalJSON(msg);
  }
};

// The protocol-buffer wire encoding, for clients that prefer it.
class ProtoCodec final : public Codec {
 public:
  std::string_view Name() const override { return "proto"; }
  xerrors::Error Unmarshal(std::string_view data, google::protobuf::Message* msg) const override {
    msg->Clear();
    // The wire format counts sizes in a signed 32-bit int.
    if (data.size() > static_cast<size_t>(INT_MAX)) return xerrors::Error::Plain("proto: message too large");
    if (!msg->ParseFromArray(data.data(), static_cast<int>(data.size()))) {
      msg->Clear();
      return xerrors::Error::Plain("proto: cannot parse invalid wire-format data");
    }
    return {};
  }
  xerrors::Result<std::string> Marshal(const google::protobuf::Message& msg) const override {
    std::string out;
    if (!msg.SerializeToString(&out)) return xerrors::Error::Plain("proto: cannot serialize message");
    return out;
  }
};

const JsonCodec kJson;
const ProtoCodec kProto;

std::string RegexEscape(std::string_view s) {
  static const std::string_view kSpecial = R"(\^$.|?*+()[]{})";
  std::string out;
  for (char c : s) {
    if (kSpecial.find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace

const Codec* CodecByName(std::string_view name) {
  if (name == kJson.Name()) return &kJson;
  if (name == kProto.Name()) return &kProto;
  return nullptr;
}

std::string ContentSubtype(std::string_view media_type) {
  auto left = media_type.find('/');
  if (left == std::string_view::npos) return {};
  auto right = media_type.find(';');
  if (right == std::string_view::npos) right = media_type.size();
  if (right < left) return {};
  return std::string(media_type.substr(left + 1, right - left - 1));
}

const Codec* CodecForRequest(const httplib::Request& req, const std::string& header) {
  size_t n = req.get_header_value_count(header.c_str());
  for (size_t i = 0; i < n; ++i) {
    if (const Codec* c = CodecByName(ContentSubtype(req.get_header_value(header.c_str(), i)))) return c;
  }
  return nullptr;
}

const Codec& ReplyCodec(const httplib::Request& req) {
  const Codec* c = CodecForRequest(req, "Accept");
  return c ? *c : static_cast<const Codec&>(kJson);
}

namespace {

// What the server knows of the request a worker is serving, beyond what
// cpp-httplib keeps: whether one of our handlers answered it, the body's
// encoding (taken out of the library's sight), and whether the connection
// must close after the reply. One per request, on the worker's stack.
struct Exchange {
  bool answered = false;
  bool body_read = false;
  bool close = false;
  std::string encoding;
};
thread_local Exchange* t_exchange = nullptr;

Exchange& Current() {
  static thread_local Exchange none;
  return t_exchange ? *t_exchange : none;
}

// The connection closes after this reply, and the reply says so.
void CloseAfter(httplib::Response& res) {
  Current().close = true;
  if (res.get_header_value("Connection") != "close") res.set_header("Connection", "close");
}

bool IsDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool IsRoutedMethod(std::string_view m) {
  return m == "GET" || m == "HEAD" || m == "POST" || m == "PUT" || m == "PATCH" || m == "DELETE" || m == "OPTIONS";
}

// Whether bytes of a body follow the head (the framing is checked first).
bool HasBody(const httplib::Request& req) {
  if (req.has_header("Transfer-Encoding")) return true;
  const std::string cl = req.get_header_value("Content-Length");
  return !cl.empty() && cl.find_first_not_of('0') != std::string::npos;
}

xerrors::Error BodyError(BodyStatus status, size_t max) {
  switch (status) {
    case BodyStatus::kTooLarge:
      return xerrors::Error::New(413, "PAYLOAD_TOO_LARGE",
                                 "request body larger than " + std::to_string(max) + " bytes");
    case BodyStatus::kBadEncoding:
      return xerrors::Error::New(400, "CODEC", "body unmarshal: corrupt compressed body");
    case BodyStatus::kReadFailed:
      return xerrors::Error::New(400, "BAD_REQUEST", "cannot read the request body");
    case BodyStatus::kOk:
      break;
  }
  return {};
}

// A whole reply that closes the connection, with `err` in the encoder's form:
// for answers given outside cpp-httplib.
std::string RawReply(const ErrorEncoder& encoder, const char* status_line, const xerrors::Error& err) {
  httplib::Request req;
  httplib::Response res;
  if (encoder) encoder(res, req, err);
  return std::string(status_line) + "\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(res.body.size()) + "\r\nConnection: close\r\n\r\n" + res.body;
}

std::chrono::milliseconds ToMillis(xsync::Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d);
}

}  // namespace

// cpp-httplib's request parser and router, fed by the front door's
// connections one request at a time.
class Server::Inner final : public httplib::Server {
 public:
  explicit Inner(std::string not_found) : not_found_(std::move(not_found)) {}

  // Serves the one request whose head `conn` holds; true to keep the
  // connection.
  bool ServeOne(Connection& conn, bool closing) {
    // A method that no route serves gets the 404 of an unknown route; the
    // library would refuse the ones it does not know with a bare 400.
    const std::string_view head = conn.Pending();
    if (!IsRoutedMethod(head.substr(0, head.find(' ')))) {
      conn.write(not_found_.data(), not_found_.size());
      return false;
    }
    Exchange ex;
    t_exchange = &ex;
    bool closed = false;
    const bool ok = process_request(conn, closing, closed, [&conn](httplib::Request& req) {
      conn.get_remote_ip_and_port(req.remote_addr, req.remote_port);
    });
    t_exchange = nullptr;
    // A reply that the library made itself (a head it could not parse) leaves
    // the stream at an unknown place.
    return ok && !closed && ex.answered && !ex.close;
  }

 private:
  const std::string not_found_;
};

RequestContext::RequestContext(httpsrv::Server& server, const httplib::Request& req, httplib::Response& res,
                               xsync::Context ctx, std::shared_ptr<middleware::ServerTransport> transport,
                               const httplib::ContentReader* reader)
    : server_(server),
      req_(req),
      res_(res),
      ctx_(std::move(ctx)),
      transport_(std::move(transport)),
      reader_(reader) {}

xerrors::Result<std::string_view> RequestContext::Body() const {
  if (!body_read_) {
    body_read_ = true;
    if (reader_) {
      Current().body_read = true;
      const size_t max = server_.options_.max_body_bytes;
      BodyStatus status = ReadBody(*reader_, res_, Current().encoding, max, &body_);
      if (status != BodyStatus::kOk) {
        body_.clear();
        body_err_ = BodyError(status, max);
        // The rest of the body is still on the wire.
        CloseAfter(res_);
      }
    }
  }
  if (body_err_) return body_err_;
  return std::string_view(body_);
}

xerrors::Error RequestContext::Bind(google::protobuf::Message* msg) const {
  const Codec* codec = CodecForRequest(req_, "Content-Type");
  if (!codec) {
    return xerrors::Error::New(400, "CODEC", "unregister Content-Type: " + req_.get_header_value("Content-Type"));
  }
  msg->Clear();
  auto body = Body();
  if (!body.ok()) return body.error();
  if (body->empty()) return {};
  if (auto err = codec->Unmarshal(*body, msg); err) {
    return xerrors::Error::New(400, "CODEC", "body unmarshal " + err.Text());
  }
  return {};
}

middleware::Handler RequestContext::Middleware(middleware::Handler h) const {
  return middleware::Chain(server_.options_.middleware, std::move(h));
}

void RequestContext::Result(int status, const google::protobuf::Message& reply) {
  const Codec& codec = ReplyCodec(req_);
  auto body = codec.Marshal(reply);
  if (!body.ok()) {
    Error(body.error());
    return;
  }
  res_.status = status;
  res_.set_content(*body, "application/" + std::string(codec.Name()));
}

void RequestContext::Error(const xerrors::Error& err) {
  if (server_.options_.error_encoder) {
    server_.options_.error_encoder(res_, req_, err);
  } else {
    res_.status = 500;
  }
}

Server::Server(ServerOptions options)
    : options_(std::move(options)),
      inner_(std::make_unique<Inner>(
          RawReply(options_.error_encoder, "HTTP/1.1 404 Not Found", middleware::NotFound()))) {
  address_ = update::LocalAddress(options_.listener);
  inner_->set_payload_max_length(options_.max_body_bytes);
  inner_->set_keep_alive_timeout(std::chrono::duration_cast<std::chrono::seconds>(options_.idle_timeout).count());
  // Before routing, with the head read and nothing of the body: the framing
  // checks, the methods no route serves, and the body's encoding, which the
  // routes unpack themselves (the library would unpack it without a limit).
  inner_->set_pre_routing_handler([this](const httplib::Request& creq, httplib::Response& res) {
    // The request object belongs to the connection's task and is not const
    // there.
    auto& req = const_cast<httplib::Request&>(creq);
    const size_t lengths = req.get_header_value_count("Content-Length");
    if (lengths > 1 || (lengths == 1 && !IsDigits(req.get_header_value("Content-Length")))) {
      Refuse(req, res, xerrors::Error::New(400, "BAD_REQUEST", "invalid Content-Length"));
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.get_header_value_count("Content-Encoding") > 1 ||
        !IsSupportedEncoding(req.get_header_value("Content-Encoding"))) {
      Refuse(req, res, xerrors::Error::New(415, "UNSUPPORTED_MEDIA_TYPE", "unsupported Content-Encoding"));
      return httplib::Server::HandlerResponse::Handled;
    }
    Current().encoding = req.get_header_value("Content-Encoding");
    req.headers.erase("Content-Encoding");
    // A request with neither Content-Length nor Transfer-Encoding has no body
    // (RFC 9112 6.3), but the library would read a POST, PUT, PATCH or DELETE
    // until the client closes, and answer 400 when it does not. Saying
    // "Content-Length: 0" makes it read the empty body the client sent.
    if (!req.has_header("Content-Length") && !req.has_header("Transfer-Encoding")) {
      req.set_header("Content-Length", "0");
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  FrontDoorOptions fo;
  fo.listener = options_.listener;
  fo.workers = options_.worker_threads;
  fo.max_queued = options_.max_queued;
  fo.max_connections = options_.max_connections;
  fo.head_timeout = ToMillis(options_.head_timeout);
  fo.idle_timeout = ToMillis(options_.idle_timeout);
  fo.read_timeout = ToMillis(options_.io_timeout);
  fo.write_timeout = ToMillis(options_.io_timeout);
  fo.queue_timeout = ToMillis(options_.queue_timeout);
  fo.busy_reply = RawReply(options_.error_encoder, "HTTP/1.1 503 Service Unavailable",
                           xerrors::Error::New(503, "SERVICE_UNAVAILABLE", "server busy"));
  door_ = std::make_unique<FrontDoor>(std::move(fo), [this](Connection& conn, bool closing) {
    return inner_->ServeOne(conn, closing);
  });
}

Server::~Server() {
  Stop();
}

std::string Server::Address() const { return address_; }

void Server::StopAccepting() { door_->StopAccepting(); }

size_t Server::Busy() const { return door_->Busy(); }

void Server::Refuse(const httplib::Request& req, httplib::Response& res, const xerrors::Error& err) {
  Current().answered = true;
  if (options_.error_encoder) {
    options_.error_encoder(res, req, err);
  } else {
    res.status = err.code();
  }
  CloseAfter(res);
}

void Server::NotFound(const httplib::Request& req, httplib::Response& res) {
  Current().answered = true;
  if (options_.error_encoder) {
    options_.error_encoder(res, req, middleware::NotFound());
  } else {
    res.status = 404;
  }
  if (HasBody(req)) CloseAfter(res);
}

void Server::Dispatch(const httplib::Request& req, httplib::Response& res, const RouteHandler& handler,
                      const httplib::ContentReader* reader) {
  Current().answered = true;
  auto [ctx, cancel] = xsync::WithTimeout(base_, options_.timeout);
  auto transport = std::make_shared<middleware::ServerTransport>();
  transport->kind = std::string(middleware::kKindHTTP);
  transport->headers.assign(req.headers.begin(), req.headers.end());
  RequestContext rc(*this, req, res, middleware::NewServerContext(ctx, transport), transport, reader);
  try {
    handler(rc);
  } catch (const std::exception& e) {
    // A failing operation must not take the connection's worker with it.
    rc.Error(xerrors::Error::Plain(std::string("handler failed: ") + e.what()));
  }
  cancel();
  // A body the route did not want is still on the wire.
  if (!Current().body_read && HasBody(req)) CloseAfter(res);
}

void Server::Route(std::string_view method, const std::string& path, RouteHandler handler) {
  auto plain = [this, handler](const httplib::Request& req, httplib::Response& res) {
    Dispatch(req, res, handler, nullptr);
  };
  auto reading = [this, handler = std::move(handler)](const httplib::Request& req, httplib::Response& res,
                                                      const httplib::ContentReader& reader) {
    Dispatch(req, res, handler, &reader);
  };
  const std::string pattern = RegexEscape(path);
  if (method == "GET") {
    inner_->Get(pattern, plain);
  } else if (method == "POST") {
    inner_->Post(pattern, reading);
  } else if (method == "PUT") {
    inner_->Put(pattern, reading);
  } else if (method == "PATCH") {
    inner_->Patch(pattern, reading);
  } else if (method == "DELETE") {
    inner_->Delete(pattern, reading);
  } else if (method == "OPTIONS") {
    inner_->Options(pattern, plain);
  }
}

void Server::Mount(const std::string& prefix, MountHandler handler) {
  const size_t strip = prefix.size();
  auto serve = [handler, strip](const httplib::Request& req, httplib::Response& res) {
    Current().answered = true;
    try {
      handler(req, res, req.path.substr(strip));
    } catch (const std::exception&) {
      res.status = 500;
    }
  };
  httplib::Server::Handler plain = [serve](const httplib::Request& req, httplib::Response& res) {
    serve(req, res);
    if (HasBody(req)) CloseAfter(res);
  };
  // The mounted router takes the request with its body read: unpacked and
  // limited like every other body.
  httplib::Server::HandlerWithContentReader reading = [this, serve](const httplib::Request& req,
                                                                    httplib::Response& res,
                                                                    const httplib::ContentReader& reader) {
    Current().answered = true;
    Current().body_read = true;
    auto& body = const_cast<httplib::Request&>(req).body;
    BodyStatus status = ReadBody(reader, res, Current().encoding, options_.max_body_bytes, &body);
    if (status != BodyStatus::kOk) {
      body.clear();
      res.status = BodyError(status, options_.max_body_bytes).code();
      CloseAfter(res);
      return;
    }
    serve(req, res);
  };
  const std::string pattern = RegexEscape(prefix) + "/.*";
  inner_->Get(pattern, plain);
  inner_->Post(pattern, reading);
  inner_->Put(pattern, reading);
  inner_->Patch(pattern, reading);
  inner_->Delete(pattern, reading);
  inner_->Options(pattern, plain);
}

// Registered before Mount's routes of the same prefix, since both take the
// body through a content reader and the first match wins.
void Server::MountReader(const std::string& prefix, MountReaderHandler handler) {
  const size_t strip = prefix.size();
  httplib::Server::HandlerWithContentReader fn = [handler = std::move(handler), strip](
                                                     const httplib::Request& req, httplib::Response& res,
                                                     const httplib::ContentReader& reader) {
    Current().answered = true;
    // The handler reads the body as it arrives, as sent: a packed body would
    // reach it unpacked by nobody.
    if (IsPackedEncoding(Current().encoding)) {
      res.status = 415;
      CloseAfter(res);
      return;
    }
    try {
      handler(req, res, req.path.substr(strip), reader);
    } catch (const std::exception&) {
      res.status = 500;
    }
    // The handler may stop reading early (a refused upload): the rest of the
    // body is not read, so the connection cannot carry another request.
    if (HasBody(req)) CloseAfter(res);
  };
  const std::string pattern = RegexEscape(prefix) + "/.*";
  inner_->Post(pattern, fn);
  inner_->Put(pattern, fn);
  inner_->Patch(pattern, fn);
  inner_->Delete(pattern, fn);
}

xerrors::Error Server::Start(const xsync::Context& base) {
  std::lock_guard l(mu_);
  if (started_) return xerrors::Error::Plain("http server already started");
  if (door_->listener() < 0) return xerrors::Error::Plain("http server has no listening socket");
  started_ = true;
  base_ = base;
  // Last, so every route and mount point is tried first: whatever is left
  // is not served by this node. The body of a request for nothing is not
  // read.
  httplib::Server::Handler not_found = [this](const httplib::Request& req, httplib::Response& res) {
    NotFound(req, res);
  };
  httplib::Server::HandlerWithContentReader not_found_reading =
      [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader&) {
        NotFound(req, res);
      };
  inner_->Get(".*", not_found);
  inner_->Post(".*", not_found_reading);
  inner_->Put(".*", not_found_reading);
  inner_->Patch(".*", not_found_reading);
  inner_->Delete(".*", not_found_reading);
  inner_->Delete(".*", not_found);
  inner_->Options(".*", not_found);
  thread_ = std::thread([this] {
    if (!door_->Run()) {
      serve_failed_ = true;
      if (options_.on_serve_error) options_.on_serve_error(xerrors::Error::Plain("accept on the listening socket failed"));
    }
  });
  return {};
}

xerrors::Error Server::Stop() {
  std::lock_guard l(mu_);
  door_->Stop();
  if (thread_.joinable()) thread_.join();
  if (serve_failed_) return xerrors::Error::Plain("http server stopped after a failure of its listening socket");
  return {};
}

}  // namespace httpsrv
