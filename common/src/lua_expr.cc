#include "common/src/lua_expr.h"

#include <re2/re2.h>

#include <cctype>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "common/src/matcher.h"
#include "common/src/matcher_internal.h"
#include "common/src/plugin_log.h"

namespace cdn_common {
namespace {

constexpr const char* kTag = "cdn_common";
constexpr std::string_view kInvalid = "<invalid>";

// The whitespace class of the expression language: blank, tab, LF, VT, FF, CR.
inline bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
inline bool isDigit(char c) { return c >= '0' && c <= '9'; }
inline bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
inline bool isIdentStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
inline bool isIdent(char c) { return isIdentStart(c) || isDigit(c); }

// ---- Values as written in expressions --------------------------------------
//
// A value enters the chunk only after it has been read as a Lua literal and
// written again by us, so whatever the configuration holds, it can add data
// to the chunk but never code.

class LiteralReader {
 public:
  explicit LiteralReader(std::string_view text) : s_(text) {}

  // A scalar or a table of scalars filling the whole text; the re-emitted
  // Lua source, or nullopt.
  std::optional<std::string> value() {
    skipSpace();
    std::optional<std::string> out;
    if (peek() == '{') {
      out = table();
    } else {
      out = scalar();
    }
    skipSpace();
    if (!out || i_ != s_.size()) return std::nullopt;
    return out;
  }

  std::optional<std::string> scalarOnly() {
    skipSpace();
    auto out = scalar();
    skipSpace();
    if (!out || i_ != s_.size()) return std::nullopt;
    return out;
  }

 private:
  char peek(size_t ahead = 0) const { return i_ + ahead < s_.size() ? s_[i_ + ahead] : '\0'; }
  bool atEnd() const { return i_ >= s_.size(); }
  void skipSpace() {
    while (!atEnd() && isSpace(s_[i_])) ++i_;
  }

  std::optional<std::string> table() {
    ++i_;  // '{'
    std::string out = "{";
    bool first = true;
    for (;;) {
      skipSpace();
      if (peek() == '}') {
        ++i_;
        return out + "}";
      }
      auto item = scalar();
      if (!item) return std::nullopt;
      if (!first) out += ",";
      out += *item;
      first = false;
      skipSpace();
      if (peek() == ',' || peek() == ';') {
        ++i_;
        continue;
      }
      if (peek() == '}') continue;
      return std::nullopt;
    }
  }

  std::optional<std::string> scalar() {
    const char c = peek();
    if (c == '"' || c == '\'') {
      auto bytes = quoted(c);
      if (!bytes) return std::nullopt;
      return luaQuote(*bytes);
    }
    if (c == '[' && (peek(1) == '[' || peek(1) == '=')) {
      auto bytes = longString();
      if (!bytes) return std::nullopt;
      return luaQuote(*bytes);
    }
    if (c == '-' || c == '.' || isDigit(c)) return number();
    if (isIdentStart(c)) {
      size_t j = i_;
      while (j < s_.size() && isIdent(s_[j])) ++j;
      std::string_view word = s_.substr(i_, j - i_);
      if (word == "true" || word == "false" || word == "nil") {
        i_ = j;
        return std::string(word);
      }
    }
    return std::nullopt;
  }

  // -?(0x hex [. hex] [p[+-]dec] | dec[.dec] [e[+-]dec] | .dec [e[+-]dec])
  std::optional<std::string> number() {
    const size_t start = i_;
    if (peek() == '-') ++i_;
    auto digits = [&](bool hex) {
      size_t n = 0;
      while (!atEnd() && (hex ? isHex(s_[i_]) : isDigit(s_[i_]))) {
        ++i_;
        ++n;
      }
      return n;
    };
    auto exponent = [&](char lo, char hi) {
      if (peek() != lo && peek() != hi) return true;
      ++i_;
      if (peek() == '+' || peek() == '-') ++i_;
      return digits(false) > 0;
    };
    if (peek() == '0' && (peek(1) == 'x' || peek(1) == 'X')) {
      i_ += 2;
      size_t n = digits(true);
      if (peek() == '.') {
        ++i_;
        n += digits(true);
      }
      if (n == 0 || !exponent('p', 'P')) return std::nullopt;
    } else {
      size_t n = digits(false);
      if (peek() == '.') {
        ++i_;
        n += digits(false);
      }
      if (n == 0 || !exponent('e', 'E')) return std::nullopt;
    }
    if (!atEnd() && (isIdent(s_[i_]) || s_[i_] == '.')) return std::nullopt;
    return std::string(s_.substr(start, i_ - start));
  }

