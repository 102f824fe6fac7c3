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
// one of them cannot match. Any other expression gets an open gate. Path
// conditions are checked before host ones, so a rule that names its own
// host reads the host only for a request whose path could match.
//
// A rule belongs to one host record, and a record whose pattern is a plain
// name serves only requests whose host folds (ASCII case) to that name. A
// host condition that no such host can meet closes the gate for good when it
// is built with the record's pattern: the rule is then skipped at the cost of
// one test.
//
// Thread safety: a built gate is immutable; a GateSubject belongs to one
// step of one transaction.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/src/request_view.h"

namespace tavrel {

// The request texts that gates compare, each read on first use and kept
// until forget(): lent in place by the request view where it can, so a step
// copies nothing. The caller calls forget() after anything that may change
// the client request (the lent texts may move then).
class GateSubject {
 public:
  explicit GateSubject(const cdn_common::RequestView& request) : request_(request) {}
  std::string_view host();
  std::string_view path();
  void forget() { host_read_ = path_read_ = false; }

 private:
  const cdn_common::RequestView& request_;
  bool host_read_ = false;
  bool path_read_ = false;
  std::string_view host_;
  std::string_view path_;
  std::string host_scratch_;
  std::string path_scratch_;
};

class RuleGate {
 public:
  // The gate of `expression` (open unless it has the form above), for a
  // rule of the record whose host pattern is `record_pattern` (empty: the
  // pattern is not taken into account).
  static RuleGate of(std::string_view expression, std::string_view record_pattern = {});

  // False only when the request cannot match the expression.
  bool admits(GateSubject& subject) const;
  bool open() const { return conditions_.empty() && !closed_; }
  // True when no request that reaches the rule's record can match it.
  bool closed() const { return closed_; }

  struct Condition {
    enum class Field : unsigned char { kHost, kPath } field = Field::kHost;
    bool contains = false;  // else equality
    std::string text;
    bool operator==(const Condition&) const = default;
  };
  const std::vector<Condition>& conditions() const { return conditions_; }

 private:
  std::vector<Condition> conditions_;
  bool closed_ = false;
};

}  // namespace tavrel
