/*
 * Turns the text of a rule expression into something that can be matched against requests.
 * Compiling cuts the text into conditions, translates each distinct one into Lua pieces and a node
 * of a RuleTree, then puts the pieces back where the conditions stood and reads the text between
 * them as logic tokens. If those tokens parse here, the tree gets a root; otherwise the generated
 * chunk goes to Lua's own parser. The chunk is the same for every request: values and probe
 * results reach it as arguments. A broken expression still yields an object, one that is marked
 * invalid and carries its error. Two caches by text, one strong and bounded, one weak, sit in
 * front of compiling.
 */
#include "common/src/lua_expr.h"

#include <re2/re2.h>

#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

#include "common/src/lua_pattern.h"
#include "common/src/matcher.h"
#include "common/src/matcher_internal.h"
#include "common/src/plugin_log.h"
#include "common/src/text_occurrences.h"

namespace cdn_common {
namespace {

constexpr const char* kTag = "cdn_common";
// Stands in the output of transform() for a condition that breaks the rules.
constexpr std::string_view kInvalid = "<invalid>";
// Nesting of parentheses and `not` the tree takes; deeper expressions are
// left to Lua's own parser (which stops at 200 levels).
constexpr int kMaxTreeDepth = 100;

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
  // Keeps only a view, so the text must outlive the reader.
  explicit LiteralReader(std::string_view text) : s_(text) {}

  // A scalar or a table of scalars filling the whole text, or nullopt.
  std::optional<LuaLiteral> value() {
    skipSpace();
    std::optional<LuaLiteral> out;
    if (peek() == '{') {
      out = table();
    } else {
      out = scalar();
    }
    skipSpace();
    // The literal has to end where the text ends: for `1 2` the scalar stops before the 2, i_ is
    // short of the size and the value is rejected.
    if (!out || i_ != s_.size()) return std::nullopt;
    return out;
  }

  std::optional<LuaLiteral> scalarOnly() {
    skipSpace();
    auto out = scalar();
    skipSpace();
    if (!out || i_ != s_.size()) return std::nullopt;
    return out;
  }

 private:
  // Gives '\0' past the end, so callers can look ahead without a bounds check. A NUL byte in the
  // text looks the same, so the end itself is decided by comparing i_ with the size.
  char peek(size_t ahead = 0) const { return i_ + ahead < s_.size() ? s_[i_ + ahead] : '\0'; }
  bool atEnd() const { return i_ >= s_.size(); }
  void skipSpace() {
    while (!atEnd() && isSpace(s_[i_])) ++i_;
  }

  // Entries are read by scalar(), so a nested table or a `key = value` entry makes the whole table
  // fail. A separator after the last entry is accepted, as in `{1,}`, but `{,}` is not, since an
  // entry must come before each separator.
  std::optional<LuaLiteral> table() {
    ++i_;  // '{'
    LuaLiteral out;
    out.type = LuaLiteral::Type::kTable;
    for (;;) {
      skipSpace();
      if (peek() == '}') {
        ++i_;
        return out;
      }
      auto item = scalar();
      if (!item) return std::nullopt;
      out.items.push_back(std::move(*item));
      skipSpace();
      if (peek() == ',' || peek() == ';') {
        ++i_;
        continue;
      }
      // Does not advance: the top of the loop consumes the brace and returns.
      if (peek() == '}') continue;
      return std::nullopt;
    }
  }

  static LuaLiteral stringLiteral(std::string bytes) {
    LuaLiteral out;
    out.type = LuaLiteral::Type::kString;
    out.text = std::move(bytes);
    return out;
  }

  std::optional<LuaLiteral> scalar() {
    const char c = peek();
    if (c == '"' || c == '\'') {
      auto bytes = quoted(c);
      if (!bytes) return std::nullopt;
      return stringLiteral(std::move(*bytes));
    }
    // A '[' opens a string only when '[' or '=' follows; anything else falls through to the final
    // nullopt.
    if (c == '[' && (peek(1) == '[' || peek(1) == '=')) {
      auto bytes = longString();
      if (!bytes) return std::nullopt;
      return stringLiteral(std::move(*bytes));
    }
    if (c == '-' || c == '.' || isDigit(c)) return number();
    if (isIdentStart(c)) {
      size_t j = i_;
      while (j < s_.size() && isIdent(s_[j])) ++j;
      std::string_view word = s_.substr(i_, j - i_);
      LuaLiteral out;
      if (word == "true" || word == "false") {
        out.type = LuaLiteral::Type::kBoolean;
        out.boolean = word == "true";
      } else if (word != "nil") {
        return std::nullopt;
      }
      // The position moves only once the word is known. `nil` leaves the literal as it was
      // constructed.
      i_ = j;
      return out;
    }
    return std::nullopt;
  }