  static void appendUtf8(std::string& out, uint32_t cp) {
    // Lua accepts code points up to 2^31 with the old 6-byte forms.
    if (cp < 0x80) {
      out += static_cast<char>(cp);
      return;
    }
    char buf[8];
    int n = 0;
    uint32_t limit = 0x3f;
    do {
      buf[7 - n++] = static_cast<char>(0x80 | (cp & 0x3f));
      cp >>= 6;
      limit >>= 1;
    } while (cp > limit);
    buf[7 - n] = static_cast<char>((~limit << 1) | cp);
    out.append(buf + 7 - n, static_cast<size_t>(n) + 1);
  }

  std::optional<std::string> quoted(char quote) {
    ++i_;
    std::string out;
    while (!atEnd()) {
      char c = s_[i_++];
      if (c == quote) return out;
      if (c == '\n' || c == '\r') return std::nullopt;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (atEnd()) return std::nullopt;
      c = s_[i_++];
      switch (c) {
        case 'a': out += '\a'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'v': out += '\v'; break;
        case '\\': out += '\\'; break;
        case '"': out += '"'; break;
        case '\'': out += '\''; break;
        case '\n':
        case '\r':
          out += '\n';
          if (!atEnd() && (s_[i_] == '\n' || s_[i_] == '\r') && s_[i_] != c) ++i_;
          break;
        case 'z':
          skipSpace();
          break;
        case 'x': {
          if (!isHex(peek()) || !isHex(peek(1))) return std::nullopt;
          out += static_cast<char>(std::stoi(std::string(s_.substr(i_, 2)), nullptr, 16));
          i_ += 2;
          break;
        }
        case 'u': {
          if (peek() != '{') return std::nullopt;
          ++i_;
          uint64_t cp = 0;
          size_t n = 0;
          while (isHex(peek())) {
            cp = cp * 16 + static_cast<uint64_t>(std::stoi(std::string(1, s_[i_++]), nullptr, 16));
            if (cp > 0x7FFFFFFFu) return std::nullopt;
            ++n;
          }
          if (n == 0 || peek() != '}') return std::nullopt;
          ++i_;
          appendUtf8(out, static_cast<uint32_t>(cp));
          break;
        }
        default: {
          if (!isDigit(c)) return std::nullopt;
          int v = c - '0';
          for (int k = 0; k < 2 && isDigit(peek()); ++k) v = v * 10 + (s_[i_++] - '0');
          if (v > 255) return std::nullopt;
          out += static_cast<char>(v);
        }
      }
    }
    return std::nullopt;  // unterminated
  }

  std::optional<std::string> longString() {
    ++i_;  // first '['
    size_t level = 0;
    while (peek() == '=') {
      ++level;
      ++i_;
    }
    if (peek() != '[') return std::nullopt;
    ++i_;
    if (peek() == '\r' || peek() == '\n') {  // a newline right after the opening is skipped
      const char first = s_[i_++];
      if ((peek() == '\r' || peek() == '\n') && peek() != first) ++i_;
    }
    const std::string close = "]" + std::string(level, '=') + "]";
    const size_t end = s_.find(close, i_);
    if (end == std::string_view::npos) return std::nullopt;
    std::string out(s_.substr(i_, end - i_));
    i_ = end + close.size();
    return out;
  }

