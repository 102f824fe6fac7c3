#pragma once
// The HTTP service framework of the agent, over cpp-httplib: routes by exact
// verb and path, codecs chosen by Content-Type and Accept, the per-call
// transport and middleware chain, an error encoder, a per-request deadline,
// and start and graceful stop on a listening socket that the server adopts
// (it never opens one itself, so an inherited socket serves as well as a new
// one).
//
// Routing is an exact lookup of (method, path), HEAD served by GET's route,
// then the mount points by prefix; it runs before the library's own router,
// which sees only an empty path, so no regular expression runs over request
// text. Requests that match no route, and methods that no route serves, get
// the error encoder's form of 404 "not found". Routes under a mount point are
// handed to the mounted router with the prefix stripped (a path is at most
// the 8 KiB of a request line, and the mount is chosen by comparing its
// prefix).
//
// Stack: the workers run on stacks of `worker_stack_bytes` whatever the
// process's stack limit, and no step of a request takes stack in proportion
// to what the client sent. cpp-httplib parses a Range header with a regular
// expression before any handler runs, so a Range value longer than
// `max_range_bytes` is refused before it parses the head (416, in the
// encoder's form, connection closed); a shorter one is applied to the reply
// as the library does. A body-bearing route does not read a multipart form
// (400 "CODEC"): the library's form parser is not used outside the mounts.
//
// Hostile clients: connections are accepted and their request heads read by
// one thread with deadlines (frontdoor.h), so slow or idle clients hold no
// worker; complete requests wait in a bounded queue for the workers. A body
// is read only when the route asks for it (RequestContext::Bind, or a mount
// point), unpacked when compressed and limited to `max_body_bytes` unpacked
// (413). A request whose body is left unread is answered with "Connection:
// close" and its connection closed. Whether a connection stays open is
// decided just before each reply's head is written, and the reply says it: a
// reply written once the server stops or gives its socket up, and one the
// library made itself, says "Connection: close". Duplicate or non-numeric
// Content-Length headers get 400 and the connection is closed. A body that
// was still arriving when the server stopped or gave its socket up is not
// the client's fault: whatever the route made of it, the request is answered
// 503 "SERVICE_UNAVAILABLE" in the encoder's form, so the client may send it
// again, and the connection is closed.
//
// Thread safety: Route and Mount before Start; Start and Stop from any one
// task; handlers run concurrently on the server's worker threads.

#include <google/protobuf/message.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/httpsrv/middlewares/middleware.h"
#include "pkg/xerrors/error.h"
#include "pkg/xsync/context.h"

namespace httplib {
struct Request;
struct Response;
class ContentReader;
}  // namespace httplib

namespace httpsrv {

class FrontDoor;

// Writes the error reply of a failed call.
using ErrorEncoder = std::function<void(httplib::Response&, const httplib::Request&, const xerrors::Error&)>;

// A body encoding, named by the subtype of a media type ("json", "proto").
class Codec {
 public:
  virtual ~Codec() = default;
  virtual std::string_view Name() const = 0;
  virtual xerrors::Error Unmarshal(std::string_view data, google::protobuf::Message* msg) const = 0;
  virtual xerrors::Result<std::string> Marshal(const google::protobuf::Message& msg) const = 0;
};

// The codec of `name`, or null.
const Codec* CodecByName(std::string_view name);
// The text after the first "/" up to the first ";" ("" without a "/").
std::string ContentSubtype(std::string_view media_type);
// The codec of the first value of header `header` that names one, or null.
const Codec* CodecForRequest(const httplib::Request& req, const std::string& header);
// The reply codec: the one the Accept header names, JSON otherwise.
const Codec& ReplyCodec(const httplib::Request& req);

class Server;

// One request as a route handler sees it.
class RequestContext {
 public:
  // `reader` reads the body of the request; null when the request has none
  // to read (GET).
  RequestContext(Server& server, const httplib::Request& req, httplib::Response& res, xsync::Context ctx,
                 std::shared_ptr<middleware::ServerTransport> transport,
                 const httplib::ContentReader* reader = nullptr);

  const httplib::Request& request() const { return req_; }
  httplib::Response& response() { return res_; }
  // The request's context: the server's context with the per-request
  // deadline and the transport.
  const xsync::Context& ctx() const { return ctx_; }
  middleware::ServerTransport& transport() { return *transport_; }

  // Decodes the body into `msg` with the codec named by Content-Type; code 400
  // reason "CODEC" when none is named or the body does not decode, 413 when it
  // is larger than the server's limit (unpacked). An empty body leaves `msg`
  // empty. The body is read here, once.
  xerrors::Error Bind(google::protobuf::Message* msg) const;
  // The whole body, read on the first call.
  xerrors::Result<std::string_view> Body() const;
  // The server's middlewares around `h`.
  middleware::Handler Middleware(middleware::Handler h) const;
  // Writes `reply` with `status` in the codec that Accept names.
  void Result(int status, const google::protobuf::Message& reply);
  // Hands `err` to the server's error encoder.
  void Error(const xerrors::Error& err);

