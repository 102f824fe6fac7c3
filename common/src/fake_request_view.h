/*
 * Answers request queries straight from public fields that a test sets beforehand. The copying,
 * appending and view forms of a query read the same field, so they agree. Header lookups go
 * through find, whose null result keeps a missing header apart from an empty one.
 */
#pragma once
// A RequestView made of plain fields, for unit tests of everything that reads
// a request (rule expressions, request variables, host rules).

#include <string>
#include <utility>
#include <vector>

#include "common/src/ascii_fold.h"
#include "common/src/request_view.h"

namespace cdn_common {

struct FakeRequestView : RequestView {
  std::string scheme = "http";
  std::string host;
  std::string path;   // without leading "/"
  std::string query;  // without "?"
  int method_value = static_cast<int>(HttpMethod::kGet);
  int version_value = static_cast<int>(HttpVersion::kHttp11);
  std::vector<std::pair<std::string, std::string>> headers;  // name, joined values
  std::string client_address = "127.0.0.1";

  std::string pristineScheme() const override { return scheme; }
  std::string pristineHost() const override { return host; }
  std::string pristinePath() const override { return path; }
  std::string pristineQuery() const override { return query; }
  std::string pristineUrl() const override {
    std::string url;
    appendPristineUrl(url);
    return url;
  }
  void appendPristineUrl(std::string& out) const override {
    out.append(scheme).append("://").append(host).append("/").append(path);
    if (!query.empty()) out.append("?").append(query);
  }
  int method() const override { return method_value; }
  int httpVersion() const override { return version_value; }
  std::optional<std::string> header(std::string_view name) const override {
    const std::string* value = find(name);
    return value != nullptr ? std::optional<std::string>(*value) : std::nullopt;
  }
  std::string clientAddress() const override { return client_address; }
  void appendPristineHost(std::string& out) const override { out.append(host); }
  // The view points into the field itself and the buffer argument stays unused, so it holds only
  // while the field is unchanged and this object lives.
  std::string_view pristineHostView(std::string&) const override { return host; }
  std::string_view pristinePathView(std::string&) const override { return path; }
  void appendPristinePath(std::string& out) const override { out.append(path); }
  void appendPristineQuery(std::string& out) const override { out.append(query); }
  // A header with an empty value returns true and appends nothing; a missing one returns false and
  // leaves out as it was.
  bool appendHeader(std::string_view name, std::string& out) const override {
    const std::string* value = find(name);
    if (value != nullptr) out.append(*value);
    return value != nullptr;
  }

 private:
  // The first field of that name, compared without regard to case.
  const std::string* find(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (equalsFolded(n, name)) return &v;
    }
    return nullptr;
  }
};

}  // namespace cdn_common