  // -?(0x hex [. hex] [p[+-]dec] | dec[.dec] [e[+-]dec] | .dec [e[+-]dec])
  std::optional<LuaLiteral> number() {
    // The number is checked but not converted: its text is kept as written, sign included, from
    // this position on. Blanks are not skipped after the sign, so `- 5` fails for want of digits.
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
      // No exponent letter is fine, but a letter must be followed by digits: `1e5` and `1e+5`
      // pass, `1e` and `1e+` do not.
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
        // Digits on both sides of the point count together, so `5.` and `.5` are numbers and a
        // lone `.` is not.
        n += digits(false);
      }
      if (n == 0 || !exponent('e', 'E')) return std::nullopt;
    }
    // A number running straight into a letter, digit, underscore or point is malformed, as in `3x`
    // or `1.2.3`, and must not be read as a shorter number with something after it.
    if (!atEnd() && (isIdent(s_[i_]) || s_[i_] == '.')) return std::nullopt;
    LuaLiteral out;
    out.type = LuaLiteral::Type::kNumber;
    out.text = std::string(s_.substr(start, i_ - start));
    return out;
  }

  // Fills the buffer from its end: each round stores the low 6 bits as a continuation byte, until
  // the rest fits the lead byte. For 0x20AC the rounds store AC and then 82, leaving 2; the lead
  // byte becomes E0 | 2 = E2, so the output is E2 82 AC.
  static void appendUtf8(std::string& out, uint32_t cp) {
    // Lua accepts code points up to 2^31 with the old 6-byte forms.
    if (cp < 0x80) {
      out += static_cast<char>(cp);
      return;
    }
    char buf[8];
    int n = 0;
    // The largest value the lead byte can still hold. Each continuation byte costs the lead byte
    // one bit for its length mark, so this halves every round.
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
      // A bare line break ends the attempt; inside quotes it has to follow a backslash.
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
        // An escaped line break becomes one '\n' whichever form it has. CR LF or LF CR counts as
        // one break, while two equal characters are two breaks, and the second then counts as a
        // bare one.
        case '\n':
        case '\r':
          out += '\n';
          if (!atEnd() && (s_[i_] == '\n' || s_[i_] == '\r') && s_[i_] != c) ++i_;
          break;
        // Drops all whitespace that follows, line breaks included, so a string can go on in the
        // next line without containing the break.
        case 'z':
          skipSpace();
          break;
        case 'x': {
          // Both digits are checked first because std::stoi throws when it finds no digit and
          // would quietly accept a single one.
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
            // Checked after every digit, so the 64-bit value cannot overflow however many digits
            // are given, and appendUtf8 gets at most 31 bits, which need no more than 6 bytes of
            // its buffer.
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
          // Takes at most three decimal digits in all: `\1234` is byte 123 followed by the
          // character '4', and `\300` is rejected because it exceeds a byte.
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
    // The number of '=' signs, which the closing bracket must repeat: `[==[` is closed by `]==]`
    // only, so a plain `]]` may appear in the text.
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


// How Lua writes a number when a string function takes it (1.5e3 -> "1500.0").
std::optional<std::string> luaNumberText(const std::string& source) {
  // Uses a state of its own, without any libraries, since only the conversion between number and
  // text is needed. Creating one is costly, so this belongs in translation and not in matching.
  lua_State* L = luaL_newstate();
  if (L == nullptr) return std::nullopt;
  std::optional<std::string> out;
  // Returns 0 and pushes nothing when the text is no number; the result is then nullopt.
  if (lua_stringtonumber(L, source.c_str()) != 0) {
    size_t len = 0;
    // The converted text belongs to the Lua state, so it has to be copied out before lua_close.
    const char* text = lua_tolstring(L, -1, &len);
    out.emplace(text, len);
  }
  lua_close(L);
  return out;
}

// The text string.find takes from a literal: a string, or a number as Lua writes it.
std::optional<std::string> findText(const LuaLiteral& literal) {
  // Lua turns numbers into strings for string.find, but not booleans, nil or tables; those give
  // nullopt here, and the caller treats that as a Lua error.
  if (literal.type == LuaLiteral::Type::kString) return literal.text;
  if (literal.type == LuaLiteral::Type::kNumber) return luaNumberText(literal.text);
  return std::nullopt;
}

// ---- The logic between conditions --------------------------------------------

enum class Tok : uint8_t { kOpen, kClose, kAnd, kOr, kNot, kCondition };
struct Token {
  Tok kind;
  RuleTree::NodeId node = 0;  // kCondition
};

// Text between conditions may only carry the logic: and, or, not,
// parentheses and whitespace. Appends its tokens; false for anything else.
bool logicTokens(std::string_view text, std::vector<Token>& out) {
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (isSpace(c)) {
      ++i;
      continue;
    }
    if (c == '(' || c == ')') {
      out.push_back({c == '(' ? Tok::kOpen : Tok::kClose});
      ++i;
      continue;
    }
    if (!isIdentStart(c)) return false;
    // Words are read whole before they are compared, so `android` is an unknown word and not `and`
    // with a rest.
    size_t j = i;
    while (j < text.size() && isIdent(text[j])) ++j;
    std::string_view word = text.substr(i, j - i);
    if (word == "and") {
      out.push_back({Tok::kAnd});
    } else if (word == "or") {
      out.push_back({Tok::kOr});
    } else if (word == "not") {
      out.push_back({Tok::kNot});
    } else {
      return false;
    }
    i = j;
  }
  return true;
}

// Lua's grammar for `return <exp>` over these tokens, conditions being
// parenthesised operands:
//   exp := and {'or' and};  and := unary {'and' unary};  unary := 'not' unary | suffixed
//   suffixed := primary {'(' [exp] ')'};  primary := condition | '(' exp ')'
// A suffix is a call, which fails on any of our values: a Lua error.
class TreeParser {
 public:
  // Both arguments are held by reference. Nodes are added to the tree while parsing, also when the
  // parse fails in the end.
  TreeParser(const std::vector<Token>& tokens, RuleTree& tree) : tokens_(tokens), tree_(tree) {}

  // The root, or nullopt where Lua's parser has to decide.
  std::optional<RuleTree::NodeId> parse() {
    if (tokens_.empty()) return tree_.constant(Truth::kFalse);  // "return" alone returns nothing
    const RuleTree::NodeId root = orExp();
    // Tokens left over mean the text is more than one expression, for example a closing
    // parenthesis too many.
    if (!ok_ || pos_ != tokens_.size()) return std::nullopt;
    return root;
  }

 private:
  bool at(Tok kind) const { return pos_ < tokens_.size() && tokens_[pos_].kind == kind; }
  // The 0 is only a placeholder. Callers may still build nodes on it while the recursion unwinds,
  // but ok_ stays false and parse() then gives no root.
  RuleTree::NodeId failed() {
    ok_ = false;
    return 0;
  }

  RuleTree::NodeId orExp() { return chain(Tok::kOr); }

  // A run of operands joined by `op`: `or` joins `and` chains, `and` joins unary operands.
  RuleTree::NodeId chain(Tok op) {
    // This is where precedence comes from: an `or` chain takes whole `and` chains as operands. `c1
    // or c2 and c3` becomes any(c1, all(c2, c3)).
    auto operand = [&]() { return op == Tok::kOr ? chain(Tok::kAnd) : unary(); };
    std::vector<RuleTree::NodeId> operands{operand()};
    while (ok_ && at(op)) {
      ++pos_;
      operands.push_back(operand());
    }
    // A single operand is passed through, so plain nesting adds no nodes to the tree.
    if (operands.size() == 1) return operands[0];
    return op == Tok::kOr ? tree_.any(std::move(operands)) : tree_.all(std::move(operands));
  }

  RuleTree::NodeId unary() {
    if (!ok_) return 0;
    if (!at(Tok::kNot)) return suffixed();
    ++pos_;
    // Bounds the recursion for runs of `not`, sharing one counter with parentheses in primary().
    // Failure paths leave the counter raised, which is harmless because a failed parse never
    // resumes.
    if (++depth_ > kMaxTreeDepth) return failed();
    const RuleTree::NodeId operand = unary();
    --depth_;
    return tree_.negate(operand);
  }

  RuleTree::NodeId suffixed() {
    const RuleTree::NodeId operand = primary();
    bool called = false;
    while (ok_ && at(Tok::kOpen)) {
      ++pos_;
      // The argument is parsed only to check its syntax. Its node is dropped, since calling one of
      // these values is an error whatever the argument holds.
      if (!at(Tok::kClose)) orExp();
      if (!ok_ || !at(Tok::kClose)) return failed();
      ++pos_;
      called = true;
    }
    return called ? tree_.constant(Truth::kError) : operand;
  }

  RuleTree::NodeId primary() {
    if (!ok_) return 0;
    if (at(Tok::kCondition)) return tokens_[pos_++].node;
    // Reached when an operand is due but the tokens have ended or go on with `and`, `or` or a
    // closing parenthesis.
    if (!at(Tok::kOpen)) return failed();
    ++pos_;
    if (++depth_ > kMaxTreeDepth) return failed();
    const RuleTree::NodeId inner = orExp();
    --depth_;
    if (!ok_ || !at(Tok::kClose)) return failed();
    ++pos_;
    return inner;
  }

  const std::vector<Token>& tokens_;
  RuleTree& tree_;
  size_t pos_ = 0;
  int depth_ = 0;
  bool ok_ = true;
};

// ---- One condition ----------------------------------------------------------

struct Translation {
  std::vector<LuaExpr::Piece> pieces;
  RuleTree::NodeId node = 0;  // the condition in the tree
  std::string error;          // non-empty: the condition breaks the rules
};

// Evaluates the Lua text of a condition without request fields, once, at compile time.
using Fold = std::function<Truth(const std::string& lua_text)>;

// Each whitespace character ends a token, so a run of them yields empty tokens: `a`, two blanks
// and `b` give "a", "" and "b". Whitespace at the very end adds no empty token. The views point
// into the condition.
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

// The variable and slot are fillers; for a text piece only the text is read.
LuaExpr::Piece textPiece(std::string text) {
  LuaExpr::Piece p{LuaExpr::Piece::Kind::kText, std::move(text), RequestVariable::kHostName, -1};
  return p;
}

std::unique_ptr<re2::RE2> compileRegex(std::string_view pattern, std::string& error) {
  re2::RE2::Options options;
  options.set_encoding(re2::RE2::Options::EncodingLatin1);  // bytes, like the subject
  // The caller logs the error together with the pattern, so RE2's own logging is off.
  options.set_log_errors(false);
  auto re = std::make_unique<re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
  if (!re->ok()) {
    error = re->error();
    return nullptr;
  }
  return re;
}

// Reads a condition as [not] field [operator [value]] and produces two forms of it, Lua pieces and
// a tree node, which must mean the same because either may decide a match. Regex and `contains`
// tests on request fields are added to the tree as probes. An empty condition gives no pieces.
// With a null fold, a condition of literals gets an error node, so such a result is good only for
// its pieces.
Translation translate(std::string_view condition, RuleTree& tree, const Fold& fold) {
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
      // Puts the value back together. Empty tokens restore the number of blanks in a run, so a
      // string literal keeps its inner spacing, though a tab or line break comes back as a blank.
      value += ' ';
      value += tok;
    }
    ++pos;
  }

  // The field: a request variable, or else a literal written in place.
  std::optional<RequestVariable> variable = findRequestVariable(field);
  std::optional<LuaLiteral> field_literal;
  if (!variable) {
    // The field is a single token, so a quoted string with whitespace in it arrives here cut short
    // and is rejected as unterminated.
    field_literal = LiteralReader(field).scalarOnly();
    if (!field_literal) {
      t.error = "unknown field '" + std::string(field) + "'";
      return t;
    }
  }
  // The slot stays -1 until compile() assigns the variable an argument number.
  auto fieldPiece = [&]() {
    if (variable) return LuaExpr::Piece{LuaExpr::Piece::Kind::kVariable, {}, *variable, -1};
    return textPiece(field_literal->source());
  };
  auto constant = [&](bool b) { return tree.constant(b ? Truth::kTrue : Truth::kFalse); };

  std::vector<LuaExpr::Piece> body;
  std::optional<RuleTree::NodeId> node;  // unset: a condition of literals, folded below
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
      // A bad pattern does not fail the expression: the condition becomes the constant false in
      // both forms, and the other conditions still count. A leading `not` is applied afterwards
      // and turns it into true.
      body.push_back(textPiece("false"));
      node = constant(false);
    } else if (!variable) {
      // With a literal field the result can't change between requests, so it is settled now and
      // needs no probe.
      const bool m = re2::RE2::FullMatch(re2::StringPiece(field.data(), field.size()), *re);
      body.push_back(textPiece(m ? "true" : "false"));
      node = constant(m);
    } else {
      // The index links the two forms: the piece reads the probe's result as a chunk argument,
      // while the node asks for the same probe in the tree.
      const size_t index = tree.addProbe({*variable, std::move(re), requiredLiterals(pattern), false, nullptr});
      body.push_back({LuaExpr::Piece::Kind::kProbe, {}, *variable, static_cast<int>(index)});
      node = tree.probe(index);
    }
  } else if (op == LuaExpr::kEqual || op == LuaExpr::kNotEqual || op == LuaExpr::kIn || op == LuaExpr::kContain) {
    auto rhs = LiteralReader(value).value();
    if (!rhs) {
      t.error = "value '" + value + "' of '" + std::string(op) + "' is not a Lua literal";
      return t;
    }
    const std::string rhs_source = rhs->source();
    if (op == LuaExpr::kEqual || op == LuaExpr::kNotEqual) {
      body.push_back(fieldPiece());
      body.push_back(textPiece((op == LuaExpr::kEqual ? " == " : " ~= ") + rhs_source));
      // For a literal field the node stays unset here, and the finished Lua text is evaluated once
      // further down.
      if (variable) node = tree.equals(*variable, *rhs, op == LuaExpr::kNotEqual);
    } else if (op == LuaExpr::kIn) {
      body.push_back(textPiece("containsIn({"));
      body.push_back(fieldPiece());
      body.push_back(textPiece("}," + rhs_source + ")"));
      if (variable) node = tree.in(*variable, *rhs);
    } else {
      // string.find checks its arguments before it matches: a boolean field
      // or a pattern that is no string (or number) is a Lua error, whatever
      // the pattern. Otherwise the pattern is searched with its translation.
      const std::optional<std::string> pattern_text = findText(*rhs);
      // Unset for a request variable, whose text is known only when a request is matched.
      const std::optional<std::string> subject_text =
          variable ? std::nullopt : findText(*field_literal);
      const bool string_field = variable && !RequestVariables::isBool(*variable);
      std::optional<LuaPattern> pattern;
      if (pattern_text && (string_field || subject_text)) {
        pattern.emplace(*pattern_text);
        if (!pattern->ok()) {
          t.error = "Lua pattern " + rhs_source + " of 'contains' cannot be used: " + pattern->error();
          return t;
        }
      }
      if (pattern && string_field) {
        const size_t index =
            tree.addProbe({*variable, nullptr, {}, false, std::make_unique<LuaPattern>(std::move(*pattern))});
        // The piece carries the pattern's source so that render() can write out the string.find
        // call. The chunk ignores it and uses the probe's result.
        body.push_back({LuaExpr::Piece::Kind::kProbe, rhs_source, *variable, static_cast<int>(index)});
        node = tree.probe(index);
      } else if (pattern) {
        const bool found = pattern->find(*subject_text);
        body.push_back(textPiece(found ? "true" : "false"));
        node = constant(found);
      } else {
        // The call is left in the Lua text so that the chunk raises the same error the tree node
        // stands for.
        body.push_back(textPiece("string.find("));
        body.push_back(fieldPiece());
        body.push_back(textPiece("," + rhs_source + ")"));
        node = tree.constant(Truth::kError);
      }
    }
  } else {
    // No operator, or a word that is none: the field alone, the value dropped.
    body.push_back(fieldPiece());
    if (variable) node = tree.fieldTruth(*variable);
  }

  // In Lua `not` binds tighter than a comparison: `not a == b` would mean `(not a) == b`. The
  // parentheses make it cover the whole condition.
  if (negate) t.pieces.push_back(textPiece("not ("));
  for (auto& p : body) t.pieces.push_back(std::move(p));
  if (negate) t.pieces.push_back(textPiece(")"));

  if (node) {
    t.node = negate ? tree.negate(*node) : *node;
  } else {
    // Only literals: every piece is text.
    std::string text;
    for (const auto& p : t.pieces) text += p.text;
    t.node = tree.constant(fold ? fold(text) : Truth::kError);
  }
  return t;
}

