/*
 * Turns a transaction into the request part of a security event: the client address is looked up
 * for a location, numeric method and version become names, and the URL parts and User-Agent are
 * copied as text. siteOf stands apart, as it reads the shared configuration and takes that
 * configuration's lock.
 */
#include "plugins/firewall/request_fields.h"

#include <chrono>
#include <mutex>
#include <shared_mutex>

#include "common/src/ip_location.h"
#include "plugins/tavrel/config/global_config.h"

namespace firewall {

std::string siteOf(const tavrel::GlobalConfig& config, const std::string& host) {
  std::shared_lock lock(tavrel::g_config_rw_mutex);
  const tavrel::HostConfig* record = config.getCurrentHostConfig(host);
  // The returned string is built before the lock is released, so the caller never holds a pointer
  // into the configuration.
  return record == nullptr ? std::string() : record->host;
}

const char* methodName(int method, const char* unknown) {
  static constexpr const char* kNames[] = {"GET", "POST", "HEAD", "CONNECT", "DELETE",
                                           "OPTIONS", "PURGE", "PUT", "TRACE", "PUSH"};
  // Values count from 1 and the table from 0: 1 gives GET, 10 gives PUSH, while 0 and 11 fall
  // outside and give `unknown`.
  return method >= 1 && method <= 10 ? kNames[method - 1] : unknown;
}

const char* versionName(int version, const char* unknown) {
  static constexpr const char* kNames[] = {"HTTP/0.9", "HTTP/1.0", "HTTP/1.1", "HTTP/2", "HTTP/3"};
  return version >= 1 && version <= 5 ? kNames[version - 1] : unknown;
}

void setRequestFields(Event& event, const Transaction& transaction) {
  const std::string address = transaction.clientAddress();
  cdn_common::Location location;
  // When the lookup fails, the location field of the event is left as it was.
  if (cdn_common::IpLocation::getInstance().query(location, address) == cdn_common::IpLocation::kOk) {
    std::string text = location.fields[cdn_common::Location::kCountry];
    if (location.fields[cdn_common::Location::kCountryCode] == "CN") {
      text += location.fields[cdn_common::Location::kProvince];
    }
    event[Event::kLocation] = std::move(text);
  }
  event[Event::kIpV4] = address;
  event[Event::kDomain] = transaction.pristineHost();
  event[Event::kMethod] = methodName(transaction.method());
  event[Event::kHttpVersion] = versionName(transaction.httpVersion());
  event[Event::kPath] = transaction.path();
  event[Event::kQuery] = transaction.query();
  event[Event::kUserAgent] = transaction.header("User-Agent").value_or(std::string());
}

std::string nowMillisText() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

}  // namespace firewall
