#include "internal/httpsrv/server.h"

#include <httplib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <utility>

#include "internal/httpsrv/body.h"
#include "internal/httpsrv/frontdoor.h"
#include "internal/httpsrv/protojson.h"
#include "internal/update/update.h"
#include "pkg/xstrings/xstrings.h"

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
  // Chosen before the library routes the request, with the path it names;
  // the library's router meanwhile sees an empty path.
  const Server::Target* target = nullptr;
  std::string path;
  // The connection the request came on.
  Connection* conn = nullptr;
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

// A request that the server could not finish because it stops or hands its
// socket over (its body was still arriving): the client may send it again.
xerrors::Error Unavailable() { return xerrors::Error::New(503, "SERVICE_UNAVAILABLE", "server stopping"); }

// Whether the body read of the request being served was cut by the server.
bool CutByServer() { return Current().conn && Current().conn->cut(); }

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

std::string_view TrimHeaderSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

enum class HeadCheck { kOk, kUnterminated, kRangeTooLong };

// Looks at the request head in `pending` before cpp-httplib parses it. The
// library parses a Range value with a regular expression whose matching
// takes stack in proportion to the value's length, before any of our code
// runs, so an overlong one must be refused here. The library ends a head only
// at an empty CRLF line and skips header lines ended by a bare LF; a head
// that the front door took as complete without such an end would have the
// library read on from the socket, past what was checked: refused as well. A
// request line without CRLF is left to the library, which refuses it
// without reading further.
HeadCheck CheckHead(std::string_view pending, size_t max_range) {
  const size_t line_end = pending.find('\n');
  if (line_end == std::string_view::npos || line_end == 0 || pending[line_end - 1] != '\r') return HeadCheck::kOk;
  const size_t end = pending.find("\n\r\n", line_end);
  if (end == std::string_view::npos) return HeadCheck::kUnterminated;
  std::string_view lines = pending.substr(line_end + 1, end - line_end);
  while (!lines.empty()) {
    const size_t nl = lines.find('\n');
    const std::string_view line = lines.substr(0, nl);
    lines.remove_prefix(nl == std::string_view::npos ? lines.size() : nl + 1);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || !xstrings::EqualFold(TrimHeaderSpace(line.substr(0, colon)), "Range")) continue;
    // The library unescapes the value first, which only shortens it.
    if (TrimHeaderSpace(line.substr(colon + 1)).size() > max_range) return HeadCheck::kRangeTooLong;
  }
  return HeadCheck::kOk;
}

}  // namespace

// The answers ServeOne gives before the library sees the request.
struct RawReplies {
  std::string not_found;
  std::string bad_head;
  std::string range_too_long;
  size_t max_range = 0;
};

// cpp-httplib's request parser and body reader, fed by the front door's
// connections one request at a time. Its router is given one handler per
// method, on the empty path: the pre-routing step has chosen the route by an
// exact lookup and emptied the path, so no regular expression of the library
// ever runs over request text.
class Server::Inner final : public httplib::Server {
 public:
  explicit Inner(RawReplies replies) : replies_(std::move(replies)) {}

