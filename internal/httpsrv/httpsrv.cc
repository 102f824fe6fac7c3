#include "internal/httpsrv/httpsrv.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/text_format.h>
#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "api/corvane/v1/node_errors.h"
#include "common/logkit/rotating_writer.h"
#include "internal/global/errors.h"
#include "internal/httpsrv/selector.h"
#include "pkg/xnet/url/url.h"
#include "pkg/xstrings/xstrings.h"
#include "pkg/xjson/printer.h"

namespace httpsrv {

namespace {

namespace pb = google::protobuf;

// The longest value from a request that goes into a log entry.
constexpr size_t kMaxLoggedText = 4096;

// The upload router mounted under "/dl": its own request log (one line per
// request on standard output and in `http.accessLog`) and recovery from a
// failing handler (status 500). Routes that read their body as it arrives
// are reached through the server's reader mount.
class UploadRouter final : public dl::Router {
 public:
  UploadRouter(logkit::Logger logger, std::unique_ptr<logkit::RotatingWriter> access_log)
      : logger_(std::move(logger)), access_log_(std::move(access_log)) {}

  void Handle(std::string_view method, std::string path, dl::RouteFn fn) override {
    routes_[std::string(method) + " " + path] = std::move(fn);
  }
  void HandleReader(std::string_view method, std::string path, dl::ReaderRouteFn fn) override {
    reader_routes_[std::string(method) + " " + path] = std::move(fn);
  }
  void HandleParams(std::string_view method, std::string pattern, dl::ParamRouteFn fn) override {
    pattern_routes_.push_back({std::string(method), std::move(pattern), std::move(fn)});
  }

  // `reader` is null for requests whose body the server has read already.
  void Serve(const httplib::Request& req, httplib::Response& res, const std::string& path,
             const httplib::ContentReader* reader) {
    const auto start = std::chrono::steady_clock::now();
    const std::string key = req.method + " " + path;
    auto plain = routes_.find(key);
    auto streamed = reader ? reader_routes_.find(key) : reader_routes_.end();
    try {
      if (streamed != reader_routes_.end()) {
        streamed->second(req, res, *reader);
      } else if (plain != routes_.end()) {
        // The request object belongs to the connection's task; a plain
        // route expects the body read (within the server's body cap).
        if (reader) (*reader)([&req](const char* data, size_t n) {
          const_cast<httplib::Request&>(req).body.append(data, n);
          return true;
        });
        plain->second(req, res);
      } else if (auto [fn, params] = MatchPatternRoute(req.method, path); fn) {
        (*fn)(req, res, params);
      } else {
        res.status = 404;
        res.set_content("404 page not found", "text/plain");
      }
    } catch (const std::exception& e) {
      logger_.Error("upload route failed", logkit::String("error", e.what()));
      res = httplib::Response();
      res.status = 500;
    }
    Log(req, res, path, std::chrono::steady_clock::now() - start);
  }

 private:
  // One whole line per request: a long path is cut, the line end stays, so
  // the next entry never joins this one.
  void Log(const httplib::Request& req, const httplib::Response& res, const std::string& path,
           std::chrono::steady_clock::duration latency) {
    constexpr size_t kMaxField = 512;
    auto cut = [](const std::string& s) { return s.size() > kMaxField ? s.substr(0, kMaxField) + "..." : s; };
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d - %H:%M:%S", &tm);
    const double ms = std::chrono::duration<double, std::milli>(latency).count();
    char head[128];
    std::snprintf(head, sizeof head, "[UPLOAD] %s | %3d | %10.3fms | ", stamp, res.status, ms);
    char addr[64];
    std::snprintf(addr, sizeof addr, "%15s | ", cut(req.remote_addr).substr(0, 46).c_str());
    char method[32];
    std::snprintf(method, sizeof method, "%-7s ", req.method.substr(0, 16).c_str());
    const std::string line = std::string(head) + addr + method + "\"" + cut(path) + "\"\n";
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
    if (access_log_) access_log_->Write(line);
  }

  struct PatternRoute {
    std::string method, pattern;
    dl::ParamRouteFn fn;
  };
  // The first pattern route, in registration order, that matches.
  std::pair<const dl::ParamRouteFn*, dl::Params> MatchPatternRoute(const std::string& method,
                                                                   const std::string& path) const {
    for (const auto& r : pattern_routes_) {
      if (r.method != method) continue;
      if (auto params = dl::MatchPattern(r.pattern, path)) return {&r.fn, std::move(*params)};
    }
    return {nullptr, {}};
  }

