#include "internal/httpsrv/dl/dl.h"

#include <fcntl.h>
#include <malloc.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <utility>
#include <vector>

#include "internal/httpsrv/dl/cache.h"
#include "internal/httpsrv/dl/multipart.h"
#include "internal/httpsrv/dl/serve.h"
#include "pkg/xjson/printer.h"

namespace dl {

namespace {

constexpr const char kPlainText[] = "text/plain; charset=utf-8";
constexpr const char kJsonText[] = "application/json; charset=utf-8";
// The least time between two sweeps of expired files.
constexpr xsync::Duration kSweepSpacing = std::chrono::seconds(1);
// Freed bytes after which a sweep hands memory back to the system.
constexpr uint64_t kTrimAfter = uint64_t{32} << 20;

// How taking the file part of an upload ended.
enum class Take {
  kOk,
  kNotMultipart,
  kMalformed,   // the form broke before the file part began
  kNoFile,
  kNoName,
  kTooBig,
  kBroken,      // the body broke while the file part arrived
  kSinkFailed,  // the receiver of the part refused it
};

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

// cpp-httplib hands a body that its Content-Type calls multipart to its own
// form parser, whichever reader the route calls, and that parser recurses
// over each part head's bytes. While it lives, the request's Content-Type
// is out of the library's sight, so the body reaches the route as it was
// sent. The request object belongs to the connection's task and is not
// const there.
class PlainBody {
 public:
  explicit PlainBody(const httplib::Request& req) : req_(const_cast<httplib::Request&>(req)) {
    auto [first, last] = req_.headers.equal_range("Content-Type");
    for (auto it = first; it != last; ++it) types_.push_back(std::move(it->second));
    req_.headers.erase(first, last);
  }
  ~PlainBody() {
    for (auto& t : types_) req_.headers.emplace("Content-Type", std::move(t));
  }
  PlainBody(const PlainBody&) = delete;
  PlainBody& operator=(const PlainBody&) = delete;

