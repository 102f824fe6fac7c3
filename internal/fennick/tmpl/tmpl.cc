/*
 * Turns template text into a string in three passes. The scanner cuts the source into literal text
 * and token lists, the parser builds a tree of nodes from them, and the executor walks that tree
 * and appends to one output string. Parsing checks function and variable names, so execution can
 * look functions up without testing for a miss. The parser's stack of names and the executor's
 * stack of values both start with "$" and are cut back when a block ends. Each pass stops at its
 * first error, which carries the template name and a line.
 */
#include "internal/fennick/tmpl/tmpl.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <optional>

#include "pkg/xstrings/xstrings.h"

namespace tmpl {

// ---------------------------------------------------------------------------
// Syntax tree

struct Pipe;

struct Operand {
  enum Kind { kFunc, kDot, kVar, kLiteral, kNil, kPipe };
  Kind kind = kLiteral;
  std::string name;  // function or variable name; the literal's text
  Value literal;
  std::shared_ptr<const Pipe> pipe;
};

struct Command {
  std::vector<Operand> args;
};

struct Pipe {
  int line = 0;
  std::vector<std::string> decl;
  bool assign = false;  // "=" rather than ":="
  std::vector<Command> cmds;
};

// `text` is filled for kText, `pipe` for actions and control blocks, and `else_list` stays empty
// when a block has no else. An "else if" is stored as a single kIf node inside else_list, so the
// executor needs no case of its own for it.
struct Node {
  enum Kind { kList, kText, kAction, kIf, kRange, kWith };
  Kind kind = kList;
  int line = 0;
  std::string text;
  Pipe pipe;
  std::vector<Node> list;
  std::vector<Node> else_list;
};

namespace {

std::string Q(const std::string& s) { return Sprintf("%q", {Str(s)}); }

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlnum(char c) { return IsAlpha(c) || IsDigit(c); }

// ---------------------------------------------------------------------------
// Scanning: the text is cut into text segments and actions; an action is a
// list of tokens.

struct Token {
  enum Kind { kIdent, kDot, kField, kVar, kString, kNumber, kPipe, kLParen, kRParen, kDeclare, kAssign, kComma };
  Kind kind;
  std::string text;  // as written; for strings the decoded value
  int line;
};

struct Segment {
  bool is_text = true;
  std::string text;
  std::vector<Token> tokens;
  int line = 0;
};

class Scanner {
 public:
  Scanner(const std::string& name, std::string_view src) : name_(name), src_(src) {}

  xerrors::Result<std::vector<Segment>> Run() {
    std::vector<Segment> out;
    while (pos_ < src_.size()) {
      const size_t open = src_.find("{{", pos_);
      std::string_view text = src_.substr(pos_, open == std::string_view::npos ? std::string_view::npos : open - pos_);
      const int text_line = line_;
      Advance(text.size());
      if (open == std::string_view::npos) {
        Emit(out, text, text_line);
        break;
      }
      Advance(2);
      // The white space after the minus is required: {{- 3}} trims the text before it, while
      // {{-3}} trims nothing and outputs the number -3. Trimming only narrows the local view,
      // since line_ has already counted the removed newlines.
      if (pos_ + 1 < src_.size() && src_[pos_] == '-' && IsSpace(src_[pos_ + 1])) {
        while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
        Advance(2);
      }
      Emit(out, text, text_line);
      bool trim_after = false;
      if (src_.substr(pos_, 2) == "/*") {
        if (auto err = Comment(trim_after)) return err;
      } else {
        Segment action;
        action.is_text = false;
        action.line = line_;
        if (auto err = Action(action.tokens, trim_after)) return err;
        out.push_back(std::move(action));
      }
      // Skipping through Advance rather than by moving pos_ directly keeps the line count right,
      // and the next text segment then starts at the first character that is not white space.
      if (trim_after) {
        while (pos_ < src_.size() && IsSpace(src_[pos_])) Advance(1);
      }
    }
    return out;
  }

 private:
  xerrors::Error Fail(const std::string& msg) const {
    return xerrors::Error::Plain(fmt::format("template: {}:{}: {}", name_, line_, msg));
  }

  // Adds one to line_ for each newline passed and stops at the end of the source when n runs
  // beyond it. pos_ moves nowhere else, which keeps the two in step.
  void Advance(size_t n) {
    for (size_t i = 0; i < n && pos_ < src_.size(); ++i) line_ += src_[pos_++] == '\n';
  }

  static void Emit(std::vector<Segment>& out, std::string_view text, int line) {
    if (text.empty()) return;
    Segment s;
    s.text = std::string(text);
    s.line = line;
    out.push_back(std::move(s));
  }

  // Whether the action closes here: "}}", or " -}}" which also trims the
  // white space after it. Moves past the delimiter when it does.
  bool AtClose(bool& trim_after) {
    if (src_.substr(pos_, 2) == "}}") {
      Advance(2);
      return true;
    }
    // Four characters are needed, a space and the three of the marker. The caller must not have
    // consumed that space: with two blanks before -}}, Action skips the first one and the second
    // one makes the match.
    if (pos_ + 3 < src_.size() && IsSpace(src_[pos_]) && src_.substr(pos_ + 1, 3) == "-}}") {
      Advance(4);
      trim_after = true;
      return true;
    }
    return false;
  }

