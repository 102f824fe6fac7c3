/*
 * Converts parsed JSON values into the types the configuration uses and reads the files they come
 * from. Number readers mostly go through one template that scales and clamps, while a value of the
 * wrong kind raises the library's type error. Custom rules also get their expressions compiled
 * here. Errors are thrown, not returned, so callers need a handler around a whole load.
 */
#include "plugins/tavrel/config/json_read.h"

#include <cmath>
#include <fstream>
#include <limits>

#include "common/src/lua_expr.h"

namespace tavrel::json_read {
namespace {

// The value times `scale`, cut toward zero and clamped to I's range; a
// clamped value is logged with the text the file holds.
template <typename I>
I scaledNumber(const json& v, int64_t scale) {
  using Limits = std::numeric_limits<I>;
  bool clamped = false;
  I out = 0;
  // 128 bits hold the product of any 64-bit value and the scale, so the range check sees the exact
  // result. For int32_t, 3000000000 becomes 2147483647 and is logged.
  auto fromWide = [&](__int128 x) {
    if (x < Limits::min()) {
      clamped = true;
      return Limits::min();
    }
    if (x > Limits::max()) {
      clamped = true;
      return Limits::max();
    }
    return static_cast<I>(x);
  };
  switch (v.type()) {
    case json::value_t::boolean:
      out = fromWide(static_cast<__int128>(v.get<bool>() ? 1 : 0) * scale);
      break;
    case json::value_t::number_integer:
      out = fromWide(static_cast<__int128>(v.get<int64_t>()) * scale);
      break;
    case json::value_t::number_unsigned:
      out = fromWide(static_cast<__int128>(v.get<uint64_t>()) * scale);
      break;
    case json::value_t::number_float: {
      // The fraction goes before the scaling: 1.9 with a scale of 1000 gives 1000, not 1900.
      const double d = std::trunc(v.get<double>());
      if (std::isnan(d)) break;
      const long double x = static_cast<long double>(d) * scale;
      // The range is tested before the cast, since converting an out-of-range floating value to an
      // integer is undefined. A value exactly on a limit takes this path but is not reported as
      // clamped.
      if (x <= static_cast<long double>(Limits::min())) {
        out = Limits::min();
        clamped = x < static_cast<long double>(Limits::min());
      } else if (x >= static_cast<long double>(Limits::max())) {
        out = Limits::max();
        clamped = x > static_cast<long double>(Limits::max());
      } else {
        out = static_cast<I>(x);
      }
      break;
    }
    default:
      throwTypeError(v, "number");
  }
  if (clamped) {
    TAVREL_LOG(kWarn, "配置数值%s超出范围，按%lld处理", v.dump().c_str(), static_cast<long long>(out));
  }
  return out;
}

}  // namespace

void throwTypeError(const json& v, const char* expected) {
  // Uses the id and wording of the library's own type errors, so messages look the same whichever
  // side throws.
  throw json::type_error::create(302, std::string("type must be ") + expected + ", but is " + v.type_name(), &v);
}

int32_t asInt32(const json& v, int64_t scale) { return scaledNumber<int32_t>(v, scale); }

int64_t asInt64(const json& v, int64_t scale) {
  // Stricter than asInt32, which reads true as 1 times the scale.
  if (v.is_boolean()) throwTypeError(v, "number");
  return scaledNumber<int64_t>(v, scale);
}

uint16_t asPort(const json& v) {
  // Cut to 16 bits, as the file format has always been read.
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  switch (v.type()) {
    case json::value_t::number_integer:
      // 65616 becomes 80 and -1 becomes 65535, with no warning.
      return static_cast<uint16_t>(v.get<int64_t>());
    case json::value_t::number_unsigned:
      return static_cast<uint16_t>(v.get<uint64_t>());
    case json::value_t::number_float:
      return static_cast<uint16_t>(scaledNumber<int64_t>(v, 1));
    default:
      throwTypeError(v, "number");
  }
}

bool asBool(const json& v) { return v.get<bool>(); }

std::string asString(const json& v) { return v.get<std::string>(); }

std::vector<std::string> asStringList(const json& v) {
  return readArray<std::string>(v, [](const json& e) { return asString(e); });
}

CompiledExpression compileExpression(const std::string& expression, const std::string& owner) {
  // Unchanged rules of a reload get the object compiled for them before.
  CompiledExpression expr = cdn_common::LuaExpr::compileShared(expression);
  // An invalid expression is logged but still returned, so callers keep the rule.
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
  // Text after the first value is an error here, whereas parseFirstValue stops reading there. A
  // file that cannot be opened reads as empty input, which also throws.
  return json::parse(in);
}

json parseFirstValue(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  json doc;
  in >> doc;
  return doc;
}

}  // namespace tavrel::json_read