 private:
  Server& server_;
  const httplib::Request& req_;
  httplib::Response& res_;
  xsync::Context ctx_;
  std::shared_ptr<middleware::ServerTransport> transport_;
  const httplib::ContentReader* reader_;
  mutable bool body_read_ = false;
  mutable std::string body_;
  mutable xerrors::Error body_err_;
};

using RouteHandler = std::function<void(RequestContext&)>;
using MountHandler = std::function<void(const httplib::Request&, httplib::Response&, const std::string& path)>;
// A mount point's handler that reads the body itself, as it arrives.
using MountReaderHandler = std::function<void(const httplib::Request&, httplib::Response&, const std::string& path,
                                              const httplib::ContentReader& reader)>;

struct ServerOptions {
  // The listening socket; the server owns it from construction on.
  int listener = -1;
  ErrorEncoder error_encoder;
  // The deadline every request's context carries.
  xsync::Duration timeout = std::chrono::seconds(60);
  // Applied around every call, the first outermost.
  std::vector<middleware::Middleware> middleware;
  // Requests served at the same time; each request has a thread for its
  // whole duration (an update may run for minutes).
  size_t worker_threads = 64;
  // The stack of each of them, whatever the process's stack limit. Every
  // request of the process tests (orders decoded, logged and carried out, an
  // upload, an update running its script) is served on 256 KiB in the
  // instrumented build: eight times that.
  size_t worker_stack_bytes = size_t{2} << 20;
  // Longest Range value the library is given to parse (a valid one names a
  // few byte ranges).
  size_t max_range_bytes = 256;
  // Largest request body read, unpacked (uploads included).
  size_t max_body_bytes = size_t{600} << 20;
  // Slow and idle clients: the whole request head must arrive within
  // `head_timeout`; a kept-alive connection is closed after `idle_timeout`
  // without a next request; each read of a body and each write of a reply
  // waits at most `io_timeout`. Complete requests wait for a worker in a
  // queue of `max_queued` for at most `queue_timeout`, then get 503.
  // `max_connections` bounds the open connections.
  xsync::Duration head_timeout = std::chrono::seconds(10);
  xsync::Duration idle_timeout = std::chrono::seconds(5);
  xsync::Duration io_timeout = std::chrono::seconds(10);
  xsync::Duration queue_timeout = std::chrono::seconds(10);
  size_t max_queued = 1024;
  size_t max_connections = 4096;
  // After StopAccepting, how long a request head or body still arriving is
  // waited for (FrontDoorOptions::give_up_grace).
  xsync::Duration give_up_grace = std::chrono::milliseconds(250);
  // Called on the serving thread when serving ends otherwise than by Stop.
  std::function<void(const xerrors::Error&)> on_serve_error;
};

class Server {
 public:
  // What serves a request once it is routed; `reader` reads the body of a
  // POST, PUT, PATCH or DELETE and is null for the other methods.
  using Target = std::function<void(const httplib::Request&, httplib::Response&, const httplib::ContentReader*)>;

  explicit Server(ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  void Route(std::string_view method, const std::string& path, RouteHandler handler);
  // Every request whose path begins with `prefix` + "/" goes to `handler`
  // with the path after the prefix; the handler answers what it lacks.
  void Mount(const std::string& prefix, MountHandler handler);
  // Like Mount for POST, PUT, PATCH and DELETE, but the body is not read
  // before `handler` runs: the handler reads it through `reader` and may
  // stop early (an upload too large is refused as it arrives, not after the
  // body cap has been read into memory). Requests of other methods under
  // `prefix` go to a Mount handler of the same prefix; register this one
  // first. A body sent with a Content-Encoding is refused (415).
  void MountReader(const std::string& prefix, MountReaderHandler handler);

  // Serves on a thread of its own; every request's context derives from
  // `base`. Fails when already started or the socket is gone.
  xerrors::Error Start(const xsync::Context& base);
  // Stops accepting, lets the requests in progress finish and returns when
  // the serving thread has ended. The serving error, if any.
  xerrors::Error Stop();

  // Gives the listening socket up while serving on (see FrontDoor): for a
  // graceful hand-over, once new connections are steered to another member
  // of the socket's port-sharing group. Returns once the socket is closed.
  void StopAccepting();
  // Connections that hold a request (waiting for its head, queued, served
  // until the handler returns).
  size_t Busy() const;
  // After StopAccepting: waits until Busy is at most `exempt()`, or until
  // `deadline`; from then on a request that has not reached a worker is
  // refused (503), so none starts once the caller closes what requests use.
  void AwaitHeld(std::chrono::steady_clock::time_point deadline, const std::function<size_t()>& exempt);

  // The actual listening address ("127.0.0.1:18800"), empty when unknown.
  std::string Address() const;

 private:
  friend class RequestContext;
  class Inner;

  struct MountPoint {
    std::string prefix;
    std::map<std::string, Target, std::less<>> by_method;
  };

  const Target* Find(std::string_view method, std::string_view path) const;
  MountPoint& MountAt(const std::string& prefix);
  void ServeChosen(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader);
  void Dispatch(const httplib::Request& req, httplib::Response& res, const RouteHandler& handler,
                const httplib::ContentReader* reader);
  void NotFound(const httplib::Request& req, httplib::Response& res);
  void Refuse(const httplib::Request& req, httplib::Response& res, const xerrors::Error& err);

  ServerOptions options_;
  std::unique_ptr<Inner> inner_;
  std::unique_ptr<FrontDoor> door_;
  // Filled before Start, then only read. Exact routes by method and path.
  std::map<std::string, std::map<std::string, Target, std::less<>>, std::less<>> routes_;
  std::vector<MountPoint> mounts_;
  std::mutex mu_;
  xsync::Context base_ = xsync::Context::Background();
  std::thread thread_;
  std::atomic<bool> serve_failed_{false};
  bool started_ = false;
  std::string address_;
};

}  // namespace httpsrv