// Writes the expression with the request's own values filled in, for reading; matchLua() runs
// chunk_ instead.
std::string render(const std::vector<LuaExpr::Piece>& pieces, const RuleTree& tree, RequestVariables& vars) {
  std::string out;
  for (const auto& p : pieces) {
    switch (p.kind) {
      case LuaExpr::Piece::Kind::kText:
        out += p.text;
        break;
      case LuaExpr::Piece::Kind::kVariable:
        out += vars.luaText(p.variable);
        break;
      case LuaExpr::Piece::Kind::kProbe:
        // Only a `contains` probe has a Lua pattern and is shown as its call. A regex has no
        // counterpart in Lua, so it is run and its result is written.
        if (tree.probes()[static_cast<size_t>(p.slot)].pattern != nullptr) {
          out += "string.find(" + vars.luaText(p.variable) + "," + p.text + ")";
        } else {
          out += tree.runProbe(static_cast<size_t>(p.slot), vars) ? "true" : "false";
        }
        break;
    }
  }
  return out;
}

// Bounded cache of compiled expressions for callers that hold only the text.
class ExpressionCache {
 public:
  static constexpr size_t kMaxEntries = 4096;

  // Hits need only the shared lock. Compiling happens with no lock held, so a slow expression does
  // not stop other threads. Two threads may compile the same text; emplace keeps the first entry
  // and both get that one.
  std::shared_ptr<const LuaExpr> get(std::string_view text) {
    {
      std::shared_lock lock(mu_);
      auto it = map_.find(std::string(text));
      if (it != map_.end()) return it->second;
    }
    auto expr = LuaExpr::compile(text);
    std::unique_lock lock(mu_);
    // Dropping everything is possible while expressions are in use, because callers hold shared
    // pointers of their own.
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

// Compiled expressions of the loaded rules, by text, held weakly: an entry
// lives while some rule record holds the expression.
class SharedExpressions {
 public:
  std::shared_ptr<const LuaExpr> get(std::string_view text) {
    const std::string key(text);
    {
      std::lock_guard lock(mu_);
      auto it = map_.find(key);
      if (it != map_.end()) {
        // An entry may outlive its expression; lock() then gives null and the text is compiled
        // again.
        if (auto held = it->second.lock()) return held;
      }
    }
    auto expr = LuaExpr::compile(text);
    std::lock_guard lock(mu_);
    // If another thread stored the same text meanwhile, the newer expression replaces it in the
    // map, and holders of the older one keep theirs.
    map_[key] = expr;
    if (map_.size() >= prune_at_) {
      std::erase_if(map_, [](const auto& entry) { return entry.second.expired(); });
      // The next sweep waits until the map has doubled, which keeps the cost per insertion low:
      // 900 survivors give a limit of 1800, and 300 give the minimum of 1024.
      prune_at_ = std::max<size_t>(kMinPrune, 2 * map_.size());
    }
    return expr;
  }

 private:
  static constexpr size_t kMinPrune = 1024;
  std::mutex mu_;
  std::unordered_map<std::string, std::weak_ptr<const LuaExpr>> map_;
  size_t prune_at_ = kMinPrune;
};

SharedExpressions& sharedExpressions() {
  static SharedExpressions shared;
  return shared;
}

}  // namespace

// The keys are views, so the names behind them must live as long as the program.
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

// Gives the conditions in order, without the logic around them: `(a == 1) and (b == 2)` yields `a
// == 1` and `b == 2`. compile() later looks these texts up in the expression, so they must remain
// exact substrings of it.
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
    // Skips the whitespace after the word too, so that character can't also open the next
    // separator: in `a and or b` the second piece is `or b`.
    i += len;
    start = i;
  }
  // An empty expression gives one empty piece, while a separator at the very end adds none.
  if (start < expression.size() || pieces.empty()) pieces.push_back(expression.substr(start));

  std::vector<std::string> out;
  out.reserve(pieces.size());
  for (std::string_view p : pieces) {
    size_t head = 0;
    // Each end loses at most one parenthesis and the blank outside it. Further ones stay in the
    // condition, and of `( ` only the parenthesis goes.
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

// The tree is a throwaway, but it has to live until render() is done, because probe pieces refer
// to it by index.
std::string LuaExpr::transform(std::string_view condition, RequestVariables& vars) {
  RuleTree tree;
  Translation t = translate(condition, tree, nullptr);
  if (!t.error.empty()) return std::string(kInvalid);
  return render(t.pieces, tree, vars);
}

std::shared_ptr<const LuaExpr> LuaExpr::compile(std::string_view expression, Matcher* matcher) {
  std::shared_ptr<LuaExpr> expr(new LuaExpr());
  Matcher& m = matcher != nullptr ? *matcher : Matcher::getInstance();
  expr->expression_ = std::string(expression);
  expr->pool_ = m.pool();
  // Names this expression's chunk in the pool. It is set before any early return because the
  // destructor releases it for failed expressions too.
  expr->id_ = expr->pool_->nextId();

  // Returns the object rather than null, so callers can match without a check and the caches can
  // hold a broken expression instead of compiling and logging it again at each use.
  auto fail = [&](std::string why) {
    expr->error_ = std::move(why);
    expr->valid_ = false;
    CDN_LOG(kWarn, kTag, "rule expression '%s' is not usable (it never matches): %s",
            expr->expression_.c_str(), expr->error_.c_str());
    return expr;
  };

  // Each distinct condition is translated once.
  const auto conditions = splitByLogic(expression);
  // These views, and the keys of `seen`, point into the strings of `conditions`, which must stay
  // unchanged while they are in use.
  std::vector<std::string_view> distinct;
  std::vector<Translation> translations;
  std::unordered_map<std::string_view, size_t> seen;
  // Evaluates in this thread's Lua state, holding the slot's lock as every use of a slot here
  // does.
  const Fold fold = [&expr](const std::string& text) {
    detail::LuaSlot& slot = expr->pool_->slotForThisThread();
    std::string error;
    std::lock_guard<std::mutex> lock(slot.mu);
    switch (expr->pool_->evaluate(slot, text, error)) {
      case detail::Outcome::kTrue: return Truth::kTrue;
      case detail::Outcome::kFalse: return Truth::kFalse;
      case detail::Outcome::kError: break;
    }
    return Truth::kError;
  };
  for (const std::string& cond : conditions) {
    if (cond.empty()) continue;
    if (seen.emplace(cond, distinct.size()).second) {
      distinct.push_back(cond);
      translations.push_back(translate(cond, expr->tree_, fold));
    }
  }

  // The Lua text starts as the expression; each condition, in order, takes
  // the place of every occurrence of its text that is still expression text
  // (never inside an earlier condition, each search resuming after the last
  // place taken), so request data cannot change where a later condition
  // lands. All occurrences are found in one pass; a condition takes those
  // that overlap nothing taken before.
  std::vector<std::vector<size_t>> starts;
  // The limit grows with the text, for example 1824 for 100 characters, so repetitive text fails
  // the rule instead of producing an enormous list of places.
  if (!findAllOccurrences(expr->expression_, distinct, 8 * expression.size() + 1024, starts)) {
    return fail("too many overlapping conditions");
  }
  struct Place {
    size_t end;
    size_t condition;  // index into distinct
  };
  std::map<size_t, Place> taken;  // by start
  for (size_t d = 0; d < distinct.size(); ++d) {
    const size_t len = distinct[d].size();
    for (size_t start : starts[d]) {
      // Places in the map never overlap, so checking the two neighbours is enough. With 0 to 6
      // taken, a start at 5 is refused because the earlier place ends after it, and a start at 6
      // is accepted.
      auto next = taken.lower_bound(start);
      if (next != taken.end() && next->first < start + len) continue;
      if (next != taken.begin() && std::prev(next)->second.end > start) continue;
      taken.emplace_hint(next, start, Place{start + len, d});
    }
  }

  std::vector<Token> tokens;
  // Argument number by variable, -1 while unused. A variable used in several conditions is passed
  // to the chunk once.
  std::vector<int> argument_of(kRequestVariableCount, -1);
  size_t at = 0;
  // Handles the text from `at` to the next place, adding both its tokens and its piece. `at` must
  // not move before this returns, since the error messages quote the same stretch.
  auto gap = [&](size_t until) -> bool {
    std::string_view text = std::string_view(expr->expression_).substr(at, until - at);
    if (!logicTokens(text, tokens)) return false;
    if (!text.empty()) expr->pieces_.push_back(textPiece(std::string(text)));
    return true;
  };
  for (const auto& [start, place] : taken) {
    if (!gap(start)) {
      return fail("text outside conditions: '" + expr->expression_.substr(at, start - at) + "'");
    }
    at = place.end;
    const Translation& t = translations[place.condition];
    // Checked here and not after translating, so the error reported is that of the first broken
    // condition in text order.
    if (!t.error.empty()) return fail(t.error);
    // Parentheses keep a translation one operand whatever surrounds it.
    expr->pieces_.push_back(textPiece("("));
    for (const auto& p : t.pieces) {
      // Copied because one translation can stand at several places; the slot is set on the copy.
      Piece q = p;
      if (q.kind == Piece::Kind::kVariable) {
        int& arg = argument_of[static_cast<size_t>(q.variable)];
        if (arg < 0) {
          arg = static_cast<int>(expr->arguments_.size());
          expr->arguments_.push_back(q.variable);
        }
        q.slot = arg;
      }
      expr->pieces_.push_back(std::move(q));
    }
    expr->pieces_.push_back(textPiece(")"));
    // Repeated conditions share one tree node.
    tokens.push_back({Tok::kCondition, t.node});
  }
  if (!gap(expr->expression_.size())) {
    return fail("text outside conditions: '" + expr->expression_.substr(at) + "'");
  }

  // The chunk: the request's values come in as arguments and the probes'
  // results as booleans after them.
  std::string chunk;
  // Variables come first as a0, a1 and so on, then probes as m0, m1 and so on. matchLua() must
  // push its arguments in exactly this order. One of each gives a chunk like `local a0, m0 = ...`
  // followed by `return (a0 == 1) and (m0)`.
  const size_t nargs = expr->arguments_.size() + expr->tree_.probes().size();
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
      case Piece::Kind::kProbe:
        chunk += "m" + std::to_string(p.slot);
        break;
    }
  }
  expr->chunk_ = std::move(chunk);

  // No root means the logic does not fit the grammar or nests too deeply for the tree.
  if (auto root = TreeParser(tokens, expr->tree_).parse()) {
    expr->tree_.setRoot(*root);
    expr->native_ = true;
  } else {
    // Lua's parser decides: compile now, in this thread's state, so a broken
    // rule shows at load.
    detail::LuaSlot& slot = expr->pool_->slotForThisThread();
    std::string error;
    bool ok;
    {
      std::lock_guard<std::mutex> lock(slot.mu);
      ok = expr->pool_->prepare(slot, expr->id_, expr->chunk_, error);
    }
    if (!ok) return fail("Lua: " + error);
  }
  // Set last, so an expression that fails at any earlier step stays invalid.
  expr->valid_ = true;
  return expr;
}