  std::string_view s_;
  size_t i_ = 0;
};

// Text between conditions may only carry the logic: and, or, not,
// parentheses and whitespace.
bool isLogicOnly(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (isSpace(c) || c == '(' || c == ')') {
      ++i;
      continue;
    }
    if (!isIdentStart(c)) return false;
    size_t j = i;
    while (j < text.size() && isIdent(text[j])) ++j;
    std::string_view word = text.substr(i, j - i);
    if (word != "and" && word != "or" && word != "not") return false;
    i = j;
  }
  return true;
}

// ---- One condition ----------------------------------------------------------

struct Translation {
  std::vector<LuaExpr::Piece> pieces;
  std::vector<std::pair<RequestVariable, std::unique_ptr<re2::RE2>>> regexes;  // in kRegex slot order
  std::string error;  // non-empty: the condition breaks the rules
};

std::vector<std::string_view> tokenize(std::string_view condition) {
  std::vector<std::string_view> tokens;
  size_t start = 0;
  for (size_t i = 0; i < condition.size(); ++i) {
    if (isSpace(condition[i])) {
      tokens.push_back(condition.substr(start, i - start));
      start = i + 1;
    }
  }
  if (start < condition.size()) tokens.push_back(condition.substr(start));
  return tokens;
}

LuaExpr::Piece textPiece(std::string text) {
  LuaExpr::Piece p{LuaExpr::Piece::Kind::kText, std::move(text), RequestVariable::kHostName, -1};
  return p;
}

std::unique_ptr<re2::RE2> compileRegex(std::string_view pattern, std::string& error) {
  re2::RE2::Options options;
  options.set_encoding(re2::RE2::Options::EncodingLatin1);  // bytes, like the subject
  options.set_log_errors(false);
  auto re = std::make_unique<re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
  if (!re->ok()) {
    error = re->error();
    return nullptr;
  }
  return re;
}

Translation translate(std::string_view condition) {
  Translation t;
  if (condition.empty()) return t;
  const auto tokens = tokenize(condition);
  bool negate = false;
  size_t pos = 0;
  std::string_view field, op;
  std::string value;
  for (std::string_view tok : tokens) {
    if (pos == 0 && tok == "not") {
      negate = true;
      continue;
    }
    if (pos == 0) {
      field = tok;
    } else if (pos == 1) {
      op = tok;
    } else if (pos == 2) {
      value = std::string(tok);
    } else {
      value += ' ';
      value += tok;
    }
    ++pos;
  }

  // The field: a request variable, or else a literal written in place.
  std::optional<RequestVariable> variable = findRequestVariable(field);
  std::string field_literal;
  if (!variable) {
    auto lit = LiteralReader(field).scalarOnly();
    if (!lit) {
      t.error = "unknown field '" + std::string(field) + "'";
      return t;
    }
    field_literal = *lit;
  }
  auto fieldPiece = [&]() {
    if (variable) return LuaExpr::Piece{LuaExpr::Piece::Kind::kVariable, {}, *variable, -1};
    return textPiece(field_literal);
  };

  std::vector<LuaExpr::Piece> body;
  if (op == LuaExpr::kMatchRegex) {
    // The pattern is the value less its enclosing double quotes; it is
    // applied to the field's Lua text, quotes included.
    std::string_view pattern = value;
    while (!pattern.empty() && pattern.front() == '"') pattern.remove_prefix(1);
    while (!pattern.empty() && pattern.back() == '"') pattern.remove_suffix(1);
    std::string error;
    auto re = compileRegex(pattern, error);
    if (re == nullptr) {
      CDN_LOG(kWarn, kTag, "invalid regular expression '%.*s' (the condition is false): %s",
              static_cast<int>(pattern.size()), pattern.data(), error.c_str());
      body.push_back(textPiece("false"));
    } else if (!variable) {
      body.push_back(textPiece(re2::RE2::FullMatch(std::string(field), *re) ? "true" : "false"));
    } else {
      LuaExpr::Piece p{LuaExpr::Piece::Kind::kRegex, {}, *variable, static_cast<int>(t.regexes.size())};
      t.regexes.emplace_back(*variable, std::move(re));
      body.push_back(std::move(p));
    }
  } else if (op == LuaExpr::kEqual || op == LuaExpr::kNotEqual || op == LuaExpr::kIn || op == LuaExpr::kContain) {
    auto rhs = LiteralReader(value).value();
    if (!rhs) {
      t.error = "value '" + value + "' of '" + std::string(op) + "' is not a Lua literal";
      return t;
    }
    if (op == LuaExpr::kEqual || op == LuaExpr::kNotEqual) {
      body.push_back(fieldPiece());
      body.push_back(textPiece((op == LuaExpr::kEqual ? " == " : " ~= ") + *rhs));
    } else if (op == LuaExpr::kIn) {
      body.push_back(textPiece("containsIn({"));
      body.push_back(fieldPiece());
      body.push_back(textPiece("}," + *rhs + ")"));
    } else {
      body.push_back(textPiece("string.find("));
      body.push_back(fieldPiece());
      body.push_back(textPiece("," + *rhs + ")"));
    }
  } else {
    // No operator, or a word that is none: the field alone, the value dropped.
    body.push_back(fieldPiece());
  }

  if (negate) t.pieces.push_back(textPiece("not ("));
  for (auto& p : body) t.pieces.push_back(std::move(p));
  if (negate) t.pieces.push_back(textPiece(")"));
  return t;
}

std::string render(const std::vector<LuaExpr::Piece>& pieces,
                   const std::vector<std::unique_ptr<re2::RE2>>& regexes, RequestVariables& vars) {
  std::string out;
  for (const auto& p : pieces) {
    switch (p.kind) {
      case LuaExpr::Piece::Kind::kText:
        out += p.text;
        break;
      case LuaExpr::Piece::Kind::kVariable:
        out += vars.luaText(p.variable);
        break;
      case LuaExpr::Piece::Kind::kRegex:
        out += re2::RE2::FullMatch(vars.luaText(p.variable), *regexes[static_cast<size_t>(p.slot)]) ? "true"
                                                                                                   : "false";
        break;
    }
  }
  return out;
}

// Bounded cache of compiled expressions for callers that hold only the text.
class ExpressionCache {
 public:
  static constexpr size_t kMaxEntries = 4096;

