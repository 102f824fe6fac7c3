#pragma once
// dl: the upload store. Update packages reach the node in two steps: the
// control centre uploads the file ("POST /dl/tmp/upload", multipart form
// field "file") and receives an id, then orders Update with that id; the
// store hands each file over once (TakeFile).
//
// Files are kept in memory only, for 300 s each, within 2 GiB in total
// (counted by File::Len; the oldest entries are evicted first); one upload
// holds at most 500 MiB and is read as it arrives, so a larger one is
// refused before it fills memory, and the uploads arriving at one time hold
// at most 2 GiB together. Nothing survives a restart. Ids are random
// (version 4) UUIDs. The upload route has no token check of its own: what it
// stores runs only through Update, which the token guards.
//
// Thread safety: every member may be called from any thread.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/logkit/logkit.h"

#include "pkg/xsync/clock.h"

namespace httplib {
struct Request;
struct Response;
class ContentReader;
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

// The router the HTTP server mounts the store's routes on; paths are relative
// to the router's mount point.
class Router {
 public:
  virtual ~Router() = default;
  virtual void Handle(std::string_view method, std::string path, RouteFn fn) = 0;
  virtual void HandleReader(std::string_view method, std::string path, ReaderRouteFn fn) = 0;
};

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
  xsync::Clock* clock = nullptr;  // null: the system clock
};

// The in-memory store. (The disk-upload variant and the view routes are not
// part of the agent: nothing registers them.)
class MemoryFileServer final : public FileServer {
 public:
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
  // Bytes held by uploads still arriving.
  uint64_t Receiving() const;

 private:
  class Store;
  std::string upload_tmp_prefix_;
  std::shared_ptr<Store> store_;
};

// A new random (version 4) UUID in its 36-character text form.
std::string NewUUID();

// The agent passes "file", "", "/tmp", "", "".
std::shared_ptr<FileServer> New(logkit::Logger logger, std::string prefix, std::string uploadStorePath,
                                std::string uploadTmpFilePrefix, std::string uploadFilePrefix,
                                std::string viewUploadFilePrefix);

}  // namespace dl