// The cache holds the result only weakly, so the caller has to keep the pointer for the expression
// to be shared.
std::shared_ptr<const LuaExpr> LuaExpr::compileShared(std::string_view expression) {
  return sharedExpressions().get(expression);
}

LuaExpr::~LuaExpr() {
  if (pool_ != nullptr) pool_->release(id_);
}

void LuaExpr::noteFailure(const std::string& why) const {
  // A broken rule must not flood the log on every request: 1st, 2nd, 4th, 8th... failure.
  const uint64_t n = failures_.fetch_add(1) + 1;
  // Zero only for powers of two: 8 & 7 is 0, while 6 & 5 is 4. The atomic counter gives each
  // failure its own number, so threads failing together do not log the same one twice.
  if ((n & (n - 1)) == 0) {
    CDN_LOG(kError, kTag, "rule expression '%s' failed (counted as no match, %llu failures): %s",
            expression_.c_str(), static_cast<unsigned long long>(n), why.c_str());
  }
}

// An error node in the tree carries no Lua message, so this names the possible causes. The result
// is false, like a failed chunk in matchLua().
bool LuaExpr::failedEvaluation() const {
  noteFailure("Lua error: a value of 'in' that is no table, or 'contains' on a value that is no string");
  return false;
}

bool LuaExpr::matchLua(RequestVariables& vars) const {
  if (!valid_) return false;
  std::vector<detail::ChunkArgument> args;
  args.reserve(arguments_.size() + tree_.probes().size());
  for (RequestVariable v : arguments_) {
    detail::ChunkArgument a;
    if (RequestVariables::isBool(v)) {
      a.is_bool = true;
      a.flag = vars.sslValue();
    } else {
      // Points at the value held by `vars`, so `vars` must stay alive until the chunk has run.
      a.text = &vars.value(v);
    }
    args.push_back(a);
  }
  // All probes run before the chunk starts, including those its `and` and `or` would have skipped,
  // because their results are plain arguments. They also run before the slot's lock is taken.
  for (size_t i = 0; i < tree_.probes().size(); ++i) {
    detail::ChunkArgument a;
    a.is_bool = true;
    a.flag = tree_.runProbe(i, vars);
    args.push_back(a);
  }

  detail::LuaSlot& slot = pool_->slotForThisThread();
  std::string error;
  detail::Outcome out;
  {
    std::lock_guard<std::mutex> lock(slot.mu);
    out = pool_->run(slot, id_, chunk_, args, error);
  }
  // An error counts as no match for the whole expression, even where it arose under a `not`.
  if (out == detail::Outcome::kError) {
    noteFailure(error);
    return false;
  }
  return out == detail::Outcome::kTrue;
}

bool LuaExpr::match(const RequestView& request) const {
  RequestVariables vars(request);
  return match(vars);
}

std::string LuaExpr::luaText(RequestVariables& vars) const { return render(pieces_, tree_, vars); }

bool matchExpression(const RequestView& request, std::string_view expression) {
  RequestVariables vars(request);
  return matchExpression(vars, expression);
}

bool matchExpression(RequestVariables& vars, std::string_view expression) {
  // The pointer returned by get() lives until match() is done, so another thread clearing the
  // cache can't destroy the expression in use.
  return expressionCache().get(expression)->match(vars);
}

}  // namespace cdn_common
