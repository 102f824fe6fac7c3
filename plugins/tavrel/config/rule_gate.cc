#include "plugins/tavrel/config/rule_gate.h"

#include <algorithm>

#include "common/src/ascii_fold.h"
#include "common/src/handlers.h"
#include "common/src/lua_pattern.h"

namespace tavrel {
namespace {

using cdn_common::RequestVariable;

// A string field whose reading has no side effect: not the boolean "ssl",
// not "http.request.version" (reading it logs the version).
std::optional<RequestVariable> quietStringField(std::string_view name) {
  const std::optional<RequestVariable> v = cdn_common::findRequestVariable(name);
  if (!v || cdn_common::RequestVariables::isBool(*v) || *v == RequestVariable::kHttpVersion) return std::nullopt;
  return v;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The expression's words: runs of non-blank bytes, a double-quoted literal
// being one word (with its quotes) that must end at a blank or the end.
// Nullopt for a literal that is not closed, holds a backslash, or runs into
// the next word.
std::optional<std::vector<std::string_view>> wordsOf(std::string_view text) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < text.size()) {
    if (isBlank(text[i])) {
      ++i;
      continue;
    }
    size_t end = i;
    if (text[i] == '"') {
      end = text.find('"', i + 1);
      if (end == std::string_view::npos) return std::nullopt;
      ++end;
      if (end < text.size() && !isBlank(text[end])) return std::nullopt;
      if (text.substr(i, end - i).find('\\') != std::string_view::npos) return std::nullopt;
    } else {
      while (end < text.size() && !isBlank(text[end])) {
        if (text[end] == '"') return std::nullopt;
        ++end;
      }
    }
    words.push_back(text.substr(i, end - i));
    i = end;
  }
  return words;
}

bool isQuoted(std::string_view word) { return word.size() >= 2 && word.front() == '"' && word.back() == '"'; }

// Whether some host that folds to the plain name `name` meets the host
// condition: equal to `text`, or containing it.
bool someHostOfNameMeets(std::string_view name, const RuleGate::Condition& c) {
  const std::string folded_name = cdn_common::lowerAscii(name);
  const std::string folded_text = cdn_common::lowerAscii(c.text);
  return c.contains ? folded_name.find(folded_text) != std::string::npos : folded_name == folded_text;
}

bool isPlainHostPattern(std::string_view pattern) {
  return !pattern.empty() && pattern.find_first_of("*?[\\") == std::string_view::npos;
}

}  // namespace

std::string_view GateSubject::host() {
  if (!host_read_) {
    host_ = request_.pristineHostView(host_scratch_);
    host_read_ = true;
  }
  return host_;
}

std::string_view GateSubject::path() {
  if (!path_read_) {
    path_ = request_.pristinePathView(path_scratch_);
    path_read_ = true;
  }
  return path_;
}

RuleGate RuleGate::of(std::string_view expression, std::string_view record_pattern) {
  const std::optional<std::vector<std::string_view>> words = wordsOf(expression);
  if (!words || words->empty() || words->size() % 4 != 3) return {};
  RuleGate gate;
  for (size_t i = 0; i < words->size(); i += 4) {
    if (i > 0 && (*words)[i - 1] != "and") return {};
    const std::string_view field = (*words)[i];
    const std::string_view op = (*words)[i + 1];
    const std::string_view literal = (*words)[i + 2];
    const std::optional<RequestVariable> variable = quietStringField(field);
    if (!variable || !isQuoted(literal)) return {};
    const std::string_view text = literal.substr(1, literal.size() - 2);
    // Blanks and parentheses inside a literal could read as connectors or
    // groups to the expression compiler's cutting; such rules stay open.
    if (text.find_first_of(" \t\n\r\f\v()") != std::string_view::npos) return {};
    if (op == "contains") {
      if (!cdn_common::LuaPattern::isPlain(text)) return {};
    } else if (op != "eq" && op != "ne") {
      return {};
    }
    const bool host = *variable == RequestVariable::kHostName;
    if (op == "ne" || (!host && *variable != RequestVariable::kUriPath)) continue;
    gate.conditions_.push_back(
        Condition{host ? Condition::Field::kHost : Condition::Field::kPath, op == "contains", std::string(text)});
  }
  // The conditions are a conjunction without side effects: their order is
  // free. Path first (kPath sorts after kHost, hence the reversed test).
  std::stable_sort(gate.conditions_.begin(), gate.conditions_.end(),
                   [](const Condition& a, const Condition& b) { return a.field > b.field; });
  if (isPlainHostPattern(record_pattern)) {
    for (const Condition& c : gate.conditions_) {
      if (c.field == Condition::Field::kHost && !someHostOfNameMeets(record_pattern, c)) gate.closed_ = true;
    }
  }
  return gate;
}

bool RuleGate::admits(GateSubject& subject) const {
  if (closed_) return false;
  for (const Condition& c : conditions_) {
    const std::string_view value = c.field == Condition::Field::kHost ? subject.host() : subject.path();
    if (c.contains ? value.find(c.text) == std::string_view::npos : value != c.text) return false;
  }
  return true;
}

}  // namespace tavrel
