#pragma once
// The native form of a compiled rule expression: a predicate tree that C++
// evaluates per request, with the answers the rule's Lua chunk gives.
//
// Leaves are conditions over one request field (request variables,
// handlers.h) and one literal of the rule; inner nodes are Lua's `and`, `or`
// and `not`. Evaluation follows Lua: left to right, `and`/`or` stop at the
// first operand that decides, and a Lua runtime error (what the chunk would
// raise: a value of `in` that is no table, `contains` on a boolean field or
// with a pattern that is no string) makes the whole rule fail, which counts
// as no match.
//
// Comparison rules, as Lua's == applies them: a string field equals a string
// literal of the same bytes; "ssl" (a boolean) equals the literal of the same
// boolean; values of different types are never equal; a table literal is a
// fresh table, equal to nothing. `in` holds when an element of the table
// equals the field.
//
// Probes are the conditions decided by a matcher rather than a comparison:
// `matches` (RE2, full match of the field's Lua text) and `contains` (a
// translated Lua pattern, lua_pattern.h). The rule's Lua chunk receives
// their results as arguments, so both evaluations share them.
//
// Thread safety: built by one thread; a finished tree is immutable and
// evaluate() may be called from any number of threads at once.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/src/handlers.h"
#include "common/src/lua_pattern.h"

namespace re2 {
class RE2;
}

namespace cdn_common {

enum class Truth : uint8_t { kFalse, kTrue, kError };

// A literal of a rule expression, as Lua reads it.
struct LuaLiteral {
  enum class Type : uint8_t { kNil, kBoolean, kNumber, kString, kTable };
  Type type = Type::kNil;
  bool boolean = false;
  std::string text;               // kString: the bytes; kNumber: the source text
  std::vector<LuaLiteral> items;  // kTable: the elements, in order

  // Lua source that denotes the value (strings in luaQuote form).
  std::string source() const;
};

// Byte strings of which every match of the RE2 pattern contains at least one,
// read conservatively from its top level: its longest run of plain bytes, or
// the alternatives of a group such as "(abc|def)"; none when the pattern
// holds no such thing or uses syntax the reading does not follow. A subject
// without them cannot match, which spares the regular expression most
// requests.
std::vector<std::string> requiredLiterals(std::string_view regex);

class RuleTree {
 public:
  using NodeId = uint32_t;

  struct Probe {
    RequestVariable variable = RequestVariable::kHostName;
    std::unique_ptr<re2::RE2> regex;          // matches: full match of the field's Lua text
    std::vector<std::string> regex_literals;  // matches: every match contains one (none: unknown)
    bool literals_outside_quotes = false;     // set by addProbe: no literal holds a '"'
    std::unique_ptr<LuaPattern> pattern;      // contains: search in the field's value
    // Set by addProbe: no literal can take in a byte of an escape of the
    // field's Lua text, so one that the text holds stands in the value too.
    bool literals_escape_free = false;
  };

  RuleTree();
  ~RuleTree();
  RuleTree(RuleTree&&) noexcept;
  RuleTree& operator=(RuleTree&&) noexcept;

  // --- Building.
  NodeId constant(Truth value);
  // The field alone: a string field is always true, "ssl" its value.
  NodeId fieldTruth(RequestVariable v);
  // eq (or, with `negated`, ne) of a field and a literal.
  NodeId equals(RequestVariable v, const LuaLiteral& value, bool negated);
  // in: an error unless the literal is a table.
  NodeId in(RequestVariable v, const LuaLiteral& table);
  // A probe's result; the probe is kept in probes() at the returned index.
  size_t addProbe(Probe probe);
  NodeId probe(size_t index);
  NodeId negate(NodeId operand);
  NodeId all(std::vector<NodeId> operands);  // a and b and ...
  NodeId any(std::vector<NodeId> operands);  // a or b or ...
  void setRoot(NodeId root) { root_ = root; }

  // --- Evaluating.
  // Inline for the commonest rule, one comparison of a field with a literal.
  Truth evaluate(RequestVariables& vars) const {
    if (nodes_.empty()) return Truth::kFalse;
    const Node& root = nodes_[root_];
    if (root.kind == Kind::kEqString) {
      return (vars.value(root.variable) == strings_[root.index]) != root.negated ? Truth::kTrue : Truth::kFalse;
    }
    return eval(root_, vars);
  }
  bool runProbe(size_t index, RequestVariables& vars) const;

  // A comparison of a string field with a string literal: eq, or ne when
  // `negated`. It holds when (value(variable) == *literal) != negated; the
  // literal lives as long as the tree.
  struct Comparison {
    RequestVariable variable;
    const std::string* literal;
    bool negated;
  };
  // The tree as comparisons joined by `and` (`all`) or by `or`, where it is
  // just that (one comparison alone counts as `and`): evaluate() is then
  // true when all (any) of them hold, as no comparison can fail.
  struct Junction {
    bool all = true;
    std::vector<Comparison> comparisons;
  };
  std::optional<Junction> junction() const;
  const std::vector<Probe>& probes() const { return probes_; }

 private:
  enum class Kind : uint8_t { kConst, kSsl, kEqString, kInStrings, kProbe, kNot, kAnd, kOr };
  struct Node {
    Kind kind = Kind::kConst;
    Truth value = Truth::kFalse;       // kConst; kSsl: the result when ssl is true
    Truth otherwise = Truth::kFalse;   // kSsl: the result when ssl is false
    bool negated = false;              // kEqString: ne
    RequestVariable variable = RequestVariable::kHostName;
    // kEqString, kInStrings: first in strings_; kProbe: the probe; kNot: the
    // operand; kAnd, kOr: first in children_.
    uint32_t index = 0;
    uint32_t count = 0;  // kInStrings: strings; kAnd, kOr: children
  };

  NodeId add(Node node);
  Truth eval(NodeId id, RequestVariables& vars) const;

  std::vector<Node> nodes_;
  std::vector<NodeId> children_;
  std::vector<std::string> strings_;
  std::vector<Probe> probes_;
  NodeId root_ = 0;
};

}  // namespace cdn_common