  std::shared_ptr<const LuaExpr> get(std::string_view text) {
    {
      std::shared_lock lock(mu_);
      auto it = map_.find(std::string(text));
      if (it != map_.end()) return it->second;
    }
    auto expr = LuaExpr::compile(text);
    std::unique_lock lock(mu_);
    if (map_.size() >= kMaxEntries) map_.clear();  // rules churn only on reload
    return map_.emplace(std::string(text), expr).first->second;
  }

 private:
  std::shared_mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<const LuaExpr>> map_;
};

ExpressionCache& expressionCache() {
  static ExpressionCache cache;
  return cache;
}

}  // namespace

const std::unordered_map<std::string_view, VariableFunction> LuaExpr::variable_set_ = {
    {kCountry, &handlers::country},
    {kContinent, &handlers::continent},
    {kHostName, &handlers::hostName},
    {kIpSrc, &handlers::ipSrc},
    {kReferer, &handlers::referer},
    {kMethod, &handlers::requestMethod},
    {kSsl, &handlers::ssl},
    {kUriFull, &handlers::uriFull},
    {kUriPath, &handlers::uriPath},
    {kUriQuery, &handlers::uriQueryString},
    {kUri, &handlers::uri},
    {kHttpVersion, &handlers::httpVersion},
    {kUserAgent, &handlers::userAgent},
    {kXForwardedFor, &handlers::xForwardedFor},
};