  logkit::Logger logger_;
  std::unique_ptr<logkit::RotatingWriter> access_log_;
  // Filled before serving, then read only.
  std::map<std::string, dl::RouteFn> routes_;
  std::map<std::string, dl::ReaderRouteFn> reader_routes_;
  std::vector<PatternRoute> pattern_routes_;
};

// Errors are written as JSON whatever Accept names: the structured error has
// no schema message of its own to put on the wire otherwise.
void WriteError(httplib::Response& res, const xerrors::Error& se) {
  int status = se.code();
  if (status < 100 || status > 599) status = 500;
  xjson::Printer p(xjson::Options{.indent = false});
  p.BeginObject();
  p.Key("code").Int(se.code());
  p.Key("reason").String(se.reason());
  // An error text may quote an address the caller sent, with its password.
  p.Key("message").String(url::RedactURLs(se.message()));
  p.Key("metadata").BeginObject();
  if (se.metadata()) {
    for (const auto& [k, v] : se.metadata()->Snapshot()) p.Key(k).String(url::RedactURLs(v));
  }
  p.EndObject();
  p.EndObject();
  res.status = status;
  res.set_content(p.Take(), "application/json");
}

// An update's failure carries the script's whole output, which may echo
// the values of its environment (tokens, addresses with passwords): the
// request log leaves it out (the update logs it with those values masked).
xerrors::Error WithoutOutput(const xerrors::Error& err) {
  if (!err.structured() || !err.metadata() || !err.metadata()->Contains("output")) return err;
  xerrors::Metadata meta = err.metadata()->Snapshot();
  meta.erase("output");
  return err.WithMetadata(std::move(meta));
}

// Every text field of `msg` and its sub-messages with the passwords of the
// addresses in it hidden: any field may carry an address with credentials
// (heartAddr, upSatatUrl, an origin), not only the broker's.
void RedactURLFields(pb::Message& msg) {
  const pb::Descriptor* d = msg.GetDescriptor();
  const pb::Reflection* r = msg.GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    const pb::FieldDescriptor* f = d->field(i);
    if (f->cpp_type() == pb::FieldDescriptor::CPPTYPE_STRING && f->type() == pb::FieldDescriptor::TYPE_STRING) {
      if (f->is_repeated()) {
        for (int j = 0; j < r->FieldSize(msg, f); ++j) {
          std::string v = r->GetRepeatedString(msg, f, j);
          if (v.find("://") != std::string::npos) r->SetRepeatedString(&msg, f, j, url::RedactURLs(v));
        }
      } else if (r->HasField(msg, f) || !f->has_presence()) {
        std::string v = r->GetString(msg, f);
        if (v.find("://") != std::string::npos) r->SetString(&msg, f, url::RedactURLs(v));
      }
    } else if (f->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE) {
      if (f->is_map()) continue;  // the control API's schema has no maps
      if (f->is_repeated()) {
        for (int j = 0; j < r->FieldSize(msg, f); ++j) RedactURLFields(*r->MutableRepeatedMessage(&msg, f, j));
      } else if (r->HasField(msg, f)) {
        RedactURLFields(*r->MutableMessage(&msg, f));
      }
    }
  }
}

}  // namespace

ErrorEncoder withReasonCode(logkit::Logger logger) {
  return [logger = std::move(logger)](httplib::Response& res, const httplib::Request&, const xerrors::Error& err) {
    xerrors::Error se = xerrors::FromError(err);
    if (auto number = corvane::v1::NodeErrorReasonNumber(se.reason())) {
      se = global::ErrorWithReasonCode(se, *number);
    }
    if (se.code() == 400 && se.reason() == "CODEC") {
      logger.Warn("参数序列化错误", logkit::String("msg", xstrings::CutForLog(url::RedactURLs(se.message()),
                                                                              kMaxLoggedText)));
      se = xerrors::Error::New(400, "CODEC", "Bad Request Data")
               .WithMetadata(se.metadata() ? se.metadata()->Snapshot() : xerrors::Metadata());
      se = global::ErrorWithReasonCode(se, 400);
    }
    WriteError(res, se);
  };
}

std::string RedactedArgs(const pb::Message& req) {
  std::unique_ptr<pb::Message> copy(req.New());
  copy->CopyFrom(req);
  const pb::Descriptor* d = copy->GetDescriptor();
  const pb::Reflection* r = copy->GetReflection();
  auto clear = [&](const char* name) {
    if (const pb::FieldDescriptor* f = d->FindFieldByName(name)) r->ClearField(copy.get(), f);
  };
  if (d->full_name() == "corvane.v1.SetConnectionConfigReq") {
    clear("access_token");
    clear("rabbit_url");
    clear("bbr_ko_token");
  } else if (d->full_name() == "corvane.v1.SendTlsReq") {
    clear("key");
  } else if (d->full_name() == "corvane.v1.UpdateReq") {
    // The script's environment: names only, the values carry tokens and
    // addresses with passwords.
    if (const pb::FieldDescriptor* f = d->FindFieldByName("env")) {
      for (int i = 0; i < r->FieldSize(*copy, f); ++i) {
        std::string entry = r->GetRepeatedString(*copy, f, i);
        r->SetRepeatedString(copy.get(), f, i, entry.substr(0, entry.find('=')));
      }
    }
  }
  RedactURLFields(*copy);
  pb::TextFormat::Printer printer;
  printer.SetSingleLineMode(true);
  printer.SetUseUtf8StringEscaping(true);
  std::string out;
  printer.PrintToString(*copy, &out);
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return xstrings::CutForLog(out, kMaxLoggedText);
}

