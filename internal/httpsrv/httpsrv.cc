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
// failing handler (status 500).
class UploadRouter final : public dl::Router {
 public:
  UploadRouter(logkit::Logger logger, std::unique_ptr<logkit::RotatingWriter> access_log)
      : logger_(std::move(logger)), access_log_(std::move(access_log)) {}

  void Handle(std::string_view method, std::string path, dl::RouteFn fn) override {
    routes_[std::string(method) + " " + path] = std::move(fn);
  }

  void Serve(const httplib::Request& req, httplib::Response& res, const std::string& path) {
    const auto start = std::chrono::steady_clock::now();
    auto it = routes_.find(req.method + " " + path);
    if (it == routes_.end()) {
      res.status = 404;
      res.set_content("404 page not found", "text/plain");
    } else {
      try {
        it->second(req, res);
      } catch (const std::exception& e) {
        logger_.Error("upload route failed", logkit::String("error", e.what()));
        res = httplib::Response();
        res.status = 500;
      }
    }
    Log(req, res, path, std::chrono::steady_clock::now() - start);
  }

 private:
  void Log(const httplib::Request& req, const httplib::Response& res, const std::string& path,
           std::chrono::steady_clock::duration latency) {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d - %H:%M:%S", &tm);
    const double ms = std::chrono::duration<double, std::milli>(latency).count();
    char line[1024];
    std::snprintf(line, sizeof line, "[UPLOAD] %s | %3d | %10.3fms | %15s | %-7s \"%s\"\n", stamp, res.status, ms,
                  req.remote_addr.c_str(), req.method.c_str(), path.c_str());
    std::fputs(line, stdout);
    std::fflush(stdout);
    if (access_log_) access_log_->Write(line);
  }

  logkit::Logger logger_;
  std::unique_ptr<logkit::RotatingWriter> access_log_;
  std::map<std::string, dl::RouteFn> routes_;  // filled before serving, then read only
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
    for (const auto& [k, v] : *se.metadata()) p.Key(k).String(url::RedactURLs(v));
  }
  p.EndObject();
  p.EndObject();
  res.status = status;
  res.set_content(p.Take(), "application/json");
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
      auto meta = se.metadata() ? std::make_shared<xerrors::Metadata>(*se.metadata())
                                : std::make_shared<xerrors::Metadata>();
      se = xerrors::Error::New(400, "CODEC", "Bad Request Data").WithMetadataMap(meta);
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
        stack = xstrings::CutForLog(url::RedactURLs(reply.error().ToString()), kMaxLoggedText);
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
  server->Mount("/dl", [router](const httplib::Request& req, httplib::Response& res, const std::string& path) {
    router->Serve(req, res, path);
  });

  RegisterNodeHTTPServer(*server, std::move(service), auth);
  return std::make_shared<HTTPWrapper>(std::move(server), std::move(logger));
}

}  // namespace httpsrv
