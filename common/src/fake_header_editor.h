/*
 * Holds a header as an ordered list of name and value pairs and serves reads and edits by linear
 * search, ignoring case in names. Lookups share find, which reports nothing while exists is false,
 * so an absent header reads as empty and ignores edits. Values are stored as given; splitting at
 * commas and trimming happen on reading.
 */
#pragma once
// A HeaderEditor made of plain fields, for unit tests of everything that
// edits a request or response header.

#include <string>
#include <utility>
#include <vector>

#include "common/src/ascii_fold.h"
#include "common/src/header_editor.h"

namespace cdn_common {

struct FakeHeaderEditor : HeaderEditor {
  bool exists = true;
  int status_value = 200;
  std::string reason;
  int version_value = 11;
  // One entry per field, in order: name, values joined by ",".
  std::vector<std::pair<std::string, std::string>> fields;

  bool valid() const override { return exists; }
  int status() const override { return exists ? status_value : 0; }
  void setStatus(int status, std::string_view new_reason) override {
    if (!exists) return;
    status_value = status;
    reason = std::string(new_reason);
  }
  int version() const override { return exists ? version_value : 0; }

  // Reads only the first field of that name; a second one is visible through all.
  std::optional<std::string> fieldValues(std::string_view name) const override {
    const auto it = find(name);
    if (it == fields.end()) return std::nullopt;
    // The proxy keeps each comma-separated value trimmed; joined with no blank.
    std::string joined;
    size_t start = 0;
    const std::string& v = it->second;
    while (true) {
      const size_t comma = v.find(',', start);
      // The test on start keeps an empty first value: ",b" stays ",b", though joined is still
      // empty when the second part comes. " a , b" becomes "a,b".
      if (!joined.empty() || start > 0) joined += ',';
      joined += trim(v.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    return joined;
  }
  std::string firstValue(std::string_view name) const override {
    const auto it = find(name);
    if (it == fields.end()) return {};
    return trim(it->second.substr(0, it->second.find(',')));
  }
  // Replaces the first field of that name and leaves later ones alone.
  void setField(std::string_view name, std::string_view value) override {
    if (!exists) return;
    const auto it = find(name);
    if (it == fields.end()) {
      appendField(name, value);
      return;
    }
    // find is const and yields a const iterator, so its position is turned into an index to reach
    // the writable entry.
    fields[static_cast<size_t>(it - fields.begin())].second = std::string(value);
  }
  void appendField(std::string_view name, std::string_view value) override {
    if (exists) fields.emplace_back(std::string(name), std::string(value));
  }
  // Removes one field per call; when a name occurs twice, the second remains until another call.
  bool eraseField(std::string_view name) override {
    const auto it = find(name);
    if (it == fields.end()) return false;
    fields.erase(it);
    return true;
  }

  // Every value of every field of that name, in order (for assertions).
  std::vector<std::string> all(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [n, v] : fields) {
      if (equalsFolded(n, name)) out.push_back(v);
    }
    return out;
  }

 private:
  static std::string trim(std::string s) {
    const size_t b = s.find_first_not_of(" \t");
    // An all-blank value must leave here, since substr throws when given npos as its start.
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(" \t") - b + 1);
  }
  std::vector<std::pair<std::string, std::string>>::const_iterator find(std::string_view name) const {
    if (!exists) return fields.end();
    for (auto it = fields.begin(); it != fields.end(); ++it) {
      if (equalsFolded(it->first, name)) return it;
    }
    return fields.end();
  }
};

}  // namespace cdn_common
