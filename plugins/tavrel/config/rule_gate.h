#pragma once
// RuleGate: what a rule's expression needs of the request before it can
// hold, read from the expression's text when the rule is loaded, so that the
// rule steps skip evaluating rules that cannot match a request.
//
// A gate is built only for an expression that is a plain conjunction:
// conditions `<field> <op> "<text>"` joined by `and`, with no `or`, `not`,
// parentheses or other forms, every field a string field other than
// "http.request.version" (reading it writes a log line), every op `eq`, `ne`
// or `contains`, every text a double-quoted literal without backslash, and
// a `contains` text without any of Lua's pattern characters (a plain
// substring search). Such an expression raises no error and reads its
// fields without side effects, so skipping it changes nothing but the time
// spent. The gate keeps its conditions on the pristine host and path
// ("http.host" and "http.request.uri.path", `eq` or `contains`); a request that fails
// one of them cannot match. Any other expression gets an open gate.
//
// Thread safety: a built gate is immutable; a GateSubject belongs to one
// step of one transaction.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/src/request_view.h"

namespace tavrel {

// The request texts that gates compare, each read once per step on first use.
class GateSubject {
 public:
  explicit GateSubject(const cdn_common::RequestView& request) : request_(request) {}
  const std::string& host();
  const std::string& path();

 private:
  const cdn_common::RequestView& request_;
  std::optional<std::string> host_;
  std::optional<std::string> path_;
};

class RuleGate {
 public:
  // The gate of `expression` (open unless it has the form above).
  static RuleGate of(std::string_view expression);

  // False only when the request cannot match the expression.
  bool admits(GateSubject& subject) const;
  bool open() const { return conditions_.empty(); }

  struct Condition {
    enum class Field : unsigned char { kHost, kPath } field = Field::kHost;
    bool contains = false;  // else equality
    std::string text;
    bool operator==(const Condition&) const = default;
  };
  const std::vector<Condition>& conditions() const { return conditions_; }

 private:
  std::vector<Condition> conditions_;
};

}  // namespace tavrel