  xerrors::Error Comment(bool& trim_after) {
    const size_t end = src_.find("*/", pos_ + 2);
    if (end == std::string_view::npos) return Fail("unclosed comment");
    Advance(end + 2 - pos_);
    if (!AtClose(trim_after)) return Fail("comment ends before closing delimiter");
    return {};
  }

  // Order matters in this loop. The close is tested before white space is skipped, since the
  // trimming form needs its space, and field, number and lone dot are tried in that order, so .x,
  // .5 and . become three different tokens. Because the text is consumed token by token, a }}
  // inside a quoted string does not end the action.
  xerrors::Error Action(std::vector<Token>& tokens, bool& trim_after) {
    while (true) {
      if (pos_ >= src_.size()) return Fail("unclosed action");
      if (AtClose(trim_after)) return {};
      const char c = src_[pos_];
      if (IsSpace(c)) {
        Advance(1);
        continue;
      }
      const int line = line_;
      auto push = [&](Token::Kind kind, std::string text, size_t len) {
        tokens.push_back(Token{kind, std::move(text), line});
        Advance(len);
      };
      const char next = pos_ + 1 < src_.size() ? src_[pos_ + 1] : '\0';
      switch (c) {
        case '|': push(Token::kPipe, "|", 1); continue;
        case '(': push(Token::kLParen, "(", 1); continue;
        case ')': push(Token::kRParen, ")", 1); continue;
        case ',': push(Token::kComma, ",", 1); continue;
        case '=': push(Token::kAssign, "=", 1); continue;
        case ':':
          if (next != '=') return Fail("expected :=");
          push(Token::kDeclare, ":=", 2);
          continue;
        case '"': {
          auto s = Quoted();
          if (!s.ok()) return s.error();
          // Pushed by hand because Quoted has already advanced past the closing quote; the push
          // helper would advance again.
          tokens.push_back(Token{Token::kString, std::move(s).value(), line});
          continue;
        }
        case '`': {
          const size_t end = src_.find('`', pos_ + 1);
          if (end == std::string_view::npos) return Fail("unterminated raw quoted string");
          std::string raw(src_.substr(pos_ + 1, end - pos_ - 1));
          push(Token::kString, std::move(raw), end + 1 - pos_);
          continue;
        }
        case '\'': return Fail("character constants are not supported");
        case '$': {
          // Dots are taken into the token so that the parser sees $x.y whole and can refuse it as
          // field access. A bare $ is a variable of its own.
          size_t end = pos_ + 1;
          while (end < src_.size() && (IsAlnum(src_[end]) || src_[end] == '.')) ++end;
          push(Token::kVar, std::string(src_.substr(pos_, end - pos_)), end - pos_);
          continue;
        }
        default: break;
      }
      if (c == '.' && IsAlpha(next)) {
        size_t end = pos_ + 1;
        while (end < src_.size() && (IsAlnum(src_[end]) || src_[end] == '.')) ++end;
        push(Token::kField, std::string(src_.substr(pos_, end - pos_)), end - pos_);
        continue;
      }
      // A sign or a dot starts a number only when a digit follows, or, for a sign, a dot: -5, +.5
      // and .5 qualify, while a lone minus falls through to the error below.
      if (IsDigit(c) || ((c == '-' || c == '+' || c == '.') && (IsDigit(next) || (next == '.' && c != '.')))) {
        size_t end = pos_ + 1;
        while (end < src_.size()) {
          const char d = src_[end];
          const char prev = src_[end - 1];
          const bool exponent_sign = (d == '+' || d == '-') && (prev == 'e' || prev == 'E' || prev == 'p' || prev == 'P');
          if (!(IsAlnum(d) || d == '.' || exponent_sign)) break;
          ++end;
        }
        push(Token::kNumber, std::string(src_.substr(pos_, end - pos_)), end - pos_);
        continue;
      }
      if (c == '.') {
        push(Token::kDot, ".", 1);
        continue;
      }
      if (IsAlpha(c)) {
        size_t end = pos_ + 1;
        while (end < src_.size() && IsAlnum(src_[end])) ++end;
        push(Token::kIdent, std::string(src_.substr(pos_, end - pos_)), end - pos_);
        continue;
      }
      return Fail(fmt::format("unexpected {} in command", Q(std::string(1, c))));
    }
  }

