#include "common/src/rule_tree.h"

#include <re2/re2.h>

namespace cdn_common {
namespace {

Truth fromBool(bool b) { return b ? Truth::kTrue : Truth::kFalse; }

}  // namespace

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
  return add(n);
}

size_t RuleTree::addProbe(Probe probe) {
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
  const std::string& text = vars.luaText(p.variable);
  return re2::RE2::FullMatch(re2::StringPiece(text.data(), text.size()), *p.regex);
}

Truth RuleTree::evaluate(RequestVariables& vars) const {
  if (nodes_.empty()) return Truth::kFalse;
  return eval(root_, vars);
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
      const std::string& value = vars.value(n.variable);
      for (uint32_t i = 0; i < n.count; ++i) {
        if (strings_[n.index + i] == value) return Truth::kTrue;
      }
      return Truth::kFalse;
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
