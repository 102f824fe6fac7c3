#pragma once
// dl: the upload store. Update packages reach the node in two steps: the
// control centre uploads the file ("POST /dl/tmp/upload", multipart form
// field "file") and receives an id, then orders Update with that id; the
// store hands each file over once (TakeFile).
//
// Files are kept in memory only, for 300 s each, within 2 GiB in total
// (counted by File::Len plus a fixed overhead per entry, so a flood of empty
// uploads is bounded too; the oldest entries are evicted first). Expired
// files are freed when their time is up, without waiting for a request, and
// the memory of a sweep that freed much goes back to the system. One upload
// holds at most 500 MiB and is read as it arrives, so a larger one is
// refused before it fills memory (from its Content-Length alone when that
// is larger than any acceptable form), and the uploads arriving at one time
// hold at most 2 GiB together. The form is read by a bounded, non-recursive
// reader (multipart.h). Nothing survives a restart. Ids are random (version
// 4) UUIDs. The upload route has no token check of its own: what it stores
// runs only through Update, which the token guards.
//
// The package also offers what the agent does not register: a view of a
// stored file ("GET" prefix/:id/:filename, conditional and range requests
// answered), and a disk variant: uploads written under uploadStorePath with a
// new name (a UUID and the upload's extension) and a static view of that
// folder. Every path the disk variant touches stays inside uploadStorePath.
//
// An upload's file part is never opened on its own: it is read as it
// arrives. A body that breaks off after the part began is answered 500
// ("读取上传文件数据失败: unexpected EOF" for the temporary upload, "读取上传的文件失败"
// for the disk variant, which also removes its file); one that breaks off
// before is a malformed form (400).
//
// Thread safety: every member may be called from any thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/logkit/logkit.h"
#include "internal/httpsrv/dl/multipart.h"

#include "pkg/xerrors/error.h"
#include "pkg/xfs/xfs.h"
#include "pkg/xsync/clock.h"

namespace httplib {
struct Request;
struct Response;
class ContentReader;
class Server;
}  // namespace httplib

namespace dl {

// One stored upload.
struct File {
  std::string Name;
  std::string Data;
  std::string ContentType;
  // The entry's cost in the store.
  size_t Len() const { return Name.size() + ContentType.size() + Data.size(); }
};

using RouteFn = std::function<void(const httplib::Request&, httplib::Response&)>;
// A route that reads the request body itself, as it arrives.
using ReaderRouteFn =
    std::function<void(const httplib::Request&, httplib::Response&, const httplib::ContentReader& reader)>;
// The values of a route pattern's parameters, by name (see MatchPattern).
using Params = std::map<std::string, std::string>;
using ParamRouteFn = std::function<void(const httplib::Request&, httplib::Response&, const Params& params)>;

// The router the HTTP server mounts the store's routes on; paths are relative
// to the router's mount point.
class Router {
 public:
  virtual ~Router() = default;
  virtual void Handle(std::string_view method, std::string path, RouteFn fn) = 0;
  virtual void HandleReader(std::string_view method, std::string path, ReaderRouteFn fn) = 0;
  // A route whose path is a pattern; the router matches it with MatchPattern
  // and hands over the values.
  virtual void HandleParams(std::string_view method, std::string pattern, ParamRouteFn fn) = 0;
};

// Matches a path (relative to the mount point) against a pattern: a ":name"
// segment takes one non-empty segment, a final "*name" segment takes the
// rest of the path from its slash on ("/*f" on "/a/b" gives f = "/a/b").
// Other segments match literally. Nothing when the path does not match.
std::optional<Params> MatchPattern(std::string_view pattern, std::string_view path);

// A reader over bytes it does not own, with a position; serves the ranges
// of a stored file. Not for concurrent use.
class BytesReader {
 public:
  explicit BytesReader(std::string_view data) : data_(data) {}
  // Copies min(n, remaining) bytes from the position and advances it; at
  // the end 0 and the error IsEOF tells.
  xerrors::Result<size_t> Read(char* buf, size_t n);
  // whence 0: from the start; 1: from the position; 2: back from the end
  // (the length minus offset). A new position outside 0..length fails with
  // "unexpected EOF" and leaves the position where it was.
  xerrors::Result<int64_t> Seek(int64_t offset, int whence);