  // An interpreted string literal with its escapes decoded.
  xerrors::Result<std::string> Quoted() {
    std::string out;
    // Works on a local index and leaves pos_ at the opening quote until the end, so failures are
    // reported for the line of the string. A raw newline is refused, so that line cannot change
    // midway.
    size_t i = pos_ + 1;
    // Reads exactly n hex digits, or gives nothing when the source ends early or a character is no
    // hex digit. For 41 it computes 4 * 16 + 1 = 65. Eight digits fill the 32 bits without
    // overflow.
    auto hex = [&](size_t at, size_t n) -> std::optional<uint32_t> {
      if (at + n > src_.size()) return std::nullopt;
      uint32_t v = 0;
      for (size_t k = 0; k < n; ++k) {
        const char h = src_[at + k];
        int d = IsDigit(h) ? h - '0' : (h >= 'a' && h <= 'f') ? h - 'a' + 10 : (h >= 'A' && h <= 'F') ? h - 'A' + 10 : -1;
        if (d < 0) return std::nullopt;
        v = v * 16 + static_cast<uint32_t>(d);
      }
      return v;
    };
    while (true) {
      if (i >= src_.size() || src_[i] == '\n') return Fail("unterminated quoted string");
      const char c = src_[i];
      if (c == '"') break;
      if (c != '\\') {
        out += c;
        ++i;
        continue;
      }
      if (i + 1 >= src_.size()) return Fail("unterminated quoted string");
      const char e = src_[i + 1];
      i += 2;
      switch (e) {
        case 'a': out += '\a'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'v': out += '\v'; break;
        case '\\': out += '\\'; break;
        case '"': out += '"'; break;
        case 'x': {
          auto v = hex(i, 2);
          if (!v) return Fail("invalid escape in quoted string");
          out += static_cast<char>(*v);
          i += 2;
          break;
        }
        case 'u':
        case 'U': {
          const size_t n = e == 'u' ? 4 : 8;
          auto v = hex(i, n);
          if (!v || *v > 0x10FFFF) return Fail("invalid escape in quoted string");
          out += Sprintf("%c", {Int(*v)});
          i += n;
          break;
        }
        default:
          // Octal escapes take exactly three digits. i already points past the first one, so the
          // digits start at i - 1: \101 gives 65, the letter A, while \400 would be 256 and does
          // not fit a byte.
          if (e >= '0' && e <= '7' && i + 1 < src_.size()) {
            const std::string oct(src_.substr(i - 1, 3));
            if (oct.find_first_not_of("01234567") != std::string::npos) return Fail("invalid escape in quoted string");
            const long v = std::strtol(oct.c_str(), nullptr, 8);
            if (v > 255) return Fail("invalid escape in quoted string");
            out += static_cast<char>(v);
            i += 2;
            break;
          }
          return Fail("invalid escape in quoted string");
      }
    }
    Advance(i + 1 - pos_);
    return out;
  }

  const std::string& name_;
  std::string_view src_;
  size_t pos_ = 0;
  int line_ = 1;
};

// ---------------------------------------------------------------------------
// Parsing

xerrors::Result<Value> ParseNumber(std::string_view text) {
  if (text.back() == 'i') return xerrors::Error::Plain(fmt::format("complex number {} is not supported", text));
  // In hex, e is a digit and only p or a dot marks a float, so 0x1e is the integer 30 while 1e3 is
  // the float 1000.
  const bool hex = text.find("0x") != std::string_view::npos || text.find("0X") != std::string_view::npos;
  const bool floating = hex ? text.find_first_of("pP.") != std::string_view::npos
                            : text.find_first_of(".eE") != std::string_view::npos;
  if (!floating) {
    if (auto lit = xstrings::ParseIntLiteral(text, xstrings::Sign::kAccepted)) {
      constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
      if (lit->magnitude <= kMax) {
        const auto m = static_cast<int64_t>(lit->magnitude);
        return Int(lit->negative ? -m : m);
      }
      // The smallest int64 has a magnitude one larger than the largest, so it cannot be built by
      // negating a positive value: -9223372036854775808 is accepted here, and the same digits
      // without the sign overflow.
      if (lit->negative && lit->magnitude == kMax + 1) return Int(std::numeric_limits<int64_t>::min());
      return xerrors::Error::Plain(fmt::format("integer overflow: {}", Q(std::string(text))));
    }
  } else {
    std::string digits;
    for (char c : text) {
      if (c != '_') digits += c;
    }
    errno = 0;
    char* end = nullptr;
    const double d = std::strtod(digits.c_str(), &end);
    // The whole text must be consumed, and a result out of range for double, such as 1e999, counts
    // as bad syntax instead of becoming infinity.
    if (end == digits.c_str() + digits.size() && errno != ERANGE) return Float(d);
  }
  return xerrors::Error::Plain(fmt::format("bad number syntax: {}", Q(std::string(text))));
}

// Words that start control actions, or that the language has and this subset
// refuses.
bool IsKeyword(std::string_view w) {
  for (const char* k : {"if", "else", "end", "range", "with", "define", "template", "block", "break", "continue"}) {
    if (w == k) return true;
  }
  return false;
}

// Recursive descent over the segments. next_ is shared by all levels, so a nested List continues
// where its caller stopped and leaves next_ just after the else or end that ended it. vars_ holds
// the names in scope, innermost last; a name may occur twice when an inner block declares it
// again. The template name and the function map are held by reference and must outlive the parser.
class Parser {
 public:
  Parser(const std::string& name, std::vector<Segment> segs, const FuncMap& funcs)
      : name_(name), segs_(std::move(segs)), funcs_(funcs) {}

  xerrors::Result<Node> Run() {
    Node root;
    root.kind = Node::kList;
    Stop stop;
    if (auto err = List(root.list, stop)) return err;
    if (stop.kind != Stop::kEof) return Fail(stop.line, fmt::format("unexpected {{{{{}}}}}", stop.word));
    return root;
  }

 private:
  // How a list of nodes ended.
  struct Stop {
    enum Kind { kEof, kElse, kEnd } kind = kEof;
    std::string word;
    std::vector<Token> rest;  // the tokens after "else"
    int line = 0;
  };
  using Tokens = std::vector<Token>;

  xerrors::Error Fail(int line, const std::string& msg) const {
    return xerrors::Error::Plain(fmt::format("template: {}:{}: {}", name_, line, msg));
  }

