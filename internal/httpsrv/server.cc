#include "internal/httpsrv/server.h"

#include <httplib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <utility>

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

// cpp-httplib's server adopting a socket that is already bound and
// listening: the socket may come from an older process of the agent.
class Server::Inner final : public httplib::Server {
 public:
  explicit Inner(int fd) { svr_sock_ = fd; }
  ~Inner() override { Close(); }

  bool Serve() { return listen_after_bind(); }
  int fd() const { return svr_sock_; }
  // After a failed accept the library has closed the socket itself.
  void Forget() { svr_sock_ = INVALID_SOCKET; }

  // Stops accepting whether or not serving has begun: the accept loop ends
  // (or never starts) once the socket is gone, and the worker pool then
  // finishes the requests in progress.
  void Close() {
    int s = svr_sock_.exchange(INVALID_SOCKET);
    if (s != INVALID_SOCKET) {
      ::shutdown(s, SHUT_RDWR);
      ::close(s);
    }
  }
};

RequestContext::RequestContext(httpsrv::Server& server, const httplib::Request& req, httplib::Response& res,
                               xsync::Context ctx, std::shared_ptr<middleware::ServerTransport> transport)
    : server_(server), req_(req), res_(res), ctx_(std::move(ctx)), transport_(std::move(transport)) {}

xerrors::Error RequestContext::Bind(google::protobuf::Message* msg) const {
  const Codec* codec = CodecForRequest(req_, "Content-Type");
  if (!codec) {
    return xerrors::Error::New(400, "CODEC", "unregister Content-Type: " + req_.get_header_value("Content-Type"));
  }
  msg->Clear();
  if (req_.body.empty()) return {};
  if (auto err = codec->Unmarshal(req_.body, msg); err) {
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

Server::Server(ServerOptions options) : options_(std::move(options)), inner_(std::make_unique<Inner>(options_.listener)) {
  address_ = update::LocalAddress(options_.listener);
  const size_t threads = options_.worker_threads > 0 ? options_.worker_threads : 1;
  inner_->new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  inner_->set_payload_max_length(options_.max_body_bytes);
  // A request with neither Content-Length nor Transfer-Encoding has no body
  // (RFC 9112 6.3), but the library would read a POST, PUT, PATCH or DELETE
  // until the client closes, and answer 400 when it does not. Saying
  // "Content-Length: 0" makes it read the empty body the client sent. The
  // request object belongs to the connection's task and is not const there.
  inner_->set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
    if (!req.has_header("Content-Length") && !req.has_header("Transfer-Encoding")) {
      const_cast<httplib::Request&>(req).set_header("Content-Length", "0");
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
}

Server::~Server() {
  Stop();
}

std::string Server::Address() const { return address_; }

void Server::Dispatch(const httplib::Request& req, httplib::Response& res, const RouteHandler& handler) {
  auto [ctx, cancel] = xsync::WithTimeout(base_, options_.timeout);
  auto transport = std::make_shared<middleware::ServerTransport>();
  transport->kind = std::string(middleware::kKindHTTP);
  transport->headers.assign(req.headers.begin(), req.headers.end());
  RequestContext rc(*this, req, res, middleware::NewServerContext(ctx, transport), transport);
  try {
    handler(rc);
  } catch (const std::exception& e) {
    // A failing operation must not take the connection's worker with it.
    rc.Error(xerrors::Error::Plain(std::string("handler failed: ") + e.what()));
  }
  cancel();
}

void Server::Route(std::string_view method, const std::string& path, RouteHandler handler) {
  auto fn = [this, handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
    Dispatch(req, res, handler);
  };
  const std::string pattern = RegexEscape(path);
  if (method == "GET") {
    inner_->Get(pattern, fn);
  } else if (method == "POST") {
    inner_->Post(pattern, fn);
  } else if (method == "PUT") {
    inner_->Put(pattern, fn);
  } else if (method == "PATCH") {
    inner_->Patch(pattern, fn);
  } else if (method == "DELETE") {
    inner_->Delete(pattern, fn);
  } else if (method == "OPTIONS") {
    inner_->Options(pattern, fn);
  }
}

void Server::Mount(const std::string& prefix, MountHandler handler) {
  const size_t strip = prefix.size();
  httplib::Server::Handler fn = [handler = std::move(handler), strip](const httplib::Request& req,
                                                                       httplib::Response& res) {
    try {
      handler(req, res, req.path.substr(strip));
    } catch (const std::exception&) {
      res.status = 500;
    }
  };
  const std::string pattern = RegexEscape(prefix) + "/.*";
  inner_->Get(pattern, fn);
  inner_->Post(pattern, fn);
  inner_->Put(pattern, fn);
  inner_->Patch(pattern, fn);
  inner_->Delete(pattern, fn);
  inner_->Options(pattern, fn);
}

void Server::MountReader(const std::string& prefix, MountReaderHandler handler) {
  const size_t strip = prefix.size();
  httplib::Server::HandlerWithContentReader fn = [handler = std::move(handler), strip](
                                                     const httplib::Request& req, httplib::Response& res,
                                                     const httplib::ContentReader& reader) {
    try {
      handler(req, res, req.path.substr(strip), reader);
    } catch (const std::exception&) {
      res.status = 500;
    }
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
  if (inner_->fd() < 0) return xerrors::Error::Plain("http server has no listening socket");
  started_ = true;
  base_ = base;
  // Last, so every route and mount point is tried first: whatever is left
  // is not served by this node.
  httplib::Server::Handler not_found = [this](const httplib::Request& req, httplib::Response& res) {
    if (options_.error_encoder) {
      options_.error_encoder(res, req, middleware::NotFound());
    } else {
      res.status = 404;
    }
  };
  inner_->Get(".*", not_found);
  inner_->Post(".*", not_found);
  inner_->Put(".*", not_found);
  inner_->Patch(".*", not_found);
  inner_->Delete(".*", not_found);
  inner_->Options(".*", not_found);
  thread_ = std::thread([this] {
    bool ok = inner_->Serve();
    if (!ok && inner_->fd() >= 0) {
      inner_->Forget();
      serve_failed_ = true;
      if (options_.on_serve_error) options_.on_serve_error(xerrors::Error::Plain("accept on the listening socket failed"));
    }
  });
  return {};
}

xerrors::Error Server::Stop() {
  std::lock_guard l(mu_);
  inner_->Close();
  if (thread_.joinable()) thread_.join();
  if (serve_failed_) return xerrors::Error::Plain("http server stopped after a failure of its listening socket");
  return {};
}

}  // namespace httpsrv
