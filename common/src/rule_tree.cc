#include "common/src/rule_tree.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstdint>
#include <optional>

namespace cdn_common {
namespace {

Truth fromBool(bool b) { return b ? Truth::kTrue : Truth::kFalse; }

bool isAsciiAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

std::vector<std::string> requiredLiterals(std::string_view re) {
  // Flags, quoting and named classes change how the rest reads: no guess.
  if (re.find("(?") != std::string_view::npos || re.find("\\Q") != std::string_view::npos ||
      re.find("[:") != std::string_view::npos) {
    return {};
  }
  std::string best, run;
  auto close = [&]() {
    if (run.size() > best.size()) best = run;
    run.clear();
  };
  // A group at the top made only of literal alternatives, "(abc|def)".
  std::vector<std::string> group, best_group;
  bool group_plain = false;
  auto shortest = [](const std::vector<std::string>& alternatives) {
    size_t n = SIZE_MAX;
    for (const auto& a : alternatives) n = std::min(n, a.size());
    return alternatives.empty() ? 0 : n;
  };
  int depth = 0;
  size_t i = 0;
  while (i < re.size()) {
    const char c = re[i];
    // One item: a byte (maybe escaped), a class, a group bracket or an operator.
    std::optional<char> byte;
    size_t next = i + 1;
    bool plain_item = false;  // may stand inside a literal alternative
    if (c == '\\') {
      if (i + 1 >= re.size()) return {};
      const char d = re[i + 1];
      if (isAsciiAlnum(d)) {
        close();  // \d, \b, \x41 ...: not one fixed byte
        next = i + 2;
        if (d == 'x' || d == 'p' || d == 'P') return {};
      } else {
        byte = d;
        next = i + 2;
      }
    } else if (c == '[') {
      size_t j = i + 1;
      if (j < re.size() && re[j] == '^') ++j;
      if (j < re.size() && re[j] == ']') ++j;
      while (j < re.size() && re[j] != ']') j += re[j] == '\\' ? 2 : 1;
      if (j >= re.size()) return {};
      close();
      next = j + 1;
    } else if (c == '(') {
      close();
      if (++depth == 1) {
        group.assign(1, std::string());
        group_plain = true;
      }
      plain_item = depth == 1;
    } else if (c == ')') {
      close();
      plain_item = true;
      if (depth-- == 1) {
        const bool repeated = next < re.size() && (re[next] == '*' || re[next] == '?' || re[next] == '{');
        if (group_plain && !repeated && shortest(group) > shortest(best_group)) best_group = group;
        group_plain = false;
      }
    } else if (c == '|') {
      if (depth == 0) return {};  // alternatives at the top: nothing is required
      close();
      plain_item = depth == 1;
      if (depth == 1) group.emplace_back();
    } else if (c == '{') {
      // A repetition {n}, {n,} or {n,m} is skipped whole; any other '{' is a byte, left out.
      size_t j = i + 1;
      while (j < re.size() && ((re[j] >= '0' && re[j] <= '9') || re[j] == ',')) ++j;
      if (j < re.size() && re[j] == '}' && j > i + 1) next = j + 1;
      close();
    } else if (c == '.' || c == '^' || c == '$' || c == '*' || c == '+' || c == '?' || c == '}') {
      close();
    } else {
      byte = c;
    }
    // A quantified item is not required as it stands.
    const bool quantified = next < re.size() && (re[next] == '*' || re[next] == '+' || re[next] == '?' ||
                                                 re[next] == '{');
    if (byte && depth == 0 && !quantified) {
      run += *byte;
    } else if (byte) {
      close();
    }
    if (depth == 1 && group_plain) {
      if (byte && !quantified) {
        group.back() += *byte;
      } else if (!plain_item) {
        group_plain = false;
      }
    }
    i = next;
  }
  close();
  if (best.size() < 3 && shortest(best_group) > best.size()) return best_group;
  if (best.empty()) return {};
  return {best};
}

bool containsAny(std::string_view text, const std::vector<std::string>& literals) {
  if (literals.empty()) return true;
  for (const std::string& literal : literals) {
    if (containsBytes(text, literal)) return true;
  }
  return false;
}

std::string LuaLiteral::source() const {
  switch (type) {
    case Type::kNil:
      return "nil";
    case Type::kBoolean:
      return boolean ? "true" : "false";
    case Type::kNumber:
      return text;
    case Type::kString:
      return luaQuote(text);
    case Type::kTable: {
      std::string out = "{";
      for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ",";
        out += items[i].source();
      }
      return out + "}";
    }
  }
  return "nil";
}

RuleTree::RuleTree() = default;
RuleTree::~RuleTree() = default;
RuleTree::RuleTree(RuleTree&&) noexcept = default;
RuleTree& RuleTree::operator=(RuleTree&&) noexcept = default;

RuleTree::NodeId RuleTree::add(Node node) {
  nodes_.push_back(node);
  return static_cast<NodeId>(nodes_.size() - 1);
}

RuleTree::NodeId RuleTree::constant(Truth value) {
  Node n;
  n.value = value;
  return add(n);
}

RuleTree::NodeId RuleTree::fieldTruth(RequestVariable v) {
  if (!RequestVariables::isBool(v)) return constant(Truth::kTrue);  // any string, "" included, is true
  Node n;
  n.kind = Kind::kSsl;
  n.value = Truth::kTrue;
  n.otherwise = Truth::kFalse;
  return add(n);
}

RuleTree::NodeId RuleTree::equals(RequestVariable v, const LuaLiteral& value, bool negated) {
  const Truth unequal = negated ? Truth::kTrue : Truth::kFalse;
  if (RequestVariables::isBool(v)) {
    if (value.type != LuaLiteral::Type::kBoolean) return constant(unequal);
    Node n;
    n.kind = Kind::kSsl;
    n.value = fromBool(value.boolean != negated);
    n.otherwise = fromBool(!value.boolean != negated);
    return add(n);
  }
  if (value.type != LuaLiteral::Type::kString) return constant(unequal);
  Node n;
  n.kind = Kind::kEqString;
  n.variable = v;
  n.negated = negated;
  n.index = static_cast<uint32_t>(strings_.size());
  strings_.push_back(value.text);
  return add(n);
}

RuleTree::NodeId RuleTree::in(RequestVariable v, const LuaLiteral& table) {
  if (table.type != LuaLiteral::Type::kTable) return constant(Truth::kError);
  if (RequestVariables::isBool(v)) {
    bool has_true = false, has_false = false;
    for (const LuaLiteral& item : table.items) {
      if (item.type != LuaLiteral::Type::kBoolean) continue;
      (item.boolean ? has_true : has_false) = true;
    }
    Node n;
    n.kind = Kind::kSsl;
    n.value = fromBool(has_true);
    n.otherwise = fromBool(has_false);
    return add(n);
  }
  Node n;
  n.kind = Kind::kInStrings;
  n.variable = v;
  n.index = static_cast<uint32_t>(strings_.size());
  for (const LuaLiteral& item : table.items) {
    if (item.type == LuaLiteral::Type::kString) strings_.push_back(item.text);
  }
  n.count = static_cast<uint32_t>(strings_.size()) - n.index;
  if (n.count == 0) return constant(Truth::kFalse);
  // Sorted, so that long lists (addresses of a WAF rule) are searched, not scanned.
  std::sort(strings_.begin() + n.index, strings_.end());
  return add(n);
}

size_t RuleTree::addProbe(Probe probe) {
  probe.literals_outside_quotes = !probe.regex_literals.empty();
  for (const std::string& literal : probe.regex_literals) {
    if (literal.find('"') != std::string::npos) probe.literals_outside_quotes = false;
  }
  // An escape in the Lua text is a backslash and then a '\\', '"', 'n', 'r'
  // or three digits. A literal without a backslash that does not start with
  // one of those bytes can meet no escape: where the text holds it, one run
  // of the value's bytes, copied as they are, holds it.
  probe.literals_escape_free = probe.literals_outside_quotes;
  for (const std::string& literal : probe.regex_literals) {
    const char first = literal.empty() ? '\\' : literal.front();
    const bool starts_escape_tail = first == '\\' || first == 'n' || first == 'r' || (first >= '0' && first <= '9');
    if (starts_escape_tail || literal.find('\\') != std::string::npos) probe.literals_escape_free = false;
  }
  probes_.push_back(std::move(probe));
  return probes_.size() - 1;
}

RuleTree::NodeId RuleTree::probe(size_t index) {
  Node n;
  n.kind = Kind::kProbe;
  n.index = static_cast<uint32_t>(index);
  return add(n);
}

RuleTree::NodeId RuleTree::negate(NodeId operand) {
  Node n;
  n.kind = Kind::kNot;
  n.index = operand;
  return add(n);
}

RuleTree::NodeId RuleTree::all(std::vector<NodeId> operands) {
  Node n;
  n.kind = Kind::kAnd;
  n.index = static_cast<uint32_t>(children_.size());
  n.count = static_cast<uint32_t>(operands.size());
  children_.insert(children_.end(), operands.begin(), operands.end());
  return add(n);
}

RuleTree::NodeId RuleTree::any(std::vector<NodeId> operands) {
  NodeId id = all(std::move(operands));
  nodes_[id].kind = Kind::kOr;
  return id;
}

bool RuleTree::runProbe(size_t index, RequestVariables& vars) const {
  const Probe& p = probes_[index];
  if (p.pattern != nullptr) return p.pattern->find(vars.value(p.variable));
  if (p.literals_outside_quotes && !RequestVariables::isBool(p.variable)) {
    // A value that quotes as it is gives '"' + value + '"', and literals that
    // meet no escape stand in the value wherever they stand in the text: look
    // in the value and spare building the quoted text.
    if ((p.literals_escape_free || vars.isPlain(p.variable)) &&
        !containsAny(vars.value(p.variable), p.regex_literals)) {
      return false;
    }
  }
  const std::string& text = vars.luaText(p.variable);
  if (!containsAny(text, p.regex_literals)) return false;
  return re2::RE2::FullMatch(re2::StringPiece(text.data(), text.size()), *p.regex);
}

std::optional<RuleTree::Junction> RuleTree::junction() const {
  if (nodes_.empty()) return std::nullopt;
  const Node& root = nodes_[root_];
  auto comparison = [this](const Node& n) { return Comparison{n.variable, &strings_[n.index], n.negated}; };
  Junction out;
  if (root.kind == Kind::kEqString) {
    out.comparisons.push_back(comparison(root));
    return out;
  }
  if (root.kind != Kind::kAnd && root.kind != Kind::kOr) return std::nullopt;
  out.all = root.kind == Kind::kAnd;
  for (uint32_t i = 0; i < root.count; ++i) {
    const Node& child = nodes_[children_[root.index + i]];
    if (child.kind != Kind::kEqString) return std::nullopt;
    out.comparisons.push_back(comparison(child));
  }
  return out;
}

Truth RuleTree::eval(NodeId id, RequestVariables& vars) const {
  const Node& n = nodes_[id];
  switch (n.kind) {
    case Kind::kConst:
      return n.value;
    case Kind::kSsl:
      return vars.sslValue() ? n.value : n.otherwise;
    case Kind::kEqString:
      return fromBool((vars.value(n.variable) == strings_[n.index]) != n.negated);
    case Kind::kInStrings: {
      const auto first = strings_.begin() + n.index;
      return fromBool(std::binary_search(first, first + n.count, vars.value(n.variable)));
    }
    case Kind::kProbe:
      return fromBool(runProbe(n.index, vars));
    case Kind::kNot: {
      const Truth t = eval(n.index, vars);
      if (t == Truth::kError) return t;
      return t == Truth::kTrue ? Truth::kFalse : Truth::kTrue;
    }
    case Kind::kAnd:
    case Kind::kOr: {
      // Lua stops at the first operand that decides: false for `and`, true for `or`.
      const Truth decides = n.kind == Kind::kAnd ? Truth::kFalse : Truth::kTrue;
      for (uint32_t i = 0; i < n.count; ++i) {
        const Truth t = eval(children_[n.index + i], vars);
        if (t == Truth::kError || t == decides) return t;
      }
      return n.kind == Kind::kAnd ? Truth::kTrue : Truth::kFalse;
    }
  }
  return Truth::kError;
}

}  // namespace cdn_common
