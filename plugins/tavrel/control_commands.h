#pragma once
// The local control API that the node agent calls on the proxy: recognising
// a command, the file name of "_update_ip_data" and the "_get_proxy_stats"
// text. The proxy-facing side (running the commands on a transaction) is in
// local_commands.cc; this part is free of the proxy and tested on its own.
//
// Only a client whose socket address is the IPv4 loopback address
// 127.0.0.1 (also written as the IPv4-mapped IPv6 address) may send commands;
// the check is made on the socket address, never on a text form of it. A
// command path from any other client is an ordinary request.
//
// Thread safety: pure functions and plain values.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/src/socket_address.h"

namespace tavrel {

enum class LocalCommand {
  kUpdateConfig,     // "_update_config"
  kCacheControl,     // "_ats_cache_control"
  kUpdateIpData,     // "_update_ip_data"
  kGetProxyRunning,  // "_get_proxy_running"
  kGetProxyStats,    // "_get_proxy_stats"
};

inline constexpr char kCommandContentType[] = "text/json";
inline constexpr char kStatusOkBody[] = "{\"status\": \"ok\"}";
inline constexpr char kStatusFailBody[] = "{\"status\": \"fail\"}";

// Shared with sarvick_plugin (common/src/socket_address.h).
using cdn_common::isLocalControlClient;

// The command that `path` (the URL path without its leading "/") names,
// exactly and case-sensitively, when `client` may send commands.
std::optional<LocalCommand> recognizeLocalCommand(std::string_view path, const sockaddr* client);

// The database file that an "_update_ip_data" query names: everything after
// its first "file=" (or the whole query without one), percent-decoded.
std::string ipDataFileName(std::string_view query);

// Where that file may be loaded from: the runtime folder joined with a
// relative name, or an absolute name that lies inside the runtime folder.
// nullopt for an empty name, a ".." component, a NUL byte, or an absolute
// name elsewhere.
std::optional<std::string> ipDataPath(const std::string& runtime_dir, const std::string& name);

// The "_get_proxy_stats" text, one line per statistics record in the order
// the proxy reports them, then the proxy's version. Names and string values
// are JSON-escaped and a float that is not finite is written null, so the
// text is always valid JSON.
class ProxyStatsText {
 public:
  ProxyStatsText();
  void addInteger(std::string_view name, uint64_t value);
  void addFloat(std::string_view name, double value);
  // `value` null: a string record without a value.
  void addString(std::string_view name, const char* value);
  std::string finish(std::string_view server_version);

 private:
  std::string text_;
};

}  // namespace tavrel