 private:
  std::string_view data_;
  int64_t pos_ = 0;
};

// The end-of-data error of BytesReader::Read.
bool IsEOF(const xerrors::Error& err);

class FileServer {
 public:
  virtual ~FileServer() = default;
  // Returns the stored file and removes it, in one step.
  virtual std::optional<File> TakeFile(const std::string& id) = 0;
  // Registers "POST" uploadTmpFilePrefix + "/upload" on `router`.
  virtual void RegUploadTmpFileForRouter(Router& router) = 0;
};

// Limits of the in-memory store; the defaults are the agent's.
struct Limits {
  uint64_t max_upload = uint64_t{500} << 20;  // one upload, inclusive
  uint64_t max_cost = uint64_t{2} << 30;      // every stored File::Len
  // Bytes of every upload still arriving, together: the route takes no
  // token, so many uploads at once must not exhaust memory either.
  uint64_t max_receiving = uint64_t{2} << 30;
  xsync::Duration ttl = std::chrono::seconds(300);
  // What holding one entry costs besides File::Len: the map, order and
  // expiry nodes, the id copies and the shared File (about 600 bytes).
  uint64_t entry_overhead = 1024;
  // The form's bounds; a Content-Length over max_upload + form.max_other is
  // refused before the body is read.
  MultipartLimits form;
  xsync::Clock* clock = nullptr;  // null: the system clock; also runs the sweeps
  xfs::FileSystem* fs = nullptr;  // the disk variant's; null: the system's
};

// The route groups and folder of New.
struct Paths {
  std::string prefix = "file";
  std::string uploadStorePath;  // empty: the working folder
  std::string uploadTmpFilePrefix = "/tmp";
  std::string uploadFilePrefix;
  std::string viewUploadFilePrefix;
};

// The store. The agent registers only the temporary upload; the view routes
// and the disk variant are there for other servers.
class MemoryFileServer final : public FileServer {
 public:
  MemoryFileServer(logkit::Logger logger, Paths paths, Limits limits = {});
  MemoryFileServer(logkit::Logger logger, std::string prefix, std::string uploadTmpFilePrefix, Limits limits = {});
  ~MemoryFileServer() override;

  // Stores a file; a ttl of zero never expires. Returns prefix/id/name
  // (path-joined, no leading slash). A file larger than the whole store is
  // not kept.
  std::string AddFile(const std::string& id, const std::string& name, std::string data, xsync::Duration ttl,
                      const std::string& content_type);
  // The file, left in the store.
  std::optional<File> GetFile(const std::string& id);
  std::optional<File> TakeFile(const std::string& id) override;
  void RegUploadTmpFileForRouter(Router& router) override;
  // "GET" /prefix/:id/:filename: the stored file (the name in the path is
  // not looked at), with "Etag" "no-modify" in quotes and its content type
  // (else one the name's extension gives); conditional and range requests
  // are answered. An unknown id gets 404 "404 page not found". The file
  // stays in the store.
  void RegViewTmpFileForRouter(Router& router);
  // The same view route on a server of its own, under /prefix.
  void RegViewTmpFile(httplib::Server& server);
  // "POST" uploadFilePrefix + "/upload": the upload is written to
  // uploadStorePath/<new UUID><extension> (mode 0644) as it arrives and
  // answered with {"url": viewUploadFilePrefix/<stored name>}; a failed
  // write or a broken body removes the file. "GET" viewUploadFilePrefix +
  // "/*filename": a regular file of uploadStorePath (no folder listings, no
  // path out of the folder, symbolic links included), conditional and range
  // requests answered.
  void RegUploadFileForRouter(Router& router);
  // Bytes held by uploads still arriving.
  uint64_t Receiving() const;
  // What the store holds: entries, and their cost with the overheads.
  struct Usage {
    size_t entries = 0;
    uint64_t cost = 0;
  };
  Usage Held() const;

 private:
  class Store;
  std::shared_ptr<Store> store_;
};

// A new random (version 4) UUID in its 36-character text form.
std::string NewUUID();

// The agent passes "file", "", "/tmp", "", "" and registers only the
// temporary upload. The environment variable
// "corvane_upload_lifetime_seconds" (1 to 300) shortens the uploads' life,
// for probes of the memory they hold; unset, they live 300 s.
std::shared_ptr<FileServer> New(logkit::Logger logger, std::string prefix, std::string uploadStorePath,
                                std::string uploadTmpFilePrefix, std::string uploadFilePrefix,
                                std::string viewUploadFilePrefix);

}  // namespace dl