  bool Defined(const std::string& var) const {
    for (const auto& v : vars_) {
      if (v == var) return true;
    }
    return false;
  }

  xerrors::Error List(std::vector<Node>& out, Stop& stop) {
    while (next_ < segs_.size()) {
      Segment& seg = segs_[next_++];
      if (seg.is_text) {
        Node n;
        n.kind = Node::kText;
        n.line = seg.line;
        n.text = std::move(seg.text);
        out.push_back(std::move(n));
        continue;
      }
      Tokens& toks = seg.tokens;
      if (toks.empty()) return Fail(seg.line, "missing value for command");
      const Token& first = toks.front();
      if (first.kind == Token::kIdent && (first.text == "else" || first.text == "end")) {
        stop.kind = first.text == "else" ? Stop::kElse : Stop::kEnd;
        stop.word = first.text;
        stop.line = first.line;
        stop.rest.assign(toks.begin() + 1, toks.end());
        if (stop.kind == Stop::kEnd && !stop.rest.empty()) {
          return Fail(first.line, fmt::format("unexpected {} in end", Q(stop.rest.front().text)));
        }
        return {};
      }
      if (first.kind == Token::kIdent && (first.text == "if" || first.text == "range" || first.text == "with")) {
        auto n = Control(first.text, Tokens(toks.begin() + 1, toks.end()), first.line);
        if (!n.ok()) return n.error();
        out.push_back(std::move(n).value());
        continue;
      }
      if (first.kind == Token::kIdent && IsKeyword(first.text)) {
        return Fail(first.line, fmt::format("{{{{{}}}}} is not supported", first.text));
      }
      Node n;
      n.kind = Node::kAction;
      n.line = seg.line;
      auto pipe = ParsePipe(toks, "command", true);
      if (!pipe.ok()) return pipe.error();
      n.pipe = std::move(pipe).value();
      out.push_back(std::move(n));
    }
    stop.kind = Stop::kEof;
    return {};
  }

  xerrors::Result<Node> Control(const std::string& kind, const Tokens& toks, int line) {
    // Taken before the pipeline is parsed, so variables declared in the condition, as in {{if $x
    // := f}}, go out of scope together with those of the body.
    const size_t mark = vars_.size();
    Node n;
    n.kind = kind == "if" ? Node::kIf : kind == "range" ? Node::kRange : Node::kWith;
    n.line = line;
    auto pipe = ParsePipe(toks, kind, true, line);
    if (!pipe.ok()) return pipe.error();
    n.pipe = std::move(pipe).value();
    Stop stop;
    if (auto err = List(n.list, stop)) return err;
    if (stop.kind == Stop::kEof) return Fail(line, fmt::format("unexpected EOF: {{{{{}}}}} without {{{{end}}}}", kind));
    if (stop.kind == Stop::kElse) {
      if (!stop.rest.empty()) {
        const Token& t = stop.rest.front();
        if (kind == "if" && t.kind == Token::kIdent && t.text == "if") {
          // The nested if consumes the one {{end}} that closes the whole chain, so this level must
          // return without looking for another. In {{if a}}1{{else if b}}2{{end}} the inner
          // Control reads the 2 and the end, and its node becomes the outer else_list.
          auto inner = Control("if", Tokens(stop.rest.begin() + 1, stop.rest.end()), t.line);
          if (!inner.ok()) return inner.error();
          n.else_list.push_back(std::move(inner).value());
          vars_.resize(mark);
          return n;
        }
        if (t.kind == Token::kIdent && (t.text == "if" || t.text == "with")) {
          return Fail(t.line, fmt::format("{{{{else {}}}}} is not supported after {{{{{}}}}}", t.text, kind));
        }
        return Fail(t.line, fmt::format("unexpected {} in else", Q(t.text)));
      }
      Stop end;
      if (auto err = List(n.else_list, end)) return err;
      if (end.kind == Stop::kEof) return Fail(line, fmt::format("unexpected EOF: {{{{{}}}}} without {{{{end}}}}", kind));
      if (end.kind != Stop::kEnd) return Fail(end.line, "expected end; found {{else}}");
    }
    vars_.resize(mark);
    return n;
  }

