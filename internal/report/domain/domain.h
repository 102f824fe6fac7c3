#pragma once
// domain: per-second totals per host of the uploaded access-log records
// (bytes to clients, requests, cache hits, requests per client address and
// per status code). The uploader's access-log task feeds every record with
// Handle; its flush task takes everything collected with ForceSend once a
// wall-clock second and sends it as one highAtsLog.
//
// Thread safety: Handle and ForceSend may be called from any thread; each is
// atomic with respect to the other, so every record counts in exactly one
// ForceSend.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "api/nodelog/v1/logger.pb.h"
#include "common/logkit/logkit.h"

namespace domain {

// The Unix second in which the response finished: floor((timestamp + cost) / 1000).
int64_t GetSecond(const nodelog::v1::rawAtsLog& record);

// The host of an access-log URL without its port; false when the URL does
// not parse. A host whose port cannot be split off gives an empty host.
bool HostOf(std::string_view raw_url, std::string* host);

class Collector {
 public:
  explicit Collector(logkit::Logger logger) : logger_(std::move(logger)) {}

  void Handle(const nodelog::v1::rawAtsLog& record);
  // The entries collected since the last call, in the order of their creation.
  std::vector<nodelog::v1::collectedSiteInfo> ForceSend();
  // Entries waiting for the next ForceSend.
  size_t Size() const;

 private:
  logkit::Logger logger_;
  mutable std::mutex mu_;
  std::map<std::string, size_t> index_;  // "%d-%s" of second and host -> position in entries_
  std::vector<nodelog::v1::collectedSiteInfo> entries_;
};

}  // namespace domain
