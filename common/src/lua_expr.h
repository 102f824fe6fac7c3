#pragma once
// Rule expressions: conditions such as `http.host eq "a.com"` joined by `and`
// and `or`, grouped with parentheses, negated with a leading `not`. Used by
// header rules, URL rewrite rules and the WAF's custom rules.
//
// Build a LuaExpr once per rule (LuaExpr::compile, at configuration load) and
// call match() per request. Compiling cuts the expression into conditions,
// translates each into Lua with placeholders for the request's values, places
// the translations where the conditions stood (in time linear in the
// expression), compiles the "matches" regular expressions and the "contains"
// patterns (RE2: linear time in the subject), and builds two equivalent forms
// of the whole: a predicate tree that C++ evaluates directly (rule_tree.h),
// and a Lua chunk for the sandboxed, process-wide Lua matcher (matcher.h).
// match() runs the tree; the chunk runs only for an expression that the tree
// cannot express, and serves as the reference the tree is tested against
// (matchLua()). The chunk is compiled into a Lua state on first use there.
//
// Operators: eq (==), ne (~=), in (containsIn({field}, value): value is a Lua
// table of literals), contains (string.find(field, value): value is a Lua
// pattern, searched with its RE2 translation, lua_pattern.h), matches (RE2
// full match of the field's Lua text, quotes included).
//
// Safety: configuration text never becomes Lua code. Field values enter the
// chunk only as arguments; written values are parsed as Lua literals (strings,
// numbers, booleans, nil, or a table of those) and re-emitted in our own
// quoting; text between conditions may only be `and`, `or`, `not`,
// parentheses and whitespace. An expression that breaks these rules, holds a
// Lua pattern that no regular expression can express, or whose evaluation
// raises a Lua error, counts as not matched (and is logged).
//
// Thread safety: a compiled LuaExpr is immutable and may be matched from any
// number of threads at once; compile(), compileShared() and matchExpression()
// may be called from any thread.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/src/handlers.h"
#include "common/src/request_view.h"
#include "common/src/rule_tree.h"

namespace cdn_common {

namespace detail {
class LuaPool;
}
class Matcher;

class LuaExpr {
 public:
  // Field names of the request variables.
  static constexpr std::string_view kCountry = "ip.geoip.country";
  static constexpr std::string_view kContinent = "ip.geoip.continent";
  static constexpr std::string_view kHostName = "http.host";
  static constexpr std::string_view kIpSrc = "ip.src";
  static constexpr std::string_view kReferer = "http.referer";
  static constexpr std::string_view kMethod = "http.request.method";
  static constexpr std::string_view kSsl = "ssl";
  static constexpr std::string_view kUriFull = "http.request.full_uri";
  static constexpr std::string_view kUriPath = "http.request.uri.path";
  static constexpr std::string_view kUriQuery = "http.request.uri.query";
  static constexpr std::string_view kUri = "http.request.uri";
  static constexpr std::string_view kHttpVersion = "http.request.version";
  static constexpr std::string_view kUserAgent = "http.user_agent";
  static constexpr std::string_view kXForwardedFor = "http.x_forwarded_for";
  // Operator names.
  static constexpr std::string_view kEqual = "eq";
  static constexpr std::string_view kNotEqual = "ne";
  static constexpr std::string_view kIn = "in";
  static constexpr std::string_view kContain = "contains";
  static constexpr std::string_view kMatchRegex = "matches";

  // Field name -> request-variable function (read-only after load).
  static const std::unordered_map<std::string_view, VariableFunction> variable_set_;

  // Cuts an expression into its conditions at " and " / " or " (lower case,
  // one whitespace character each side), then strips at most one of " (",
  // " ", "(" from the start and one of ") ", " ", ")" from the end of each.
  // Always at least one condition (an empty expression gives one empty one).
  static std::vector<std::string> splitByLogic(std::string_view expression);

  // Lua text of one condition for this request, values filled in as literals
  // (the form the compiled chunk evaluates). For logs and tests; "" when the
  // condition is empty, "<invalid>" when it breaks the rules above.
  static std::string transform(std::string_view condition, RequestVariables& vars);

  // Compiles an expression for `matcher` (default: the process-wide one).
  // Never fails: a broken expression yields an object whose valid() is false
  // and which never matches.
  static std::shared_ptr<const LuaExpr> compile(std::string_view expression, Matcher* matcher = nullptr);

  // compile() for the process-wide matcher, sharing one compiled object per
  // text while any holder keeps it: a reload that re-reads unchanged rules
  // compiles none of them again.
  static std::shared_ptr<const LuaExpr> compileShared(std::string_view expression);

  ~LuaExpr();
  LuaExpr(const LuaExpr&) = delete;
  LuaExpr& operator=(const LuaExpr&) = delete;

  // Whether the expression holds for the request. Inline: a rule set runs
  // it for every rule of every request.
  bool match(RequestVariables& vars) const {
    if (!valid_) return false;
    if (!native_) return matchLua(vars);
    const Truth t = tree_.evaluate(vars);
    if (t == Truth::kError) [[unlikely]] return failedEvaluation();
    return t == Truth::kTrue;
  }
  bool match(const RequestView& request) const;
  // The same answer from the Lua chunk (the reference evaluation).
  bool matchLua(RequestVariables& vars) const;
  // Whether match() runs the predicate tree (else the Lua chunk).
  bool native() const { return native_; }
  // The expression as comparisons of fields with literals joined by `and`
  // or by `or`, when it is valid and just that (see RuleTree::junction):
  // match() is then whether all (any) of them hold.
  std::optional<RuleTree::Junction> junction() const {
    return valid_ && native_ ? tree_.junction() : std::nullopt;
  }

  const std::string& expression() const { return expression_; }
  bool valid() const { return valid_; }
  // Why the expression is invalid ("" when valid).
  const std::string& error() const { return error_; }
  // The whole Lua text for this request, values as literals (logs and tests).
  std::string luaText(RequestVariables& vars) const;
  // The chunk that runs: "local ... = ... return <expression>".
  const std::string& chunk() const { return chunk_; }
  uint64_t id() const { return id_; }

  // One piece of the translated expression.
  struct Piece {
    enum class Kind : uint8_t { kText, kVariable, kProbe } kind;
    std::string text;          // kText: Lua source; kProbe of "contains": the pattern's Lua source
    RequestVariable variable;  // kVariable, kProbe: the field
    int slot = -1;             // kVariable: argument index; kProbe: probe index of the tree
  };

 private:
  friend class Matcher;
  LuaExpr() = default;
  void noteFailure(const std::string& why) const;
  // The tree's Lua error, noted; false.
  bool failedEvaluation() const;

  std::string expression_;
  std::vector<Piece> pieces_;
  std::vector<RequestVariable> arguments_;  // chunk arguments, in order (probe results follow)
  RuleTree tree_;                           // also owns the probes
  bool native_ = false;
  std::string chunk_;
  std::string error_;
  bool valid_ = false;
  uint64_t id_ = 0;
  std::shared_ptr<detail::LuaPool> pool_;
  mutable std::atomic<uint64_t> failures_{0};
};

// Whether `expression` holds for the request. Compiled expressions are kept
// in a bounded process-wide cache keyed by the text, so a rule's regular
// expressions and chunk are compiled once, not per request. Prefer holding a
// LuaExpr from compile() in the rule record.
bool matchExpression(const RequestView& request, std::string_view expression);
bool matchExpression(RequestVariables& vars, std::string_view expression);

}  // namespace cdn_common