  // A pipeline: an optional declaration, then commands joined by "|".
  // `context` names the action in errors.
  xerrors::Result<Pipe> ParsePipe(const Tokens& toks, const std::string& context, bool allow_decl, int line = 0) {
    Pipe p;
    p.line = toks.empty() ? line : toks.front().line;
    size_t i = 0;
    std::vector<std::string> declared;
    if (allow_decl && !toks.empty() && toks[0].kind == Token::kVar) {
      size_t j = 1;
      std::vector<std::string> names{toks[0].text};
      // The second name is taken only when a comma and a variable both follow. If no := or = comes
      // next, nothing is consumed: i stays 0 and $x is read again as an ordinary operand.
      if (j + 1 < toks.size() && toks[j].kind == Token::kComma && toks[j + 1].kind == Token::kVar) {
        names.push_back(toks[j + 1].text);
        j += 2;
      }
      if (j < toks.size() && (toks[j].kind == Token::kDeclare || toks[j].kind == Token::kAssign)) {
        if (names.size() > 1 && context != "range") {
          return Fail(toks[0].line, fmt::format("too many declarations in {}", context));
        }
        p.assign = toks[j].kind == Token::kAssign;
        for (const auto& name : names) {
          if (name.find('.') != std::string::npos) return Fail(toks[0].line, fmt::format("field access {} is not supported", name));
          if (p.assign && !Defined(name)) return Fail(toks[0].line, fmt::format("undefined variable {}", Q(name)));
        }
        p.decl = names;
        i = j + 1;
      }
    }
    Command cmd;
    for (; i < toks.size(); ++i) {
      const Token& t = toks[i];
      if (t.kind == Token::kPipe) {
        if (cmd.args.empty()) return Fail(t.line, "missing value for command");
        p.cmds.push_back(std::move(cmd));
        cmd = Command{};
        continue;
      }
      if (t.kind == Token::kLParen) {
        int depth = 1;
        size_t close = i + 1;
        // Counts nesting to find the matching parenthesis: in f (a (b)) c the depth goes 1, 2, 1,
        // 0 and the inner tokens are a (b). The recursive call gets a copy of just these tokens,
        // and setting i to close lets the loop step over the parenthesis.
        for (; close < toks.size(); ++close) {
          if (toks[close].kind == Token::kLParen) ++depth;
          if (toks[close].kind == Token::kRParen && --depth == 0) break;
        }
        if (close >= toks.size()) return Fail(t.line, "unclosed left paren");
        auto inner = ParsePipe(Tokens(toks.begin() + static_cast<long>(i) + 1, toks.begin() + static_cast<long>(close)),
                               "parenthesized pipeline", false, t.line);
        if (!inner.ok()) return inner.error();
        Operand o;
        o.kind = Operand::kPipe;
        o.name = "(...)";
        o.pipe = std::make_shared<const Pipe>(std::move(inner).value());
        cmd.args.push_back(std::move(o));
        i = close;
        continue;
      }
      auto o = ParseOperand(t);
      if (!o.ok()) return o.error();
      cmd.args.push_back(std::move(o).value());
    }
    if (!cmd.args.empty()) {
      p.cmds.push_back(std::move(cmd));
    } else if (!p.cmds.empty()) {
      return Fail(p.line, "missing value for command");
    }
    if (p.cmds.empty()) return Fail(p.line, fmt::format("missing value for {}", context));
    for (const Command& c : p.cmds) {
      if (c.args.front().kind == Operand::kNil) return Fail(p.line, "nil is not a command");
    }
    // Declared only after the commands were parsed, so in {{$x := $x}} the right side refers to an
    // earlier $x and is an error if there is none. Assigned names are already on the stack.
    if (!p.assign) {
      for (const auto& name : p.decl) vars_.push_back(name);
    }
    return p;
  }

  // Turns one token into an operand. ParsePipe handles pipes and opening parentheses itself, so
  // what reaches the default case is misplaced: a stray closing parenthesis, a comma, := or =.
  xerrors::Result<Operand> ParseOperand(const Token& t) {
    Operand o;
    o.name = t.text;
    switch (t.kind) {
      case Token::kDot: o.kind = Operand::kDot; return o;
      case Token::kString:
        o.kind = Operand::kLiteral;
        o.literal = Str(t.text);
        o.name = Q(t.text);
        return o;
      case Token::kNumber: {
        auto v = ParseNumber(t.text);
        if (!v.ok()) return Fail(t.line, v.error().Text());
        o.kind = Operand::kLiteral;
        o.literal = std::move(v).value();
        return o;
      }
      case Token::kField: return Fail(t.line, fmt::format("field access {} is not supported", t.text));
      case Token::kVar:
        if (t.text.find('.') != std::string::npos) {
          return Fail(t.line, fmt::format("field access {} is not supported", t.text));
        }
        if (!Defined(t.text)) return Fail(t.line, fmt::format("undefined variable {}", Q(t.text)));
        o.kind = Operand::kVar;
        return o;
      case Token::kIdent:
        if (t.text == "true" || t.text == "false") {
          o.kind = Operand::kLiteral;
          o.literal = Bool(t.text == "true");
          return o;
        }
        if (t.text == "nil") {
          o.kind = Operand::kNil;
          return o;
        }
        if (IsKeyword(t.text)) return Fail(t.line, fmt::format("unexpected <{}> in command", t.text));
        // Checking here means that Call can use the result of its lookup without testing it.
        if (funcs_.find(t.text) == funcs_.end()) return Fail(t.line, fmt::format("function {} not defined", Q(t.text)));
        o.kind = Operand::kFunc;
        return o;
      default: return Fail(t.line, fmt::format("unexpected {} in command", Q(t.text)));
    }
  }