std::vector<std::string> LuaExpr::splitByLogic(std::string_view expression) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  size_t i = 0;
  while (i < expression.size()) {
    // A separator is "and" or "or" with one whitespace character each side.
    size_t len = 0;
    if (isSpace(expression[i])) {
      std::string_view rest = expression.substr(i + 1);
      if (rest.size() >= 4 && rest.substr(0, 3) == "and" && isSpace(rest[3])) {
        len = 5;
      } else if (rest.size() >= 3 && rest.substr(0, 2) == "or" && isSpace(rest[2])) {
        len = 4;
      }
    }
    if (len == 0) {
      ++i;
      continue;
    }
    pieces.push_back(expression.substr(start, i - start));
    i += len;
    start = i;
  }
  if (start < expression.size() || pieces.empty()) pieces.push_back(expression.substr(start));

  std::vector<std::string> out;
  out.reserve(pieces.size());
  for (std::string_view p : pieces) {
    size_t head = 0;
    if (p.substr(0, 2) == " (") {
      head = 2;
    } else if (!p.empty() && (p[0] == ' ' || p[0] == '(')) {
      head = 1;
    }
    std::string_view rest = p.substr(head);
    if (rest.size() >= 2 && rest.substr(rest.size() - 2) == ") ") {
      rest.remove_suffix(2);
    } else if (!rest.empty() && (rest.back() == ' ' || rest.back() == ')')) {
      rest.remove_suffix(1);
    }
    out.emplace_back(rest);
  }
  return out;
}

std::string LuaExpr::transform(std::string_view condition, RequestVariables& vars) {
  Translation t = translate(condition);
  if (!t.error.empty()) return std::string(kInvalid);
  std::vector<std::unique_ptr<re2::RE2>> regexes;
  for (auto& [v, re] : t.regexes) regexes.push_back(std::move(re));
  return render(t.pieces, regexes, vars);
}

std::shared_ptr<const LuaExpr> LuaExpr::compile(std::string_view expression, Matcher* matcher) {
  std::shared_ptr<LuaExpr> expr(new LuaExpr());
  Matcher& m = matcher != nullptr ? *matcher : Matcher::getInstance();
  expr->expression_ = std::string(expression);
  expr->pool_ = m.pool();
  expr->id_ = expr->pool_->nextId();

  // The Lua text starts as the expression; each condition replaces every
  // occurrence of its text, searched only in what is still expression text
  // (never inside a translation), so request data cannot change where a
  // later condition lands.
  struct Segment {
    bool is_condition;
    std::string text;  // expression text
    size_t condition = 0;
  };
  std::vector<Segment> segments{{false, expr->expression_, 0}};
  const auto conditions = splitByLogic(expression);
  std::vector<Translation> translations;
  translations.reserve(conditions.size());
  for (size_t c = 0; c < conditions.size(); ++c) {
    const std::string& cond = conditions[c];
    translations.push_back(translate(cond));
    if (cond.empty()) continue;
    std::vector<Segment> next;
    for (auto& seg : segments) {
      if (seg.is_condition) {
        next.push_back(std::move(seg));
        continue;
      }
      size_t from = 0;
      for (size_t at; (at = seg.text.find(cond, from)) != std::string::npos; from = at + cond.size()) {
        next.push_back({false, seg.text.substr(from, at - from), 0});
        next.push_back({true, {}, c});
      }
      next.push_back({false, seg.text.substr(from), 0});
    }
    segments = std::move(next);
  }

  auto fail = [&](std::string why) {
    expr->error_ = std::move(why);
    expr->valid_ = false;
    CDN_LOG(kWarn, kTag, "rule expression '%s' is not usable (it never matches): %s",
            expr->expression_.c_str(), expr->error_.c_str());
    return expr;
  };

  std::vector<int> regex_base(conditions.size(), 0);
  for (size_t c = 0; c < translations.size(); ++c) {
    regex_base[c] = static_cast<int>(expr->regexes_.size());
    for (auto& [v, re] : translations[c].regexes) {
      expr->regexes_.push_back(std::move(re));
      expr->regex_variables_.push_back(v);
    }
  }

  std::vector<int> argument_of(kRequestVariableCount, -1);
  for (const auto& seg : segments) {
    if (!seg.is_condition) {
      if (!isLogicOnly(seg.text)) return fail("text outside conditions: '" + seg.text + "'");
      if (!seg.text.empty()) expr->pieces_.push_back(textPiece(seg.text));
      continue;
    }
    const Translation& t = translations[seg.condition];
    if (!t.error.empty()) return fail(t.error);
    if (t.pieces.empty()) continue;
    // Parentheses keep a translation one operand whatever surrounds it.
    expr->pieces_.push_back(textPiece("("));
    for (const auto& p : t.pieces) {
      Piece q = p;
      if (q.kind == Piece::Kind::kVariable) {
        int& arg = argument_of[static_cast<size_t>(q.variable)];
        if (arg < 0) {
          arg = static_cast<int>(expr->arguments_.size());
          expr->arguments_.push_back(q.variable);
        }
        q.slot = arg;
      } else if (q.kind == Piece::Kind::kRegex) {
        q.slot += regex_base[seg.condition];
      }
      expr->pieces_.push_back(std::move(q));
    }
    expr->pieces_.push_back(textPiece(")"));
  }

  // The chunk: the request's values come in as arguments and "matches"
  // results as booleans after them.
  std::string chunk;
  const size_t nargs = expr->arguments_.size() + expr->regexes_.size();
  if (nargs > 0) {
    chunk = "local ";
    for (size_t i = 0; i < nargs; ++i) {
      if (i > 0) chunk += ", ";
      chunk += (i < expr->arguments_.size() ? "a" : "m") +
               std::to_string(i < expr->arguments_.size() ? i : i - expr->arguments_.size());
    }
    chunk += " = ...\n";
  }
  chunk += "return ";
  for (const auto& p : expr->pieces_) {
    switch (p.kind) {
      case Piece::Kind::kText:
        chunk += p.text;
        break;
      case Piece::Kind::kVariable:
        chunk += "a" + std::to_string(p.slot);
        break;
      case Piece::Kind::kRegex:
        chunk += "m" + std::to_string(p.slot);
        break;
    }
  }
  expr->chunk_ = std::move(chunk);

  // Compile now, in this thread's state, so a broken rule shows at load.
  detail::LuaSlot& slot = expr->pool_->slotForThisThread();
  std::string error;
  bool ok;
  {
    std::lock_guard<std::mutex> lock(slot.mu);
    ok = expr->pool_->prepare(slot, expr->id_, expr->chunk_, error);
  }
  if (!ok) return fail("Lua: " + error);
  expr->valid_ = true;
  return expr;
}

