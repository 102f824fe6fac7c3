/*
 * Recognizes the proxy's local control commands by request path, resolves the file name given for
 * an IP data update to a path below the runtime folder, and builds the statistics reply as JSON
 * text. ipDataFileName decodes the name out of a query, and ipDataPath turns such a name into a
 * full path or refuses it. ProxyStatsText is the only part with state: the add calls append
 * members to one string, and finish closes it.
 */
#include "plugins/tavrel/control_commands.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavrel {
namespace {

// Paths carry no leading slash and are compared whole. Each must start with '_', since
// recognizeLocalCommand turns away other paths before it looks at the table.
struct CommandName {
  std::string_view path;
  LocalCommand command;
};

// The order in which commands are tried.
constexpr CommandName kCommands[] = {
    {"_update_config", LocalCommand::kUpdateConfig},       {"_ats_cache_control", LocalCommand::kCacheControl},
    {"_update_ip_data", LocalCommand::kUpdateIpData},      {"_get_proxy_running", LocalCommand::kGetProxyRunning},
    {"_get_proxy_stats", LocalCommand::kGetProxyStats},
};

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes once, so "%252e" becomes "%2e". A malformed or cut-off escape such as "%zz" or a final
// "%4" stays as it is, and '+' is not turned into a blank.
std::string percentDecode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size()) {
      int hi = hexValue(in[i + 1]);
      int lo = hexValue(in[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(in[i]);
  }
  return out;
}

// Splits on "/" dropping empty and "." parts; false on a ".." part.
bool pathParts(std::string_view path, std::vector<std::string_view>& parts) {
  // "a//./b" yields a, b. The parts are views into the caller's text, which must outlive them.
  while (!path.empty()) {
    auto slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    path.remove_prefix(slash == std::string_view::npos ? path.size() : slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") return false;
    parts.push_back(part);
  }
  return true;
}

std::string quoted(std::string_view text) {
  // The replace handler swaps invalid UTF-8 for U+FFFD; the default one would throw.
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::optional<LocalCommand> recognizeLocalCommand(std::string_view path, const sockaddr* client) {
  // Every request asks; every command name starts with '_'.
  if (path.empty() || path.front() != '_') return std::nullopt;
  for (const CommandName& entry : kCommands) {
    if (path == entry.path) {
      // Tested only once a name has matched; another client gets the same nullopt as an unknown
      // path.
      if (!isLocalControlClient(client)) return std::nullopt;
      return entry.command;
    }
  }
  return std::nullopt;
}

// Without "file=" the whole query is the name; with it, everything after the first occurrence is,
// including any '&'.
std::string ipDataFileName(std::string_view query) {
  constexpr std::string_view kKey = "file=";
  auto at = query.find(kKey);
  if (at != std::string_view::npos) query.remove_prefix(at + kKey.size());
  return percentDecode(query);
}

// With runtime folder /opt/run, "data/x" gives /opt/run/data/x, and "/opt/run/x" gives itself.
// "/opt/runner/x" is refused because whole parts are compared, not a text prefix.
std::optional<std::string> ipDataPath(const std::string& runtime_dir, const std::string& name) {
  if (name.empty() || name.find('\0') != std::string::npos) return std::nullopt;
  std::vector<std::string_view> name_parts;
  if (!pathParts(name, name_parts) || name_parts.empty()) return std::nullopt;
  std::vector<std::string_view> root_parts;
  if (!pathParts(runtime_dir, root_parts)) return std::nullopt;
  std::string root;
  for (std::string_view part : root_parts) root.append("/").append(part);
  if (name.front() != '/') {
    std::string path = root;
    for (std::string_view part : name_parts) path.append("/").append(part);
    return path;
  }
  // An absolute name must lie below the runtime folder.
  if (name_parts.size() <= root_parts.size()) return std::nullopt;
  for (std::size_t i = 0; i < root_parts.size(); ++i) {
    if (name_parts[i] != root_parts[i]) return std::nullopt;
  }
  std::string path;
  for (std::string_view part : name_parts) path.append("/").append(part);
  return path;
}

ProxyStatsText::ProxyStatsText() : text_("{ \"global\": {\n") {}

// Each add ends with a comma, which is valid only because finish always appends "server" as the
// last member.
void ProxyStatsText::addInteger(std::string_view name, uint64_t value) {
  text_ += quoted(name);
  text_ += ": ";
  text_ += std::to_string(value);
  text_ += ",\n";
}

void ProxyStatsText::addFloat(std::string_view name, double value) {
  text_ += quoted(name);
  text_ += ": ";
  // JSON has no infinity or NaN, so those become null; %g keeps six significant digits, making
  // 1234567 print as 1.23457e+06.
  if (std::isfinite(value)) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%g", value);
    text_ += buf;
  } else {
    text_ += "null";
  }
  text_ += ",\n";
}

void ProxyStatsText::addString(std::string_view name, const char* value) {
  text_ += quoted(name);
  text_ += ": ";
  text_ += quoted(value != nullptr ? value : "");
  text_ += ",\n";
}

std::string ProxyStatsText::finish(std::string_view server_version) {
  std::string out = std::move(text_);
  out += "\"server\": ";
  out += quoted(server_version);
  out += "\n  }\n}\n";
  // A moved-from string has unspecified content. The opening brace comes only from the
  // constructor, so a further reply needs a new object.
  text_.clear();
  return out;
}

}  // namespace tavrel