  const std::string& name_;
  std::vector<Segment> segs_;
  size_t next_ = 0;
  const FuncMap& funcs_;
  std::vector<std::string> vars_{"$"};
};

// ---------------------------------------------------------------------------
// Built-in functions

xerrors::Error ArgCount(std::string_view func, const std::vector<Value>& args, size_t want) {
  if (args.size() == want) return {};
  return xerrors::Error::Plain(fmt::format("wrong number of args for {}: want {} got {}", func, want, args.size()));
}

xerrors::Error AtLeast(std::string_view func, const std::vector<Value>& args, size_t want) {
  if (args.size() >= want) return {};
  return xerrors::Error::Plain(
      fmt::format("wrong number of args for {}: want at least {} got {}", func, want, args.size()));
}

// Comparable kinds: 1 bool, 2 int, 3 float, 4 string; 0 anything else.
size_t Kind(const Value& v) { return v.v.index() <= 4 ? v.v.index() : 0; }

// -1, 0 or 1 for two values of the same comparable kind.
template <typename T>
int OrderOf(const Value& a, const Value& b) {
  // The callers must have checked that both values have the same kind: As gives a pointer, and
  // dereferencing it is valid only when the type matches.
  const T& x = *a.As<T>();
  const T& y = *b.As<T>();
  return x < y ? -1 : y < x ? 1 : 0;
}
int Order(const Value& a, const Value& b) {
  switch (Kind(a)) {
    case 1: return OrderOf<bool>(a, b);
    case 2: return OrderOf<int64_t>(a, b);
    case 3: return OrderOf<double>(a, b);
    default: return OrderOf<std::string>(a, b);
  }
}

xerrors::Result<bool> Equal(const Value& a, const Value& b) {
  // Nil comes before the kind test because Kind gives 0 for it: nil equals nil, nil differs from
  // 1, and neither is an error.
  if (a.IsNil() || b.IsNil()) return a.IsNil() && b.IsNil();
  if (Kind(a) == 0 || Kind(b) == 0) {
    return xerrors::Error::Plain(fmt::format("non-comparable types {}: {}", TypeName(a), Text(a)));
  }
  // Integers and floats are different kinds and are not converted, so eq 1 1.0 is an error.
  if (Kind(a) != Kind(b)) return xerrors::Error::Plain("incompatible types for comparison");
  return Order(a, b) == 0;
}

xerrors::Result<bool> Less(const Value& a, const Value& b) {
  const size_t ka = Kind(a), kb = Kind(b);
  if (ka < 2 || kb < 2) return xerrors::Error::Plain("invalid type for comparison");
  if (ka != kb) return xerrors::Error::Plain("incompatible types for comparison");
  return Order(a, b) < 0;
}

xerrors::Result<Value> Eq(const std::vector<Value>& args) {
  if (auto err = AtLeast("eq", args, 1)) return err;
  if (args.size() == 1) return xerrors::Error::Plain("missing argument for comparison");
  // Compares the first argument with each later one until a match: eq 3 1 3 "a" is true, and the
  // string is not compared, so its different kind raises no error.
  for (size_t i = 1; i < args.size(); ++i) {
    auto r = Equal(args[0], args[i]);
    if (!r.ok()) return r.error();
    if (*r) return Bool(true);
  }
  return Bool(false);
}

// ne, lt, le, gt, ge: two arguments, derived from Equal and Less.
Func Compare(std::string name, bool use_less, bool use_equal, bool negate) {
  // Less runs first and Equal only if that gave false, then the outcome may be inverted. For gt 3
  // 2 both tests are false, so the negated result is true; for ge 2 2 only Less runs, and its
  // false becomes true. The name is captured by value because the closure outlives this call.
  return [name, use_less, use_equal, negate](const std::vector<Value>& args) -> xerrors::Result<Value> {
    if (auto err = ArgCount(name, args, 2)) return err;
    bool truth = false;
    if (use_less) {
      auto lt = Less(args[0], args[1]);
      if (!lt.ok()) return lt.error();
      truth = *lt;
    }
    if (use_equal && !truth) {
      auto eq = Equal(args[0], args[1]);
      if (!eq.ok()) return eq.error();
      truth = *eq;
    }
    return Bool(negate ? !truth : truth);
  };
}

xerrors::Result<Value> Len(const std::vector<Value>& args) {
  if (auto err = ArgCount("len", args, 1)) return err;
  if (auto s = args[0].As<std::string>()) return Int(static_cast<int64_t>(s->size()));
  if (auto l = args[0].As<List>()) return Int(static_cast<int64_t>(l->size()));
  return xerrors::Error::Plain(fmt::format("len of type {}", TypeName(args[0])));
}

xerrors::Result<Value> Index(const std::vector<Value>& args) {
  if (auto err = AtLeast("index", args, 1)) return err;
  Value item = args[0];
  for (size_t i = 1; i < args.size(); ++i) {
    if (item.IsNil()) return xerrors::Error::Plain("index of untyped nil");
    const List* list = item.As<List>();
    if (!list) return xerrors::Error::Plain(fmt::format("can't index item of type {}", TypeName(item)));
    const int64_t* at = args[i].As<int64_t>();
    if (!at) return xerrors::Error::Plain(fmt::format("cannot index slice/array with type {}", TypeName(args[i])));
    if (*at < 0 || static_cast<size_t>(*at) >= list->size()) {
      return xerrors::Error::Plain(fmt::format("index out of range: {}", *at));
    }
    // Copies the element into a temporary first: list points into item, and assigning straight
    // from the element would read storage that the assignment is replacing.
    item = Value((*list)[static_cast<size_t>(*at)]);
  }
  return item;
}

xerrors::Result<Value> Printf(const std::vector<Value>& args) {
  if (auto err = AtLeast("printf", args, 1)) return err;
  const std::string* format = args[0].As<std::string>();
  if (!format) {
    return xerrors::Error::Plain(fmt::format("wrong type for value; expected string; got {}", TypeName(args[0])));
  }
  return Str(Sprintf(*format, std::vector<Value>(args.begin() + 1, args.end())));
}

FuncMap Builtins() {
  FuncMap m;
  m["eq"] = Eq;
  // The three flags mean: test Less, test Equal, negate. So ne is the negation of equal, le is
  // less or equal, gt is the negation of le, and ge is the negation of less.
  m["ne"] = Compare("ne", false, true, true);
  m["lt"] = Compare("lt", true, false, false);
  m["le"] = Compare("le", true, true, false);
  m["gt"] = Compare("gt", true, true, true);
  m["ge"] = Compare("ge", true, false, true);
  m["not"] = [](const std::vector<Value>& args) -> xerrors::Result<Value> {
    if (auto err = ArgCount("not", args, 1)) return err;
    return Bool(!IsTrue(args[0]));
  };
  m["len"] = Len;
  m["index"] = Index;
  m["print"] = [](const std::vector<Value>& args) -> xerrors::Result<Value> { return Str(Sprint(args)); };
  m["println"] = [](const std::vector<Value>& args) -> xerrors::Result<Value> { return Str(Sprintln(args)); };
  m["printf"] = Printf;
  // and and or evaluate their arguments lazily; the executor calls them
  // itself and never reaches these.
  m["and"] = nullptr;
  // The entries still have to exist, since the parser accepts only function names found in the
  // map.
  m["or"] = nullptr;
  return m;
}

// ---------------------------------------------------------------------------
// Execution

class Executor {
 public:
  Executor(const std::string& name, const FuncMap& funcs) : name_(name), funcs_(funcs) {}

