#pragma once
// The BBR kernel module: the configuration watcher that holds the module
// service's address and token, the fetch of a module built for this host,
// and (in bbr.cc) the render visit that writes the module file and announces
// the switch on "notify-bbr".
//
// The module is loaded into the kernel as root, so the fetch takes only what
// it can check:
//   - TLS peers are verified; no redirect is followed, and the download link
//     must stay on the service's own scheme, host and port;
//   - the bytes must be an ELF relocatable object whose "vermagic=" names the
//     running kernel's release;
//   - a "sha256" member of the service's reply must match when present;
//   - the module's SHA-256 is logged; the token never appears in a log or an
//     error; refused bytes are not stored.
// A plain-http service address still works (deployments use it); a warning
// says once per process that token and module travel unprotected.
//
// Thread safety: Verify and Commit run on the configuration's task; Start
// and get may be called from any task; several fetches may run at once.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/logkit/logkit.h"
#include "internal/atscfggen/derive.h"
#include "internal/conf/conf.h"
#include "pkg/xerrors/error.h"

namespace atscfggen {

class Generator;

// The release family from the text of /etc/redhat-release: "cent7", "cent8"
// or empty (also when the file cannot be read).
std::string TakeOs(const std::string& path);
// The kernel version ("3.10.0-1160") from /proc/version; "invalid kernel
// version" when the text holds none.
xerrors::Result<std::string> TakeKernelVersion(const std::string& path);
// The running kernel's full release (the word after "Linux version").
xerrors::Result<std::string> TakeKernelRelease(const std::string& path);
// Whether `bytes` is a kernel module built for `release`.
xerrors::Error CheckKernelModule(std::string_view bytes, std::string_view release);
// Lowercase hex digests (OpenSSL EVP).
std::string Sha256Hex(std::string_view bytes);
std::string Md5Hex(std::string_view bytes);

struct BbrFetchOptions {
  std::chrono::milliseconds requestTimeout{720'000};
  std::chrono::milliseconds downloadTimeout{120'000};
  // Largest reply of the module service and largest module.
  size_t maxReply = size_t{1} << 20;
  size_t maxModule = size_t{64} << 20;
  // Trusted CA file for tests (empty: the system's).
  std::string caFile;
};

class BbrWatcher final : public conf::Watcher {
 public:
  BbrWatcher(logkit::Logger logger, SystemPaths paths, BbrFetchOptions options = {});
  // Stops running fetches and waits for them.
  ~BbrWatcher() override;

  xerrors::Error Verify(const conf::Conf* old, const conf::Conf& proposed) override;
  void Commit(const conf::Conf* old, const conf::Conf& accepted) override;

  // Starts one fetch on a task of its own and returns.
  void Start(Generator& gen);
  // One fetch on the caller's task: stores a checked module and wakes the
  // render loop.
  void get(Generator& gen);

  // The file base of download links (tests).
  std::string fileAddr() const;

 private:
  const logkit::Logger logger_;
  const SystemPaths paths_;
  const BbrFetchOptions options_;
  mutable std::shared_mutex mu_;
  std::string getBBrAddr_;
  std::string getFileAddr_;
  std::string token_;
  std::atomic<bool> stopping_{false};
  std::once_flag plainWarned_;
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  std::mutex tasksMu_;
  std::vector<Task> tasks_;
};

}  // namespace atscfggen
