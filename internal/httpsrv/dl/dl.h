#pragma once
// dl: the upload store. Update packages reach the node in two steps: the
// control centre uploads the file ("POST /dl/tmp/upload") and receives an id,
// then orders Update with that id; the store hands each file over once.
//
// THE STORE IS NOT BUILT YET. This folder declares what the HTTP server and
// the service layer use of it, and New() returns a store that holds nothing:
// its upload route answers 404 with the catalogue error ResourceNotFound
// (describe "upload store is not built yet") and TakeFile finds nothing. A
// later change replaces New()'s result with the in-memory store; callers keep
// using this interface.
//
// Thread safety: every member may be called from any thread.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/logkit/logkit.h"

namespace httplib {
struct Request;
struct Response;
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

// The router the HTTP server mounts the store's routes on; paths are relative
// to the router's mount point.
class Router {
 public:
  virtual ~Router() = default;
  virtual void Handle(std::string_view method, std::string path, RouteFn fn) = 0;
};

class FileServer {
 public:
  virtual ~FileServer() = default;
  // Returns the stored file and removes it, in one step.
  virtual std::optional<File> TakeFile(const std::string& id) = 0;
  // Registers "POST" uploadTmpFilePrefix + "/upload" on `router`.
  virtual void RegUploadTmpFileForRouter(Router& router) = 0;
};

// The agent passes "file", "", "/tmp", "", "".
std::shared_ptr<FileServer> New(logkit::Logger logger, std::string prefix, std::string uploadStorePath,
                                std::string uploadTmpFilePrefix, std::string uploadFilePrefix,
                                std::string viewUploadFilePrefix);

}  // namespace dl