  xerrors::Error Walk(const Value& dot, const Node& n) {
    switch (n.kind) {
      case Node::kList:
        for (const Node& child : n.list) {
          if (auto err = Walk(dot, child)) return err;
        }
        return {};
      case Node::kText: out_ += n.text; return {};
      case Node::kAction: {
        auto v = EvalPipe(dot, n.pipe, true);
        if (!v.ok()) return v.error();
        // An action that declares or assigns prints nothing. A variable it declares stays on the
        // stack until the enclosing block cuts the stack back.
        if (n.pipe.decl.empty()) out_ += v->IsNil() ? "<no value>" : Text(*v);
        return {};
      }
      case Node::kIf:
      case Node::kWith: {
        const size_t mark = vars_.size();
        auto v = EvalPipe(dot, n.pipe, true);
        if (!v.ok()) return v.error();
        const bool truth = IsTrue(*v);
        // Only a with whose value is true changes dot; its else branch and both branches of if
        // keep the outer one. The reference stays valid because v lives until the walk is done.
        const Value& inner = n.kind == Node::kWith && truth ? *v : dot;
        auto err = WalkList(inner, truth ? n.list : n.else_list);
        vars_.resize(mark);
        return err;
      }
      case Node::kRange: return Range(dot, n);
    }
    return {};
  }

  std::string& out() { return out_; }

 private:
  xerrors::Error Fail(int line, std::string_view at, const std::string& msg) const {
    return xerrors::Error::Plain(fmt::format("template: {}:{}: executing {} at <{}>: {}", name_, line, Q(name_), at, msg));
  }

  xerrors::Error WalkList(const Value& dot, const std::vector<Node>& list) {
    for (const Node& child : list) {
      if (auto err = Walk(dot, child)) return err;
    }
    return {};
  }

  xerrors::Error Range(const Value& dot, const Node& n) {
    const size_t mark = vars_.size();
    // Evaluated without binding: the declared names take the elements in turn, not the list
    // itself. v must stay alive for the loop, as list points into it.
    auto v = EvalPipe(dot, n.pipe, false);
    if (!v.ok()) return v.error();
    const List* list = v->As<List>();
    if (!list && !v->IsNil()) {
      return Fail(n.line, "range", fmt::format("range can't iterate over {}", Text(*v)));
    }
    if (!list || list->empty()) {
      auto err = WalkList(dot, n.else_list);
      vars_.resize(mark);
      return err;
    }
    for (size_t i = 0; i < list->size(); ++i) {
      const Value& elem = (*list)[i];
      if (n.pipe.decl.size() == 1) Bind(n.pipe.decl[0], elem, n.pipe.assign);
      if (n.pipe.decl.size() == 2) {
        Bind(n.pipe.decl[0], Int(static_cast<int64_t>(i)), n.pipe.assign);
        Bind(n.pipe.decl[1], elem, n.pipe.assign);
      }
      auto err = WalkList(elem, n.list);
      // Cut back after each pass, so names declared by the range or in its body are pushed afresh
      // for the next element instead of piling up. With = an existing variable is changed in
      // place, and it keeps its last value after the loop.
      vars_.resize(mark);
      if (err) return err;
    }
    return {};
  }

  void Bind(const std::string& name, const Value& v, bool assign) {
    if (assign) {
      // Searches from the back so that the innermost variable of that name is changed. Writing in
      // place makes the change outlast the current block.
      for (auto it = vars_.rbegin(); it != vars_.rend(); ++it) {
        if (it->first == name) {
          it->second = v;
          return;
        }
      }
    }
    vars_.emplace_back(name, v);
  }

