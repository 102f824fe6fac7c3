#pragma once
// Values of the configuration template language and their text forms.
//
// A template works on a handful of kinds: nothing (nil), truth values,
// integers, floats, texts and lists (envArray gives lists of texts). The text
// forms follow the usual printing rules of the template language: %v of a
// list is "[a b c]", a float prints in its shortest form with an exponent from
// 1e+06 up and below 1e-04.
//
// Thread safety: values are plain data.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "pkg/xerrors/error.h"

namespace tmpl {

struct Value;
using List = std::vector<Value>;

struct Value {
  std::variant<std::monostate, bool, int64_t, double, std::string, List> v;

  bool IsNil() const { return std::holds_alternative<std::monostate>(v); }
  template <typename T>
  const T* As() const {
    return std::get_if<T>(&v);
  }
};

inline Value Nil() { return Value{}; }
inline Value Bool(bool b) { return Value{b}; }
inline Value Int(int64_t i) { return Value{i}; }
inline Value Float(double d) { return Value{d}; }
inline Value Str(std::string s) { return Value{std::move(s)}; }
Value Strings(const std::vector<std::string>& items);

// The type's name in error texts ("string", "int", "float64", "bool", "nil",
// "[]string").
std::string TypeName(const Value& v);

// Truth: false, 0, 0.0, "", an empty list and nil are false.
bool IsTrue(const Value& v);

// %v: the default text form; nil is "<nil>".
std::string Text(const Value& v);

// The three printing functions of the language.
std::string Sprint(const std::vector<Value>& args);
std::string Sprintln(const std::vector<Value>& args);
std::string Sprintf(std::string_view format, const std::vector<Value>& args);

}  // namespace tmpl