 private:
  httplib::Request& req_;
  std::vector<std::string> types_;
};

// Whether a body of `declared` bytes (a Content-Length) may hold a form
// whose file part is within `max_file`: the form's other bytes are bounded
// by the reader's limit. Overlong numbers are over any limit.
bool DeclaredWithin(const std::string& declared, uint64_t max_file, uint64_t max_other) {
  if (declared.empty()) return true;  // not declared: counted as it arrives
  uint64_t n = 0;
  for (char c : declared) {
    if (c < '0' || c > '9') return true;  // not a length: the framing's checks answer it
    if (n > (UINT64_MAX - 9) / 10) return false;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n <= max_file + max_other;
}

// Reads the multipart form field "file" as it arrives, handing its name to
// `begin` and its bytes to `data` (either may refuse). Other fields are read
// and dropped within the form's limits. Reading stops at the first byte over
// `max_bytes`; a declared length that no acceptable form has is refused
// before any byte of the body is read. `*form_error` is the reader's text
// for a form it refused (kMalformed).
Take TakeFilePart(const httplib::Request& req, const httplib::ContentReader& reader, uint64_t max_bytes,
                  const MultipartLimits& limits, const std::function<bool(const std::string& name)>& begin,
                  const std::function<bool(const char*, size_t)>& data, std::string* form_error) {
  if (!req.is_multipart_form_data()) return Take::kNotMultipart;
  if (!DeclaredWithin(req.get_header_value("Content-Length"), max_bytes, limits.max_other)) return Take::kTooBig;
  *form_error = kMalformedForm;
  auto boundary = MultipartBoundary(req.get_header_value("Content-Type"));
  if (!boundary) return Take::kMalformed;
  Take stop = Take::kOk;
  bool found = false;
  uint64_t size = 0;
  MultipartReader form(
      std::move(*boundary), limits,
      [&](const PartHead& part) {
        if (found || part.name != "file") return MultipartReader::Want::kSkip;
        found = true;
        if (part.filename.empty()) {
          stop = Take::kNoName;
          return MultipartReader::Want::kStop;
        }
        if (!begin(part.filename)) {
          stop = Take::kSinkFailed;
          return MultipartReader::Want::kStop;
        }
        return MultipartReader::Want::kData;
      },
      [&](const char* chunk, size_t n) {
        if (size + n > max_bytes) {
          stop = Take::kTooBig;
          return false;
        }
        size += n;
        if (!data(chunk, n)) {
          stop = Take::kSinkFailed;
          return false;
        }
        return true;
      });
  bool read;
  {
    PlainBody plain(req);
    read = reader([&](const char* chunk, size_t n) {
      const auto status = form.Feed(chunk, n);
      return status == MultipartReader::Status::kMore || status == MultipartReader::Status::kDone;
    });
  }
  if (stop != Take::kOk) return stop;
  if (form.status() == MultipartReader::Status::kFailed) {
    *form_error = form.error();
    // More bytes besides the file than a form may have: too large, as a
    // declared length over the limits is.
    if (form.error() == std::string_view(kFormTooLarge)) return Take::kTooBig;
    return Take::kMalformed;
  }
  if (!read || form.status() != MultipartReader::Status::kDone) return found ? Take::kBroken : Take::kMalformed;
  if (!found) return Take::kNoFile;
  return Take::kOk;
}

void PlainAnswer(httplib::Response& res, int status, const std::string& text) {
  res.status = status;
  res.set_content(text, kPlainText);
  // A refused upload's body was not read to its end: the connection cannot
  // carry another request.
  res.set_header("Connection", "close");
}

// The 400 answers shared by both upload routes, with the error they end
// with; false for the outcomes each route answers itself.
bool RefusePart(Take t, const std::string& form_error, httplib::Response& res, std::string* error) {
  std::string body;
  switch (t) {
    case Take::kNotMultipart: body = *error = "request Content-Type isn't multipart/form-data"; break;
    case Take::kMalformed: body = *error = form_error; break;
    case Take::kNoFile: body = *error = "http: no such file"; break;
    case Take::kNoName: body = "缺少文件名", *error = "miss filename"; break;
    case Take::kTooBig: body = "上传文件超出大小限制", *error = "beyond limit"; break;
    default: return false;
  }
  PlainAnswer(res, 400, body);
  return true;
}

constexpr char kLifetimeSetting[] = "corvane_upload_lifetime_seconds";

// A lifetime setting's seconds: 1 to 300, digits only.
std::optional<int> LifetimeSeconds(std::string_view text) {
  if (text.empty() || text.size() > 3) return std::nullopt;
  int n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n < 1 || n > 300) return std::nullopt;
  return n;
}

std::string BaseName(const std::string& name) {
  const auto slash = name.rfind('/');
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

std::string Rooted(const std::string& group, const std::string& rest) { return xfs::Clean("/" + group + rest); }

// Joins like a path join of the two: empty parts drop out, the result is
// cleaned.
std::string JoinPath(const std::string& a, const std::string& b) {
  if (a.empty()) return xfs::Clean(b);
  return xfs::Clean(a + "/" + b);
}

}  // namespace

// The store's state, shared with the routes it registered: a router may
// outlive the object that filled it.
class MemoryFileServer::Store : public std::enable_shared_from_this<Store> {
 public:
  Store(logkit::Logger logger, Paths paths, Limits limits)
      : logger_(std::move(logger)),
        paths_(std::move(paths)),
        limits_(limits),
        fs_(limits.fs ? *limits.fs : xfs::OsFs()),
        clock_(limits.clock ? *limits.clock : xsync::SystemClock()),
        cache(limits.max_cost, clock_, limits.entry_overhead) {}
  ~Store() {
    std::lock_guard l(sweep_mu_);
    sweep_timer_.Stop();
  }

  std::string AddFile(const std::string& id, const std::string& name, std::string data, xsync::Duration ttl,
                      const std::string& content_type);
  void UploadTmp(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader);
  void ViewTmp(const httplib::Request& req, httplib::Response& res, const std::string& id);
  void UploadDisk(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader);
  void ViewDisk(const httplib::Request& req, httplib::Response& res, const std::string& filename);
  uint64_t Receiving() const { return receiving_; }
  const Paths& paths() const { return paths_; }

 private:
  void RemoveStored(const std::string& path);
  // Arms the sweep for the next expiry, unless one is armed as early.
  void ScheduleSweep();
  // The sweep armed for `at`.
  void Sweep(xsync::TimePoint at);

