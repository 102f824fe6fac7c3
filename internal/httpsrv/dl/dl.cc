#include "internal/httpsrv/dl/dl.h"

#include <httplib.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <atomic>
#include <utility>

#include "internal/httpsrv/dl/cache.h"
#include "pkg/xfs/xfs.h"
#include "pkg/xjson/printer.h"

namespace dl {

namespace {

constexpr const char kPlainText[] = "text/plain; charset=utf-8";

// Why reading an upload stopped before its end.
enum class Stop { kNone, kNoName, kTooBig };

}  // namespace

// The store's state, shared with the routes it registered: a router may
// outlive the object that filled it.
class MemoryFileServer::Store {
 public:
  Store(logkit::Logger logger, std::string prefix, Limits limits)
      : logger_(std::move(logger)),
        prefix_(std::move(prefix)),
        limits_(limits),
        cache(limits.max_cost, limits.clock ? *limits.clock : xsync::SystemClock()) {}

  std::string AddFile(const std::string& id, const std::string& name, std::string data, xsync::Duration ttl,
                      const std::string& content_type);
  void UploadTmp(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader);
  uint64_t Receiving() const { return receiving_; }

 private:
  // The bytes one upload holds while it arrives, counted in the total of
  // every upload arriving.
  class Reservation {
   public:
    explicit Reservation(std::atomic<uint64_t>& total) : total_(total) {}
    ~Reservation() { total_ -= held_; }
    bool Grow(uint64_t n, uint64_t cap) {
      if (total_.fetch_add(n) + n > cap) {
        total_ -= n;
        return false;
      }
      held_ += n;
      return true;
    }

   private:
    std::atomic<uint64_t>& total_;
    uint64_t held_ = 0;
  };

  std::atomic<uint64_t> receiving_{0};
  logkit::Logger logger_;
  std::string prefix_;
  Limits limits_;

 public:
  Cache<File> cache;
};

MemoryFileServer::MemoryFileServer(logkit::Logger logger, std::string prefix, std::string uploadTmpFilePrefix,
                                   Limits limits)
    : upload_tmp_prefix_(std::move(uploadTmpFilePrefix)),
      store_(std::make_shared<Store>(std::move(logger), std::move(prefix), limits)) {}

MemoryFileServer::~MemoryFileServer() = default;

std::string MemoryFileServer::AddFile(const std::string& id, const std::string& name, std::string data,
                                      xsync::Duration ttl, const std::string& content_type) {
  return store_->AddFile(id, name, std::move(data), ttl, content_type);
}

std::string MemoryFileServer::Store::AddFile(const std::string& id, const std::string& name, std::string data,
                                      xsync::Duration ttl, const std::string& content_type) {
  File f{name, std::move(data), content_type};
  const uint64_t cost = f.Len();
  if (!cache.Set(id, std::move(f), cost, ttl)) {
    logger_.Warn("upload larger than the whole store is not kept", logkit::String("id", id));
  }
  return xfs::Clean(prefix_ + "/" + id + "/" + name);
}

std::optional<File> MemoryFileServer::GetFile(const std::string& id) { return store_->cache.Get(id); }

std::optional<File> MemoryFileServer::TakeFile(const std::string& id) { return store_->cache.Take(id); }

uint64_t MemoryFileServer::Receiving() const { return store_->Receiving(); }

void MemoryFileServer::RegUploadTmpFileForRouter(Router& router) {
  router.HandleReader("POST", upload_tmp_prefix_ + "/upload",
                      [store = store_](const httplib::Request& req, httplib::Response& res,
                                       const httplib::ContentReader& reader) { store->UploadTmp(req, res, reader); });
}

void MemoryFileServer::Store::UploadTmp(const httplib::Request& req, httplib::Response& res,
                                 const httplib::ContentReader& reader) {
  auto refuse = [&](int status, const std::string& text, const std::string& error) {
    res.status = status;
    res.set_content(text, kPlainText);
    // The rest of the body was never read: the connection cannot carry
    // another request.
    res.set_header("Connection", "close");
    logger_.Info("上次临时文件错误", logkit::String("error", error));
  };
  if (!req.is_multipart_form_data()) {
    refuse(400, "request Content-Type isn't multipart/form-data", "request Content-Type isn't multipart/form-data");
    return;
  }

  Stop stop = Stop::kNone;
  bool found = false, in_file = false;
  std::string name, data;
  Reservation held(receiving_);
  // Reading stops at the first byte over the limit, so memory holds at most
  // one upload's worth.
  const bool read = reader(
      [&](const httplib::MultipartFormData& part) {
        in_file = false;
        if (found || part.name != "file") return true;
        found = true;
        if (part.filename.empty()) {
          stop = Stop::kNoName;
          return false;
        }
        name = part.filename;
        in_file = true;
        return true;
      },
      [&](const char* chunk, size_t n) {
        if (!in_file) return true;  // other fields are not kept
        if (data.size() + n > limits_.max_upload || !held.Grow(n, limits_.max_receiving)) {
          stop = Stop::kTooBig;
          return false;
        }
        data.append(chunk, n);
        return true;
      });
  if (stop == Stop::kNoName) return refuse(400, "缺少文件名", "miss filename");
  if (stop == Stop::kTooBig) return refuse(400, "上传文件超出大小限制", "beyond limit");
  if (!read) return refuse(400, "multipart: malformed form data", "multipart: malformed form data");
  if (!found) return refuse(400, "http: no such file", "http: no such file");

  name = name.substr(name.rfind('/') == std::string::npos ? 0 : name.rfind('/') + 1);
  const std::string id = NewUUID();
  const std::string url = AddFile(id, name, std::move(data), limits_.ttl, "");
  xjson::Printer p(xjson::Options{.indent = false});
  p.BeginObject().Key("id").String(id).Key("url").String(url).EndObject();
  res.status = 200;
  res.set_content(p.Take(), "application/json; charset=utf-8");
}

std::string NewUUID() {
  uuid_t u;
  uuid_generate_random(u);
  char text[37];
  uuid_unparse_lower(u, text);
  return text;
}

std::shared_ptr<FileServer> New(logkit::Logger logger, std::string prefix, std::string /*uploadStorePath*/,
                                std::string uploadTmpFilePrefix, std::string /*uploadFilePrefix*/,
                                std::string /*viewUploadFilePrefix*/) {
  return std::make_shared<MemoryFileServer>(logger.With(logkit::String("server", "DL")), std::move(prefix),
                                            std::move(uploadTmpFilePrefix));
}

}  // namespace dl