middleware::Middleware ServerLogging(logkit::Logger logger) {
  return [logger = std::move(logger)](middleware::Handler next) -> middleware::Handler {
    return [logger, next = std::move(next)](const xsync::Context& ctx, const pb::Message& req)
               -> xerrors::Result<middleware::Reply> {
      const auto start = ctx.clock().Now();
      auto reply = next(ctx, req);
      const auto latency = ctx.clock().Now() - start;
      std::string operation;
      if (auto tr = middleware::FromServerContext(ctx)) operation = tr->operation;
      int64_t code = 0;
      std::string reason, stack;
      if (!reply.ok()) {
        xerrors::Error se = xerrors::FromError(reply.error());
        code = se.code();
        reason = se.reason();
        stack = xstrings::CutForLog(url::RedactURLs(WithoutOutput(reply.error()).ToString()), kMaxLoggedText);
      }
      std::vector<logkit::Field> fields = {
          logkit::String("kind", "server"),
          logkit::String("component", "http"),
          logkit::String("operation", operation),
          logkit::String("args", RedactedArgs(req)),
          logkit::Int("code", code),
          logkit::String("reason", reason),
          logkit::String("stack", stack),
          logkit::Duration("latency", std::chrono::duration_cast<std::chrono::nanoseconds>(latency)),
      };
      const auto level = reply.ok() ? logkit::Level::kInfo : logkit::Level::kError;
      if (logger.Enabled(level)) logger.Write(level, "", std::source_location::current(), std::move(fields));
      return reply;
    };
  };
}

HTTPWrapper::HTTPWrapper(std::unique_ptr<Server> inner, logkit::Logger logger)
    : inner_(std::move(inner)), logger_(std::move(logger)) {}

xerrors::Error HTTPWrapper::Serve(const xsync::Context& ctx) {
  if (auto err = inner_->Start(ctx); err) return err;
  xsync::Select(ctx.clock(), {&ctx.Done()});
  return inner_->Stop();
}

std::shared_ptr<HTTPWrapper> New(const entity::HttpConfiguration& http, logkit::Logger logger, int listener,
                                 std::shared_ptr<dl::FileServer> upload, std::shared_ptr<NodeHTTPServer> service,
                                 std::shared_ptr<middlewares::Auth> auth) {
  if (http.accessToken.empty()) {
    logger.Warn(middlewares::kEmptyTokenWarning);
  }
  // The refused operations, once opened by the switch, need the token too:
  // the switch must not turn them into operations anybody may call.
  StandardSelectorMiddleware selector = NewSelectorMiddleware();
  selector.Add_rejectCall({middlewares::NewRejectCall(), auth->Middleware()});
  selector.Add_auth({auth->Middleware()});

  ServerOptions options;
  options.listener = listener;
  options.error_encoder = withReasonCode(logger);
  options.timeout = std::chrono::seconds(60);
  options.middleware = {ServerLogging(logger.With(logkit::String("SERVE", "http-srv"))), selector.Build()};
  options.on_serve_error = [logger](const xerrors::Error& err) {
    logger.Error("http server error", logkit::Error(err));
  };
  auto server = std::make_unique<Server>(std::move(options));

  std::unique_ptr<logkit::RotatingWriter> access_log;
  if (http.accessLog.empty()) {
    logger.Warn("http.accessLog is empty: the upload route's requests go to standard output only");
  } else {
    logkit::RotatingWriterOptions wo;
    wo.path = http.accessLog;
    wo.max_bytes = 10LL * 1024 * 1024;
    wo.max_age_days = 30;
    auto w = logkit::RotatingWriter::Open(std::move(wo));
    if (w.ok()) {
      access_log = std::move(*w);
    } else {
      logger.Warn("打开http访问日志失败", logkit::Error(w.error()), logkit::String("path", http.accessLog));
    }
  }
  auto router = std::make_shared<UploadRouter>(logger, std::move(access_log));
  upload->RegUploadTmpFileForRouter(*router);
  server->MountReader("/dl", [router](const httplib::Request& req, httplib::Response& res, const std::string& path,
                                      const httplib::ContentReader& reader) { router->Serve(req, res, path, &reader); });
  server->Mount("/dl", [router](const httplib::Request& req, httplib::Response& res, const std::string& path) {
    router->Serve(req, res, path, nullptr);
  });

  RegisterNodeHTTPServer(*server, std::move(service), auth);
  return std::make_shared<HTTPWrapper>(std::move(server), std::move(logger));
}

}  // namespace httpsrv