LuaExpr::~LuaExpr() {
  if (pool_ != nullptr) pool_->release(id_);
}

bool LuaExpr::match(RequestVariables& vars) const {
  if (!valid_) return false;
  std::vector<detail::ChunkArgument> args;
  args.reserve(arguments_.size() + regexes_.size());
  for (RequestVariable v : arguments_) {
    detail::ChunkArgument a;
    if (RequestVariables::isBool(v)) {
      a.is_bool = true;
      a.flag = vars.sslValue();
    } else {
      a.text = &vars.value(v);
    }
    args.push_back(a);
  }
  for (size_t i = 0; i < regexes_.size(); ++i) {
    detail::ChunkArgument a;
    a.is_bool = true;
    a.flag = re2::RE2::FullMatch(vars.luaText(regex_variables_[i]), *regexes_[i]);
    args.push_back(a);
  }

  detail::LuaSlot& slot = pool_->slotForThisThread();
  std::string error;
  detail::Outcome out;
  {
    std::lock_guard<std::mutex> lock(slot.mu);
    out = pool_->run(slot, id_, chunk_, args, error);
  }
  if (out == detail::Outcome::kError) {
    // A broken rule must not flood the log on every request: 1st, 2nd, 4th, 8th... failure.
    const uint64_t n = failures_.fetch_add(1) + 1;
    if ((n & (n - 1)) == 0) {
      CDN_LOG(kError, kTag, "rule expression '%s' failed (counted as no match, %llu failures): %s",
              expression_.c_str(), static_cast<unsigned long long>(n), error.c_str());
    }
    return false;
  }
  return out == detail::Outcome::kTrue;
}

bool LuaExpr::match(const RequestView& request) const {
  RequestVariables vars(request);
  return match(vars);
}

std::string LuaExpr::luaText(RequestVariables& vars) const { return render(pieces_, regexes_, vars); }

bool matchExpression(const RequestView& request, std::string_view expression) {
  RequestVariables vars(request);
  return matchExpression(vars, expression);
}

bool matchExpression(RequestVariables& vars, std::string_view expression) {
  return expressionCache().get(expression)->match(vars);
}

}  // namespace cdn_common
