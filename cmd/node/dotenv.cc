/*
 * Reads the file line by line into a map, trimming and unquoting on the way, and only then copies
 * the map into the process environment.
 */
#include "cmd/node/dotenv.h"

#include <cstdlib>
#include <fstream>
#include <map>
#include <string_view>

namespace node {

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

void LoadDotEnv(const std::string& path) {
  std::ifstream in(path);
  if (!in) return;
  // Collecting first lets a later line replace an earlier one; calling setenv per line with
  // overwrite 0 would make the first line win.
  std::map<std::string, std::string> vars;
  std::string line;
  while (std::getline(in, line)) {
    std::string_view l = Trim(line);
    if (l.empty() || l.front() == '#') continue;
    if (l.rfind("export ", 0) == 0) l = Trim(l.substr(7));
    auto eq = l.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = Trim(l.substr(0, eq));
    std::string_view value = Trim(l.substr(eq + 1));
    if (name.empty()) continue;
    // The size check keeps a lone quote, which is both first and last character, from counting as
    // a pair.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    vars[std::string(name)] = std::string(value);
  }
  for (const auto& [name, value] : vars) ::setenv(name.c_str(), value.c_str(), /*overwrite=*/0);
}

}  // namespace node
