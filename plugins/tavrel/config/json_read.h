#pragma once
// Value readers of the plug-in JSON files (internal to the configuration).
//
// The files are written by the node agent; the readers take every member they
// use as required and convert values the way the loader has always accepted
// them, with the JSON library's own messages on failure (they reach the
// "_update_config" reply):
//   - 32-bit integers: any number (a fraction cut toward zero) or a boolean
//     (1 / 0);
//   - 64-bit integers: any number, no boolean;
//   - both times an optional unit factor (seconds to milliseconds, ...),
//     computed in 64 bits or more; a result outside the member's range is
//     clamped to it and logged (once per value read), never wrapped;
//   - ports: any number or boolean, cut to 16 bits;
//   - booleans, strings, lists: exactly that JSON type.
// Every reader throws nlohmann::json::exception.

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/src/plugin_log.h"
#include "plugins/tavrel/config/host_config.h"

namespace tavrel::json_read {

using nlohmann::json;

int32_t asInt32(const json& v, int64_t scale = 1);
int64_t asInt64(const json& v, int64_t scale = 1);
uint16_t asPort(const json& v);
bool asBool(const json& v);
std::string asString(const json& v);
std::vector<std::string> asStringList(const json& v);

// Throws the library's "type must be <expected>, but is <type>" error.
[[noreturn]] void throwTypeError(const json& v, const char* expected);

// Reads a JSON array element by element; anything else is a type error.
template <typename T, typename ReadOne>
std::vector<T> readArray(const json& v, ReadOne read_one) {
  if (!v.is_array()) throwTypeError(v, "array");
  std::vector<T> out;
  out.reserve(v.size());
  for (const json& element : v) out.push_back(read_one(element));
  return out;
}

// Compiles a rule expression for the process's matcher, sharing the compiled
// form with every loaded rule of the same text (a reload compiles only what
// changed). An invalid one is logged (with `owner`, the host or "node") and
// kept: it never matches.
CompiledExpression compileExpression(const std::string& expression, const std::string& owner);

CustomRule readCustomRule(const json& v, const std::string& owner);
std::vector<CustomRule> readCustomRules(const json& v, const std::string& owner);

// The whole file as one JSON document (trailing text is an error). A file
// that cannot be opened reads as empty input.
json parseWholeFile(const std::string& path);
// The first JSON value of the file; text after it is ignored.
json parseFirstValue(const std::string& path);

}  // namespace tavrel::json_read

namespace tavrel {
// The plug-in's name: the debug-log tag and the "[%s] " of the proxy's logs.
inline constexpr const char* kPluginName = "tavrel_plugin";
}  // namespace tavrel

#define TAVREL_LOG(level, ...) CDN_LOG(level, ::tavrel::kPluginName, __VA_ARGS__)
