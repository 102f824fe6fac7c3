#include "plugins/tavrel/config/json_read.h"

#include <cmath>
#include <fstream>
#include <limits>

#include "common/src/lua_expr.h"

namespace tavrel::json_read {
namespace {

// Cut toward zero; values beyond the target's range saturate instead of
// being undefined.
template <typename I>
I truncate(double d) {
  if (std::isnan(d)) return 0;
  if (d <= static_cast<double>(std::numeric_limits<I>::min())) return std::numeric_limits<I>::min();
  if (d >= static_cast<double>(std::numeric_limits<I>::max())) return std::numeric_limits<I>::max();
  return static_cast<I>(d);
}

template <typename I>
I numberAs(const json& v) {
  switch (v.type()) {
    case json::value_t::number_integer:
      return static_cast<I>(v.get<int64_t>());
    case json::value_t::number_unsigned:
      return static_cast<I>(v.get<uint64_t>());
    case json::value_t::number_float:
      return truncate<I>(v.get<double>());
    default:
      throwTypeError(v, "number");
  }
}

}  // namespace

void throwTypeError(const json& v, const char* expected) {
  throw json::type_error::create(302, std::string("type must be ") + expected + ", but is " + v.type_name(), &v);
}

int32_t asInt32(const json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  return numberAs<int32_t>(v);
}

int64_t asInt64(const json& v) { return numberAs<int64_t>(v); }

uint16_t asPort(const json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  return static_cast<uint16_t>(numberAs<int64_t>(v));
}

bool asBool(const json& v) { return v.get<bool>(); }

std::string asString(const json& v) { return v.get<std::string>(); }

std::vector<std::string> asStringList(const json& v) {
  return readArray<std::string>(v, [](const json& e) { return asString(e); });
}

CompiledExpression compileExpression(const std::string& expression, const std::string& owner) {
  CompiledExpression expr = cdn_common::LuaExpr::compile(expression);
  if (!expr->valid()) {
    TAVREL_LOG(kError, "[%s]规则表达式无效，该规则不会命中：%s，原因：%s", owner.c_str(), expression.c_str(),
               expr->error().c_str());
  }
  return expr;
}

CustomRule readCustomRule(const json& v, const std::string& owner) {
  CustomRule rule;
  rule.enable = asBool(v.at("enable"));
  rule.rule_id = asString(v.at("rule_id"));
  rule.expression = asString(v.at("expression"));
  rule.action = asInt32(v.at("action"));
  rule.expr = compileExpression(rule.expression, owner);
  return rule;
}

std::vector<CustomRule> readCustomRules(const json& v, const std::string& owner) {
  return readArray<CustomRule>(v, [&owner](const json& e) { return readCustomRule(e, owner); });
}

json parseWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return json::parse(in);
}

json parseFirstValue(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  json doc;
  in >> doc;
  return doc;
}

}  // namespace tavrel::json_read
