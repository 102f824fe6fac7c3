#include "pkg/tomlTools/tomlTools.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>
#include <toml++/toml.h>
#include <vector>

#include "pkg/xfs/xfs.h"

namespace tomlTools {

namespace {

using Json = nlohmann::json;

xerrors::Result<toml::table> Load(const std::string& file) {
  try {
    return toml::parse_file(file);
  } catch (const toml::parse_error& e) {
    const auto& at = e.source().begin;
    return xerrors::Error::Plain(fmt::format("toml: {}:{}:{}: {}", file, at.line, at.column, e.description()));
  }
}

// The key's segments: split at every ".".
std::vector<std::string> Segments(const std::string& key) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t dot = key.find('.', start);
    out.push_back(key.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) return out;
    start = dot + 1;
  }
}

// toml++ writes four spaces per nesting level; the agent's layout has two.
// Strings are always written on one line with escapes, so every leading run
// of blanks is indentation.
std::string HalveIndentation(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    size_t blanks = pos;
    while (blanks < end && text[blanks] == ' ') ++blanks;
    out.append((blanks - pos + 1) / 2, ' ');
    out.append(text, blanks, end - blanks);
    if (end < text.size()) out += '\n';
    pos = end + 1;
  }
  return out;
}

// The TOML text of a table, ending in one newline unless it is empty.
std::string Format(const toml::table& table) {
  constexpr auto flags = toml::format_flags::allow_unicode_strings | toml::format_flags::allow_binary_integers |
                         toml::format_flags::allow_octal_integers |
                         toml::format_flags::allow_hexadecimal_integers | toml::format_flags::indent_sub_tables;
  std::ostringstream out;
  out << toml::toml_formatter(table, flags);
  std::string text = HalveIndentation(out.str());
  if (!text.empty() && text.back() != '\n') text += '\n';
  return text;
}

// Plain decimal notation with as many digits as needed to read the same
// number back, never an exponent.
std::string PlainDecimal(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  if (ec != std::errc()) return "";
  return std::string(buf, end);
}

std::string ValueText(const toml::node& n) {
  if (auto t = n.as_table()) {
    // An inline table is printed as a table of its own, like any other.
    toml::table standalone = *t;
    standalone.is_inline(false);
    std::string text = Format(standalone);
    if (!text.empty()) text.pop_back();
    return text;
  }
  if (auto s = n.as_string()) return s->get();
  if (auto i = n.as_integer()) return std::to_string(i->get());
  if (auto f = n.as_floating_point()) return PlainDecimal(f->get());
  if (auto b = n.as_boolean()) return b->get() ? "true" : "false";
  std::ostringstream out;
  if (auto d = n.as_date()) {
    out << d->get();
  } else if (auto t = n.as_time()) {
    out << t->get();
  } else if (auto dt = n.as_date_time()) {
    out << dt->get();
  }
  return out.str();
}

xerrors::Result<toml::array> ToArray(const Json& list);

// Hands the TOML form of a JSON value to `put`.
template <typename Put>
xerrors::Error Convert(const Json& j, Put&& put) {
  switch (j.type()) {
    case Json::value_t::string: put(j.get<std::string>()); return {};
    case Json::value_t::boolean: put(j.get<bool>()); return {};
    case Json::value_t::number_integer: put(j.get<int64_t>()); return {};
    case Json::value_t::number_unsigned: {
      // Beyond the signed 64-bit range TOML has no integer; keep it as a float.
      const uint64_t u = j.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        put(static_cast<double>(u));
      } else {
        put(static_cast<int64_t>(u));
      }
      return {};
    }
    case Json::value_t::number_float: put(j.get<double>()); return {};
    case Json::value_t::array: {
      auto list = ToArray(j);
      if (!list.ok()) return list.error();
      put(std::move(list).value());
      return {};
    }
    case Json::value_t::object: return xerrors::Error::Plain("toml: cannot write a JSON object as a TOML value");
    default: return xerrors::Error::Plain(fmt::format("toml: cannot write {} as a TOML value", j.type_name()));
  }
}

xerrors::Result<toml::array> ToArray(const Json& list) {
  toml::array out;
  for (const Json& item : list) {
    if (auto err = Convert(item, [&](auto&& v) { out.push_back(std::forward<decltype(v)>(v)); })) return err;
  }
  return out;
}

}  // namespace

std::string Get(const std::string& file, const std::string& key) {
  auto doc = Load(file);
  if (!doc.ok()) return "";
  const toml::table* table = &doc.value();
  const std::vector<std::string> segments = Segments(key);
  for (size_t i = 0; i + 1 < segments.size(); ++i) {
    const toml::node* n = table->get(segments[i]);
    table = n ? n->as_table() : nullptr;
    if (!table) return "";
  }
  const toml::node* n = table->get(segments.back());
  return n ? ValueText(*n) : "";
}

xerrors::Error Set(const std::string& file, const std::string& key, const std::string& value) {
  auto doc = Load(file);
  if (!doc.ok()) return doc.error();
  Json decoded;
  try {
    decoded = Json::parse(value);
  } catch (const Json::exception& e) {
    return xerrors::Error::Plain(fmt::format("json: {}", e.what()));
  }

  toml::table* table = &doc.value();
  const std::vector<std::string> segments = Segments(key);
  for (size_t i = 0; i + 1 < segments.size(); ++i) {
    toml::node* n = table->get(segments[i]);
    toml::table* next = n ? n->as_table() : nullptr;
    if (!next) break;
    table = next;
  }
  const std::string& name = segments.back();
  if (auto err = Convert(decoded, [&](auto&& v) { table->insert_or_assign(name, std::forward<decltype(v)>(v)); })) {
    return err;
  }
  const std::string text = Format(doc.value());

  // Replacing the file must neither create it nor widen its permissions (the
  // agent's configuration holds its access token).
  auto info = xfs::OsFs().Stat(file);
  if (!info.ok()) return info.error();
  if (!info->is_regular) return xfs::PathError("open", file, EINVAL);
  xfs::StringReader reader(text);
  return xfs::WriteWithFs(xfs::OsFs(), reader, file, {xfs::WriteWithPermission(info->mode & 07777)});
}

}  // namespace tomlTools