  // Serves the one request whose head `conn` holds; true to keep the
  // connection.
  bool ServeOne(Connection& conn, bool closing) {
    // A method that no route serves gets the 404 of an unknown route; the
    // library would refuse the ones it does not know with a bare 400.
    const std::string_view head = conn.Pending();
    if (!IsRoutedMethod(head.substr(0, head.find(' ')))) {
      conn.write(replies_.not_found.data(), replies_.not_found.size());
      return false;
    }
    switch (CheckHead(head, replies_.max_range)) {
      case HeadCheck::kOk:
        break;
      case HeadCheck::kUnterminated:
        conn.write(replies_.bad_head.data(), replies_.bad_head.size());
        return false;
      case HeadCheck::kRangeTooLong:
        conn.write(replies_.range_too_long.data(), replies_.range_too_long.size());
        return false;
    }
    Exchange ex;
    ex.conn = &conn;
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
  const RawReplies replies_;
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
    if (reader_ && req_.is_multipart_form_data()) {
      // The library would read it through its form parser, whose header
      // matching takes stack in proportion to a part's header line; no codec
      // takes a form anyway.
      body_err_ = xerrors::Error::New(400, "CODEC",
                                      "unregister Content-Type: " + req_.get_header_value("Content-Type"));
    } else if (reader_) {
      Current().body_read = true;
      const size_t max = server_.options_.max_body_bytes;
      BodyStatus status = ReadBody(*reader_, res_, Current().encoding, max, &body_);
      if (status != BodyStatus::kOk) {
        body_.clear();
        body_err_ = CutByServer() ? Unavailable() : BodyError(status, max);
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

namespace {

const char* const kBodyMethods[] = {"POST", "PUT", "PATCH", "DELETE"};

RawReplies MakeRawReplies(const ErrorEncoder& encoder, size_t max_range) {
  RawReplies r;
  r.not_found = RawReply(encoder, "HTTP/1.1 404 Not Found", middleware::NotFound());
  r.bad_head = RawReply(encoder, "HTTP/1.1 400 Bad Request",
                        xerrors::Error::New(400, "BAD_REQUEST", "malformed request head"));
  r.range_too_long = RawReply(encoder, "HTTP/1.1 416 Range Not Satisfiable",
                              xerrors::Error::New(416, "RANGE_NOT_SATISFIABLE",
                                                  "Range header longer than " + std::to_string(max_range) + " bytes"));
  r.max_range = max_range;
  return r;
}

}  // namespace

Server::Server(ServerOptions options)
    : options_(std::move(options)),
      inner_(std::make_unique<Inner>(MakeRawReplies(options_.error_encoder, options_.max_range_bytes))) {
  address_ = update::LocalAddress(options_.listener);
  inner_->set_payload_max_length(options_.max_body_bytes);
  inner_->set_keep_alive_timeout(std::chrono::duration_cast<std::chrono::seconds>(options_.idle_timeout).count());
  // Before routing, with the head read and nothing of the body: the framing
  // checks, the body's encoding, which the routes unpack themselves (the
  // library would unpack it without a limit), and the choice of the route.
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
    const Target* target = Find(req.method, req.path);
    if (!target) {
      // Whatever is left is not served by this node. The body of a request
      // for nothing is not read.
      NotFound(req, res);
      return httplib::Server::HandlerResponse::Handled;
    }
    Current().target = target;
    Current().path = std::move(req.path);
    req.path.clear();
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // Whatever answered the request (a route, a mount, the pre-routing step or
  // the library itself), just before the reply's head is written: whether
  // the connection stays open is decided here, as late as it can be, and the
  // reply says it. The front door closes the connection after the reply
  // exactly when the reply said so.
  inner_->set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
    Exchange& ex = Current();
    // A reply the library made itself (a head it could not parse) leaves the
    // stream at an unknown place; the server stopping or handing its socket
    // over takes no further request on the connection.
    if (!ex.answered || (ex.conn && ex.conn->Closing())) CloseAfter(res);
    if (ex.close) res.headers.erase("Keep-Alive");
    // The handler is done with whatever it used; the reply is written after.
    if (ex.conn) ex.conn->Answered();
  });
  // The library's router: one handler per method, on the path the
  // pre-routing step left (empty), which hands the request to the route
  // chosen there with its path back.
  httplib::Server::Handler plain = [this](const httplib::Request& req, httplib::Response& res) {
    ServeChosen(req, res, nullptr);
  };
  httplib::Server::HandlerWithContentReader reading = [this](const httplib::Request& req, httplib::Response& res,
                                                             const httplib::ContentReader& reader) {
    ServeChosen(req, res, &reader);
  };
  inner_->Get("", plain);  // HEAD as well
  inner_->Options("", plain);
  inner_->Post("", reading);
  inner_->Put("", reading);
  inner_->Patch("", reading);
  inner_->Delete("", reading);

  FrontDoorOptions fo;
  fo.listener = options_.listener;
  fo.workers = options_.worker_threads;
  fo.worker_stack_bytes = options_.worker_stack_bytes;
  fo.max_queued = options_.max_queued;
  fo.max_connections = options_.max_connections;
  fo.head_timeout = ToMillis(options_.head_timeout);
  fo.idle_timeout = ToMillis(options_.idle_timeout);
  fo.read_timeout = ToMillis(options_.io_timeout);
  fo.write_timeout = ToMillis(options_.io_timeout);
  fo.queue_timeout = ToMillis(options_.queue_timeout);
  fo.give_up_grace = ToMillis(options_.give_up_grace);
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

const Server::Target* Server::Find(std::string_view method, std::string_view path) const {
  // The library serves HEAD with the GET handlers.
  if (method == "HEAD") method = "GET";
  if (auto m = routes_.find(method); m != routes_.end()) {
    if (auto r = m->second.find(path); r != m->second.end()) return &r->second;
  }
  for (const auto& mount : mounts_) {
    const std::string& prefix = mount.prefix;
    if (path.size() <= prefix.size() || path[prefix.size()] != '/' || !path.starts_with(prefix)) continue;
    if (auto r = mount.by_method.find(method); r != mount.by_method.end()) return &r->second;
  }
  return nullptr;
}

void Server::ServeChosen(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader) {
  Exchange& ex = Current();
  if (!ex.target) {
    // Every request passes the pre-routing step, which chooses a route or
    // answers.
    NotFound(req, res);
    return;
  }
  const_cast<httplib::Request&>(req).path = std::move(ex.path);
  (*ex.target)(req, res, reader);
  if (CutByServer() && res.status != Unavailable().code()) {
    // Whatever the route made of a body that broke off, the break was the
    // server's doing.
    res.headers.clear();
    res.body.clear();
    res.status = -1;
    Refuse(req, res, Unavailable());
  }
}

void Server::StopAccepting() { door_->StopAccepting(); }

size_t Server::Busy() const { return door_->Busy(); }

void Server::AwaitHeld(std::chrono::steady_clock::time_point deadline, const std::function<size_t()>& exempt) {
  door_->AwaitHeld(deadline, exempt);
}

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
  // HEAD is served by GET's route.
  if (method == "HEAD" || !IsRoutedMethod(method)) return;
  Target target = [this, handler = std::move(handler)](const httplib::Request& req, httplib::Response& res,
                                                       const httplib::ContentReader* reader) {
    Dispatch(req, res, handler, reader);
  };
  // The first registration of a route wins.
  routes_[std::string(method)].emplace(path, std::move(target));
}

Server::MountPoint& Server::MountAt(const std::string& prefix) {
  for (auto& m : mounts_) {
    if (m.prefix == prefix) return m;
  }
  mounts_.push_back(MountPoint{prefix, {}});
  return mounts_.back();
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
  Target plain = [serve](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader*) {
    serve(req, res);
    if (HasBody(req)) CloseAfter(res);
  };
  // The mounted router takes the request with its body read: unpacked and
  // limited like every other body.
  Target reading = [this, serve](const httplib::Request& req, httplib::Response& res,
                                 const httplib::ContentReader* reader) {
    Current().answered = true;
    Current().body_read = true;
    auto& body = const_cast<httplib::Request&>(req).body;
    BodyStatus status = reader ? ReadBody(*reader, res, Current().encoding, options_.max_body_bytes, &body)
                               : BodyStatus::kReadFailed;
    if (status != BodyStatus::kOk) {
      body.clear();
      // A cut by the server is answered after the route (ServeChosen).
      res.status = BodyError(status, options_.max_body_bytes).code();
      CloseAfter(res);
      return;
    }
    serve(req, res);
  };
  MountPoint& mount = MountAt(prefix);
  // A method that MountReader registered first stays with it.
  mount.by_method.emplace("GET", plain);
  mount.by_method.emplace("OPTIONS", plain);
  for (const char* m : kBodyMethods) mount.by_method.emplace(m, reading);
}

void Server::MountReader(const std::string& prefix, MountReaderHandler handler) {
  const size_t strip = prefix.size();
  Target fn = [handler = std::move(handler), strip](const httplib::Request& req, httplib::Response& res,
                                                    const httplib::ContentReader* reader) {
    Current().answered = true;
    // The handler reads the body as it arrives, as sent: a packed body would
    // reach it unpacked by nobody.
    if (IsPackedEncoding(Current().encoding) || !reader) {
      res.status = 415;
      CloseAfter(res);
      return;
    }
    try {
      handler(req, res, req.path.substr(strip), *reader);
    } catch (const std::exception&) {
      res.status = 500;
    }
    // The handler may stop reading early (a refused upload): the rest of the
    // body is not read, so the connection cannot carry another request.
    if (HasBody(req)) CloseAfter(res);
  };
  MountPoint& mount = MountAt(prefix);
  for (const char* m : kBodyMethods) mount.by_method.emplace(m, fn);
}

xerrors::Error Server::Start(const xsync::Context& base) {
  std::lock_guard l(mu_);
  if (started_) return xerrors::Error::Plain("http server already started");
  if (door_->listener() < 0) return xerrors::Error::Plain("http server has no listening socket");
  started_ = true;
  base_ = base;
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