  std::atomic<uint64_t> receiving_{0};
  logkit::Logger logger_;
  const Paths paths_;
  const Limits limits_;
  xfs::FileSystem& fs_;
  xsync::Clock& clock_;

  std::mutex sweep_mu_;
  xsync::Timer sweep_timer_;
  std::optional<xsync::TimePoint> sweep_at_;  // when the armed sweep runs
  std::optional<xsync::TimePoint> last_sweep_;
  uint64_t freed_since_trim_ = 0;

 public:
  // Entries are shared with the views that are sending them.
  Cache<std::shared_ptr<File>> cache;
};

MemoryFileServer::MemoryFileServer(logkit::Logger logger, Paths paths, Limits limits)
    : store_(std::make_shared<Store>(std::move(logger), std::move(paths), limits)) {}

MemoryFileServer::MemoryFileServer(logkit::Logger logger, std::string prefix, std::string uploadTmpFilePrefix,
                                   Limits limits)
    : MemoryFileServer(std::move(logger),
                       Paths{.prefix = std::move(prefix), .uploadTmpFilePrefix = std::move(uploadTmpFilePrefix)},
                       limits) {}

MemoryFileServer::~MemoryFileServer() = default;

std::string MemoryFileServer::AddFile(const std::string& id, const std::string& name, std::string data,
                                      xsync::Duration ttl, const std::string& content_type) {
  return store_->AddFile(id, name, std::move(data), ttl, content_type);
}

std::string MemoryFileServer::Store::AddFile(const std::string& id, const std::string& name, std::string data,
                                             xsync::Duration ttl, const std::string& content_type) {
  auto f = std::make_shared<File>(File{name, std::move(data), content_type});
  const uint64_t cost = f->Len();
  if (!cache.Set(id, std::move(f), cost, ttl)) {
    logger_.Warn("upload larger than the whole store is not kept", logkit::String("id", id));
  }
  ScheduleSweep();
  return xfs::Clean(paths_.prefix + "/" + id + "/" + name);
}

void MemoryFileServer::Store::ScheduleSweep() {
  const auto next = cache.NextExpiry();
  if (!next) return;
  std::lock_guard l(sweep_mu_);
  // Sweeps come at most once per spacing: a flood of uploads expires as a
  // flood, and one sweep takes what a second of it left.
  auto at = *next;
  if (last_sweep_) at = std::max(at, *last_sweep_ + kSweepSpacing);
  if (sweep_at_ && *sweep_at_ <= at) return;
  sweep_timer_.Stop();
  sweep_at_ = at;
  const auto wait = std::max(xsync::Duration::zero(), at - clock_.Now());
  sweep_timer_ = clock_.AfterFunc(wait, [weak = weak_from_this(), at] {
    if (auto self = weak.lock()) self->Sweep(at);
  });
}

void MemoryFileServer::Store::Sweep(xsync::TimePoint at) {
  {
    std::lock_guard l(sweep_mu_);
    // A sweep armed again in the meantime runs in its own time (one armed
    // for the same time is the same sweep).
    if (sweep_at_ != at) return;
    sweep_at_.reset();
    last_sweep_ = clock_.Now();
  }
  const uint64_t freed = cache.Sweep();
  bool trim = false;
  {
    std::lock_guard l(sweep_mu_);
    freed_since_trim_ += freed;
    // Many small entries, or files below the allocator's mapping threshold,
    // leave their memory in its free lists: give it back once much was
    // freed, or when the store has emptied.
    if (freed_since_trim_ >= kTrimAfter || (freed_since_trim_ > 0 && cache.Size() == 0)) {
      trim = true;
      freed_since_trim_ = 0;
    }
  }
  if (trim) ::malloc_trim(0);
  ScheduleSweep();
}

std::optional<File> MemoryFileServer::GetFile(const std::string& id) {
  auto f = store_->cache.Get(id);
  if (!f) return std::nullopt;
  return **f;
}

std::optional<File> MemoryFileServer::TakeFile(const std::string& id) {
  auto f = store_->cache.Take(id);
  if (!f) return std::nullopt;
  // Out of the store, only a view still sending it can share the entry.
  if (f->use_count() == 1) return std::move(**f);
  return **f;
}

uint64_t MemoryFileServer::Receiving() const { return store_->Receiving(); }

MemoryFileServer::Usage MemoryFileServer::Held() const {
  return Usage{store_->cache.Size(), store_->cache.Cost()};
}

void MemoryFileServer::RegUploadTmpFileForRouter(Router& router) {
  router.HandleReader("POST", store_->paths().uploadTmpFilePrefix + "/upload",
                      [store = store_](const httplib::Request& req, httplib::Response& res,
                                       const httplib::ContentReader& reader) { store->UploadTmp(req, res, reader); });
}

void MemoryFileServer::RegViewTmpFileForRouter(Router& router) {
  router.HandleParams("GET", Rooted(store_->paths().prefix, "/:id/:filename"),
                      [store = store_](const httplib::Request& req, httplib::Response& res, const Params& params) {
                        store->ViewTmp(req, res, params.at("id"));
                      });
}

void MemoryFileServer::RegViewTmpFile(httplib::Server& server) {
  // The prefix is literal text in the pattern.
  std::string prefix = Rooted(store_->paths().prefix, "");
  std::string quoted;
  for (char c : prefix) {
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) quoted += '\\';
    quoted += c;
  }
  if (quoted == "/") quoted.clear();
  server.Get(quoted + "/([^/]+)/([^/]+)", [store = store_](const httplib::Request& req, httplib::Response& res) {
    store->ViewTmp(req, res, req.matches[1].str());
  });
}

void MemoryFileServer::RegUploadFileForRouter(Router& router) {
  router.HandleReader("POST", store_->paths().uploadFilePrefix + "/upload",
                      [store = store_](const httplib::Request& req, httplib::Response& res,
                                       const httplib::ContentReader& reader) { store->UploadDisk(req, res, reader); });
  router.HandleParams("GET", Rooted(store_->paths().viewUploadFilePrefix, "/*filename"),
                      [store = store_](const httplib::Request& req, httplib::Response& res, const Params& params) {
                        store->ViewDisk(req, res, params.at("filename"));
                      });
}

void MemoryFileServer::Store::UploadTmp(const httplib::Request& req, httplib::Response& res,
                                        const httplib::ContentReader& reader) {
  std::string name, data;
  Reservation held(receiving_);
  std::string form_error;
  const Take t = TakeFilePart(
      req, reader, limits_.max_upload, limits_.form,
      [&](const std::string& n) {
        name = n;
        return true;
      },
      [&](const char* chunk, size_t n) {
        // Uploads arriving together share one budget; over it, this one
        // is refused as too big.
        if (!held.Grow(n, limits_.max_receiving)) return false;
        data.append(chunk, n);
        return true;
      },
      &form_error);
  if (t != Take::kOk) {
    std::string error;
    // Over the shared budget, the upload is refused as too big.
    if (!RefusePart(t == Take::kSinkFailed ? Take::kTooBig : t, form_error, res, &error)) {
      // The part was announced, and its bytes broke off.
      error = "unexpected EOF";
      PlainAnswer(res, 500, "读取上传文件数据失败: " + error);
    }
    logger_.Info("上次临时文件错误", logkit::String("error", error));
    return;
  }

  name = BaseName(name);
  const std::string id = NewUUID();
  const std::string url = AddFile(id, name, std::move(data), limits_.ttl, "");
  xjson::Printer p(xjson::Options{.indent = false});
  p.BeginObject().Key("id").String(id).Key("url").String(url).EndObject();
  res.status = 200;
  res.set_content(p.Take(), kJsonText);
}

void MemoryFileServer::Store::ViewTmp(const httplib::Request& req, httplib::Response& res, const std::string& id) {
  auto found = cache.Get(id);
  if (!found) {
    res.status = 404;
    res.set_content("404 page not found", kPlainText);
    return;
  }
  std::shared_ptr<File> file = std::move(*found);
  res.set_header("Etag", "\"no-modify\"");
  Content c;
  c.name = file->Name;
  c.content_type = file->ContentType;
  c.size = file->Data.size();
  c.etag = "\"no-modify\"";
  // Each range is read through the store's byte reader; the entry is kept
  // alive while the answer is sent.
  auto bytes = std::make_shared<BytesReader>(file->Data);
  c.read_at = [file, bytes](uint64_t off, char* buf, size_t n) -> xerrors::Result<size_t> {
    auto pos = bytes->Seek(static_cast<int64_t>(off), 0);
    if (!pos.ok()) return pos.error();
    return bytes->Read(buf, n);
  };
  ServeContent(req, res, std::move(c));
}

void MemoryFileServer::Store::RemoveStored(const std::string& path) {
  if (auto err = fs_.Remove(path); err) {
    logger_.Error("删除文件失败", logkit::String("error", err.Text()), logkit::String("path", path));
  }
}

void MemoryFileServer::Store::UploadDisk(const httplib::Request& req, httplib::Response& res,
                                         const httplib::ContentReader& reader) {
  std::string stored, path;
  std::unique_ptr<xfs::File> out;
  xerrors::Error create_err, write_err;
  std::string form_error;
  const Take t = TakeFilePart(
      req, reader, limits_.max_upload, limits_.form,
      [&](const std::string& name) {
        // The new name holds no folder part: a UUID and the extension of
        // the uploaded name's last part.
        const std::string base = BaseName(name);
        const auto dot = base.rfind('.');
        stored = NewUUID() + (dot == std::string::npos ? "" : base.substr(dot));
        path = JoinPath(paths_.uploadStorePath, stored);
        auto f = fs_.OpenFile(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (!f.ok()) {
          create_err = f.error();
          return false;
        }
        out = std::move(*f);
        return true;
      },
      [&](const char* chunk, size_t n) {
        write_err = out->Write(std::string_view(chunk, n));
        return !write_err;
      },
      &form_error);
  if (out) {
    if (auto err = out->Close(); err && !write_err && t == Take::kOk) write_err = err;
  }
  std::string error;
  if (RefusePart(t, form_error, res, &error)) {
    logger_.Info("获取上传文件失败", logkit::String("error", error));
    if (out) RemoveStored(path);  // over the limit after it was created
    return;
  }
  if (create_err) {
    PlainAnswer(res, 500, "未知错误");
    logger_.Error("创建文件失败", logkit::String("error", create_err.Text()));
    return;
  }
  if (t != Take::kOk || write_err) {
    PlainAnswer(res, 500, "读取上传的文件失败");
    logger_.Info("读取上传的文件失败", logkit::String("error", write_err ? write_err.Text() : "unexpected EOF"));
    RemoveStored(path);
    return;
  }
  xjson::Printer p(xjson::Options{.indent = false});
  p.BeginObject().Key("url").String(JoinPath(paths_.viewUploadFilePrefix, stored)).EndObject();
  res.status = 200;
  res.set_content(p.Take(), kJsonText);
}

void MemoryFileServer::Store::ViewDisk(const httplib::Request& req, httplib::Response& res,
                                       const std::string& filename) {
  auto not_found = [&] {
    res.status = 404;
    res.set_content("404 page not found", kPlainText);
  };
  // Rooted and cleaned, the name cannot climb out lexically; the resolved
  // path must still lie inside the folder (a symbolic link may not lead
  // out).
  const std::string rel = xfs::Clean("/" + filename);
  if (rel == "/") return not_found();
  char root_buf[PATH_MAX], file_buf[PATH_MAX];
  const std::string root = paths_.uploadStorePath.empty() ? "." : paths_.uploadStorePath;
  if (!::realpath(root.c_str(), root_buf)) return not_found();
  const std::string full = std::string(root_buf) + rel;
  if (!::realpath(full.c_str(), file_buf)) return not_found();
  const std::string resolved = file_buf;
  const std::string inside = std::string(root_buf) == "/" ? "/" : std::string(root_buf) + "/";
  if (resolved.compare(0, inside.size(), inside) != 0) return not_found();
  auto fd = std::make_shared<xfs::UniqueFd>(::open(resolved.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  struct stat st {};
  if (fd->get() < 0 || ::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) return not_found();
  Content c;
  c.name = resolved.substr(resolved.rfind('/') + 1);
  c.size = static_cast<uint64_t>(st.st_size);
  c.modified = st.st_mtim.tv_sec;
  c.read_at = [fd](uint64_t off, char* buf, size_t n) -> xerrors::Result<size_t> {
    for (;;) {
      const ssize_t got = ::pread(fd->get(), buf, n, static_cast<off_t>(off));
      if (got >= 0) return static_cast<size_t>(got);
      if (errno != EINTR) return xerrors::Error::FromErrno("read", errno);
    }
  };
  ServeContent(req, res, std::move(c));
}

// ---------------------------------------------------------------------------

xerrors::Result<size_t> BytesReader::Read(char* buf, size_t n) {
  const auto size = static_cast<int64_t>(data_.size());
  if (pos_ >= size) return xerrors::Error::Plain("EOF");
  const size_t count = std::min(n, static_cast<size_t>(size - pos_));
  std::copy_n(data_.data() + pos_, count, buf);
  pos_ += static_cast<int64_t>(count);
  return count;
}

xerrors::Result<int64_t> BytesReader::Seek(int64_t offset, int whence) {
  const auto size = static_cast<int64_t>(data_.size());
  int64_t base;
  switch (whence) {
    case 0: base = 0; break;
    case 1: base = pos_; break;
    case 2: base = size; offset = offset == INT64_MIN ? offset : -offset; break;
    default: return xerrors::Error::Plain("unexpected EOF");
  }
  // Offsets near the 64-bit limits must not wrap into range.
  if (offset == INT64_MIN || (offset > 0 && base > INT64_MAX - offset)) return xerrors::Error::Plain("unexpected EOF");
  const int64_t next = base + offset;
  if (next < 0 || next > size) return xerrors::Error::Plain("unexpected EOF");
  pos_ = next;
  return next;
}

bool IsEOF(const xerrors::Error& err) { return err && err.Text() == "EOF"; }

std::optional<Params> MatchPattern(std::string_view pattern, std::string_view path) {
  Params out;
  size_t pi = 0, si = 0;
  while (pi < pattern.size()) {
    if (si >= path.size() || pattern[pi] != path[si]) return std::nullopt;
    if (pattern[pi] != '/') {
      ++pi, ++si;
      continue;
    }
    ++pi, ++si;
    if (pi < pattern.size() && (pattern[pi] == ':' || pattern[pi] == '*')) {
      const bool rest = pattern[pi] == '*';
      const size_t end = pattern.find('/', pi);
      const std::string name(pattern.substr(pi + 1, end == std::string_view::npos ? end : end - pi - 1));
      if (rest) {
        if (end != std::string_view::npos) return std::nullopt;  // "*" ends a pattern
        out[name] = std::string(path.substr(si - 1));
        return out;
      }
      const size_t seg_end = std::min(path.find('/', si), path.size());
      if (seg_end == si) return std::nullopt;
      out[name] = std::string(path.substr(si, seg_end - si));
      si = seg_end;
      pi = end == std::string_view::npos ? pattern.size() : end;
    }
  }
  if (si != path.size()) return std::nullopt;
  return out;
}

std::string NewUUID() {
  uuid_t u;
  uuid_generate_random(u);
  char text[37];
  uuid_unparse_lower(u, text);
  return text;
}

std::shared_ptr<FileServer> New(logkit::Logger logger, std::string prefix, std::string uploadStorePath,
                                std::string uploadTmpFilePrefix, std::string uploadFilePrefix,
                                std::string viewUploadFilePrefix) {
  logger = logger.With(logkit::String("server", "DL"));
  Limits limits;
  if (const char* text = std::getenv(kLifetimeSetting)) {
    if (auto seconds = LifetimeSeconds(text)) {
      limits.ttl = std::chrono::seconds(*seconds);
      logger.Warn("uploads live shorter than 300 s", logkit::String(kLifetimeSetting, text));
    } else {
      logger.Warn("ignored: not a number of seconds from 1 to 300", logkit::String(kLifetimeSetting, text));
    }
  }
  return std::make_shared<MemoryFileServer>(logger,
                                            Paths{.prefix = std::move(prefix),
                                                  .uploadStorePath = std::move(uploadStorePath),
                                                  .uploadTmpFilePrefix = std::move(uploadTmpFilePrefix),
                                                  .uploadFilePrefix = std::move(uploadFilePrefix),
                                                  .viewUploadFilePrefix = std::move(viewUploadFilePrefix)},
                                            limits);
}

}  // namespace dl
