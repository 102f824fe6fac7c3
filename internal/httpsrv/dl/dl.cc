#include "internal/httpsrv/dl/dl.h"

#include <httplib.h>

#include <utility>

#include "api/corvane/v1/node_errors.h"
#include "internal/global/errors.h"
#include "pkg/xjson/printer.h"

namespace dl {

namespace {

constexpr const char kNotBuilt[] = "upload store is not built yet";

// Stands in for the upload store until it is built: nothing can be uploaded,
// so nothing can be taken, and the upload route says so.
class NotBuiltFileServer final : public FileServer {
 public:
  NotBuiltFileServer(logkit::Logger logger, std::string upload_tmp_prefix)
      : logger_(std::move(logger)), upload_tmp_prefix_(std::move(upload_tmp_prefix)) {}

  std::optional<File> TakeFile(const std::string&) override { return std::nullopt; }

  void RegUploadTmpFileForRouter(Router& router) override {
    router.Handle("POST", upload_tmp_prefix_ + "/upload", [logger = logger_](const httplib::Request&,
                                                                             httplib::Response& res) {
      auto err = global::ErrorWithDescribe(global::ResourceNotFound(), kNotBuilt);
      if (auto number = corvane::v1::NodeErrorReasonNumber(err.reason())) {
        err = global::ErrorWithReasonCode(err, *number);
      }
      xjson::Printer p(xjson::Options{.indent = false});
      p.BeginObject().Key("code").Int(err.code()).Key("reason").String(err.reason());
      p.Key("message").String(err.message()).Key("metadata").BeginObject();
      for (const auto& [k, v] : *err.metadata()) p.Key(k).String(v);
      p.EndObject().EndObject();
      res.status = err.code();
      res.set_content(p.Take(), "application/json");
      logger.Info("上次临时文件错误", logkit::Error(err));
    });
  }

 private:
  logkit::Logger logger_;
  std::string upload_tmp_prefix_;
};

}  // namespace

std::shared_ptr<FileServer> New(logkit::Logger logger, std::string /*prefix*/, std::string /*uploadStorePath*/,
                                std::string uploadTmpFilePrefix, std::string /*uploadFilePrefix*/,
                                std::string /*viewUploadFilePrefix*/) {
  return std::make_shared<NotBuiltFileServer>(logger.With(logkit::String("server", "DL")),
                                              std::move(uploadTmpFilePrefix));
}

}  // namespace dl