  xerrors::Result<Value> EvalPipe(const Value& dot, const Pipe& p, bool bind) {
    Value value;
    for (size_t i = 0; i < p.cmds.size(); ++i) {
      // The previous result is handed on by pointer and is overwritten only after the command has
      // returned. The first command gets a null pointer, which differs from a nil value being
      // piped in.
      auto v = EvalCommand(dot, p.cmds[i], i > 0 ? &value : nullptr, p.line);
      if (!v.ok()) return v.error();
      value = std::move(v).value();
    }
    if (bind) {
      for (const auto& name : p.decl) Bind(name, value, p.assign);
    }
    return value;
  }

  xerrors::Result<Value> EvalCommand(const Value& dot, const Command& c, const Value* final, int line) {
    const Operand& first = c.args.front();
    if (first.kind == Operand::kFunc) return Call(dot, first.name, c.args, final, line);
    if (c.args.size() > 1 || final) {
      return Fail(line, first.name, fmt::format("can't give argument to non-function {}", first.name));
    }
    return EvalArg(dot, first, line);
  }

  xerrors::Result<Value> EvalArg(const Value& dot, const Operand& o, int line) {
    switch (o.kind) {
      case Operand::kDot: return dot;
      case Operand::kNil: return Nil();
      case Operand::kLiteral: return o.literal;
      case Operand::kPipe: return EvalPipe(dot, *o.pipe, false);
      // A function named as an argument is called at once with no arguments of its own. The
      // operand itself is passed as args[0], the place that Call reserves for the function.
      case Operand::kFunc: return Call(dot, o.name, {o}, nullptr, line);
      case Operand::kVar:
        for (auto it = vars_.rbegin(); it != vars_.rend(); ++it) {
          if (it->first == o.name) return it->second;
        }
        return Fail(line, o.name, fmt::format("undefined variable: {}", o.name));
    }
    return Nil();
  }

  // Calls the function named by args[0] with the other operands (and the
  // value piped in, last).
  xerrors::Result<Value> Call(const Value& dot, const std::string& name, const std::vector<Operand>& args,
                              const Value* final, int line) {
    // args[0] is the function itself and is not counted. For {{5 | f 1}} there are two operands,
    // so count is 1 + 1 = 2; arg(0) gives 1 and arg(1) gives the piped 5.
    const size_t count = args.size() - 1 + (final ? 1 : 0);
    auto arg = [&](size_t i) -> xerrors::Result<Value> {
      if (i + 1 < args.size()) return EvalArg(dot, args[i + 1], line);
      return *final;
    };
    if (name == "and" || name == "or") {
      if (count == 0) return Fail(line, name, fmt::format("wrong number of args for {}: want at least 1 got 0", name));
      Value v;
      for (size_t i = 0; i < count; ++i) {
        auto a = arg(i);
        if (!a.ok()) return a.error();
        v = std::move(a).value();
        // "and" stops at the first false value, "or" at the first true one. The result is the last
        // value evaluated, not a boolean made from it: or false 5 gives 5, and arguments after the
        // stop are not evaluated.
        if (IsTrue(v) != (name == "and")) break;
      }
      return v;
    }
    std::vector<Value> values;
    for (size_t i = 0; i < count; ++i) {
      auto a = arg(i);
      if (!a.ok()) return a.error();
      values.push_back(std::move(a).value());
    }
    auto it = funcs_.find(name);
    auto r = it->second(values);
    // Functions report plain messages, and the template name, line and function name are added
    // here. Errors from arguments, returned above, already have them.
    if (!r.ok()) return Fail(line, name, r.error().Text());
    return r;
  }

  const std::string& name_;
  const FuncMap& funcs_;
  std::vector<std::pair<std::string, Value>> vars_{{"$", Value{}}};
  std::string out_;
};

}  // namespace

// Checks count and types together and copies the strings out, so a function can use the result by
// index without further tests. Its errors carry no position; Call adds one when the function runs
// in a template.
xerrors::Result<std::vector<std::string>> StringArgs(std::string_view func, const std::vector<Value>& args,
                                                     size_t want) {
  if (auto err = ArgCount(func, args, want)) return err;
  std::vector<std::string> out;
  for (const Value& v : args) {
    const std::string* s = v.As<std::string>();
    if (!s) return xerrors::Error::Plain(fmt::format("wrong type for value; expected string; got {}", TypeName(v)));
    out.push_back(*s);
  }
  return out;
}

xerrors::Result<Template> Template::Parse(const std::string& name, std::string_view text, FuncMap funcs) {
  FuncMap all = Builtins();
  // The caller's functions replace built-in ones of the same name. The merge has to come before
  // parsing, which checks names against this map.
  for (auto& [k, f] : funcs) all[k] = std::move(f);
  auto segs = Scanner(name, text).Run();
  if (!segs.ok()) return segs.error();
  auto root = Parser(name, std::move(segs).value(), all).Run();
  if (!root.ok()) return root.error();
  return Template(name, std::make_shared<const Node>(std::move(root).value()),
                  std::make_shared<const FuncMap>(std::move(all)));
}

xerrors::Result<std::string> Template::Execute() const {
  // A new executor for each call gives every run its own variables and output, and the tree and
  // function map are only read, so a template can be executed repeatedly.
  Executor ex(name_, *funcs_);
  if (auto err = ex.Walk(Value{}, *root_)) return err;
  // out() returns a reference to a member, which would be copied without the move. After an error
  // the partial output is dropped.
  return std::move(ex.out());
}

}  // namespace tmpl
