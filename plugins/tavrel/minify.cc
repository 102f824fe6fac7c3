/*
 * Shrinks HTML, CSS and JavaScript bodies. minify takes the wanted kinds from the page rule or the
 * host record and registers a rewrite for each kind that the Content-Type also names. htmlMinify
 * cuts the page into kept blocks and ordinary text, feeds both in page order to one
 * WhitespaceCollapser, and sends script blocks through jsMinify. cssMinify is a fixed chain of
 * passes, each over the whole output of the one before. JsMinify reads through a window of two
 * characters and stops with an error on an unterminated construct.
 */
#include "plugins/tavrel/minify.h"

#include <algorithm>
#include <vector>

#include "common/src/ascii_fold.h"
#include "plugins/tavrel/host_lookup.h"

namespace tavrel {
namespace {

// ECMAScript's \s over bytes.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// ------------------------------------------------------------------ JSMin

class JsMinify {
 public:
  explicit JsMinify(std::string_view in) : in_(in) { out_.reserve(in.size()); }

  // Decides for each pair a_, b_ which of the two is written or dropped. An object serves one run,
  // as the read position isn't reset and the output is moved out. "var a = 1;" gives ";var a=1;":
  // the blank after var stays because it has name characters on both sides, those around = go.
  bool run(std::string& out, std::string& error) {
    a_ = ';';
    if (!action(3)) return fail(error);
    while (a_ != kEof) {
      bool ok = true;
      if (a_ == ' ') {
        ok = action(isAlphanum(b_) ? 1 : 2);
      } else if (a_ == '\n') {
        // A line break may end a statement, so it stays before characters that can open the next
        // one. Blanks after it are skipped first, and before other marks it is dropped.
        switch (b_) {
          case '{': case '[': case '(': case '+': case '-':
            ok = action(1);
            break;
          case ' ':
            ok = action(3);
            break;
          default:
            ok = action(isAlphanum(b_) ? 1 : 2);
        }
      } else if (b_ == ' ') {
        const int after = peek();
        // Keeps the blank in "x + +y", which becomes "x+ +y"; without it the two signs would fuse
        // into ++.
        if ((a_ == '+' && after == '+') || (a_ == '-' && after == '-')) {
          ok = action(1) && action(1);
        } else {
          ok = action(isAlphanum(a_) ? 1 : 3);
        }
      } else if (b_ == '\n') {
        switch (a_) {
          case '}': case ']': case ')': case '+': case '-': case '"': case '\'':
            ok = action(1);
            break;
          default:
            ok = action(isAlphanum(a_) ? 1 : 3);
        }
      } else {
        ok = action(1);
      }
      if (!ok) return fail(error);
    }
    out = std::move(out_);
    return true;
  }

 private:
  static constexpr int kEof = -1;
  static constexpr int kNone = -2;

  // Characters that can be part of a name or number, so that dropping a blank between two of them
  // would join two words. Bytes above 126 count too, which covers UTF-8 names.
  static bool isAlphanum(int c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$' ||
           c == '\\' || c > 126;
  }

  bool fail(std::string& error) {
    error = error_;
    return false;
  }

  int get() {
    int c = lookahead_;
    lookahead_ = kNone;
    // The cast keeps byte 0xFF at 255; as a negative char it would equal kEof and end the script
    // early.
    if (c == kNone) c = pos_ < in_.size() ? static_cast<unsigned char>(in_[pos_++]) : kEof;
    if (c >= ' ' || c == '\n' || c == kEof) return c;
    return c == '\r' ? '\n' : ' ';
  }

  int peek() {
    lookahead_ = get();
    return lookahead_;
  }

  // The input byte before the one just read (a lookahead is the last read).
  bool afterBackslash() const { return pos_ >= 2 && in_[pos_ - 2] == '\\'; }

  // kNone signals a failure (error_ set).
  int next() {
    int c = get();
    if (c != '/' || afterBackslash()) return c;
    switch (peek()) {
      case '/':
        // kEof is below the line break's value, so the end of input also stops this loop. The line
        // break is returned, not swallowed, because it may end a statement.
        do {
          c = get();
        } while (c > '\n');
        return c;
      case '*':
        get();
        for (;;) {
          switch (get()) {
            case '*':
              if (peek() == '/') {
                get();
                return ' ';
              }
              break;
            case kEof:
              error_ = "!Unterminated comment";
              return kNone;
          }
        }
      default:
        return c;
    }
  }

  void put(int c) { out_ += static_cast<char>(c); }

  // Advances the window: 1 writes a_, moves b_ into it and reads a new b_; 2 does the same without
  // writing a_; 3 drops b_ and reads the next. Strings and regular expressions are copied here up
  // to their closing character, which is left in a_ and still has to be written.
  bool action(int d) {
    if (d == 1) put(a_);
    if (d <= 2) {
      a_ = b_;
      if (a_ == '\'' || a_ == '"') {
        // b_ still holds the opening quote, so the other kind of quote doesn't end the string. The
        // character after a backslash is fetched without the comparison, so an escaped quote
        // doesn't end it either.
        for (;;) {
          put(a_);
          a_ = get();
          if (a_ == b_) break;
          if (a_ == '\\') {
            put(a_);
            a_ = get();
          }
          if (a_ == kEof) {
            error_ = "!Unterminated string literal";
            return false;
          }
        }
      }
    }
    b_ = next();
    if (b_ == kNone) return false;
    // After one of these characters a slash is taken to open a regular expression; after others,
    // such as a name or a closing parenthesis, it is a division.
    if (b_ == '/' && std::string_view("\n!&(,:;=?[{|}").find(static_cast<char>(a_)) != std::string_view::npos &&
        a_ >= 0) {
      put(a_);
      put(b_);
      for (;;) {
        a_ = get();
        // In a set a slash is an ordinary character: /[/]/ ends at its third slash, not at the
        // second.
        if (a_ == '[') {
          for (;;) {
            put(a_);
            a_ = get();
            if (a_ == ']') break;
            if (a_ == '\\') {
              put(a_);
              a_ = get();
            }
            if (a_ == kEof) {
              error_ = "!Unterminated set in Regular Expression literal";
              return false;
            }
          }
        } else if (a_ == '/') {
          break;
        } else if (a_ == '\\') {
          put(a_);
          a_ = get();
        }
        if (a_ == kEof) {
          error_ = "!Unterminated Regular Expression literal";
          return false;
        }
        put(a_);
      }
      b_ = next();
      if (b_ == kNone) return false;
    }
    return true;
  }

  std::string_view in_;
  size_t pos_ = 0;
  int lookahead_ = kNone;
  int a_ = 0;
  int b_ = 0;
  std::string out_;
  std::string error_;
};

// ------------------------------------------------------------------- HTML

struct HtmlPiece {
  std::string_view text;
  std::string block;  // kept verbatim when `is_block`
  bool is_block = false;
};

// Whitespace runs of the ordinary text; blocks count as non-blank.
class WhitespaceCollapser {
 public:
  void text(std::string_view s) {
    for (char c : s) {
      if (isSpace(c)) {
        in_run_ = true;
        if (c == ' ' || c == '\v' || c == '\f') run_has_blank_ = true;
      } else {
        flush(true);
        out_ += c;
        seen_ = true;
      }
    }
  }
  void block(const std::string& b) {
    flush(true);
    out_ += b;
    seen_ = true;
  }
  std::string finish() {
    flush(false);
    return std::move(out_);
  }

 private:
  void flush(bool more_follows) {
    if (!in_run_) return;
    // The run is written only now because its result depends on what follows: "a", line break,
    // tab, "b" gives "a b", while the same run before the first character or after the last leaves
    // nothing.
    if (run_has_blank_ || (seen_ && more_follows)) out_ += ' ';
    in_run_ = false;
    run_has_blank_ = false;
  }

  std::string out_;
  bool in_run_ = false;
  bool run_has_blank_ = false;
  bool seen_ = false;
};

struct BlockKind {
  std::string_view start;
  std::string_view end;
  bool script;
};
constexpr BlockKind kBlocks[] = {{"<pre", "</pre>", false}, {"<textarea", "</textarea>", false},
                                 {"<script", "</script>", true}};

// --------------------------------------------------------------------- CSS

bool isCssMark(char c) { return c == '{' || c == '}' || c == ':' || c == ';' || c == ','; }

// Whitespace before a mark is already in the output, so it is taken back off; whitespace after a
// mark is skipped in the input. "a { b : c }" gives "a{b:c}".
std::string cssTrimAroundMarks(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  size_t i = 0;
  while (i < in.size()) {
    const char c = in[i];
    if (isCssMark(c)) {
      while (!out.empty() && isSpace(out.back())) out.pop_back();
      out += c;
      ++i;
      while (i < in.size() && isSpace(in[i])) ++i;
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

// Every `lead`, a run of `skip` characters and `last` becomes `last` alone,
// left to right without overlaps (as a global regular-expression replace).
template <typename Skip>
std::string cssCollapse(std::string_view in, char lead, Skip skip, char last) {
  // A lead whose run doesn't end in `last` is copied alone and the scan goes on just after it. A
  // `last` that was written isn't tried as the next lead, so ";;;" becomes ";;".
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == lead) {
      size_t j = i + 1;
      while (j < in.size() && skip(in[j])) ++j;
      if (j < in.size() && in[j] == last) {
        out += last;
        i = j;
        continue;
      }
    }
    out += in[i];
  }
  return out;
}

// "\,[\s\.\#\d]*\{" -> "{"
std::string cssDropCommaBeforeBrace(std::string_view in) {
  return cssCollapse(
      in, ',', [](char c) { return isSpace(c) || c == '.' || c == '#' || (c >= '0' && c <= '9'); }, '{');
}

// ";\s*;" -> ";"
std::string cssMergeSemicolons(std::string_view in) { return cssCollapse(in, ';', isSpace, ';'); }

// "\/\*(.|\n)*?\*\/" -> "": a comment holding a carriage return stays.
std::string cssDropComments(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  size_t i = 0;
  while (i < in.size()) {
    if (in.compare(i, 2, "/*") == 0) {
      const size_t end = in.find("*/", i + 2);
      if (end != std::string_view::npos && in.substr(i, end - i).find('\r') == std::string_view::npos) {
        i = end + 2;
        continue;
      }
    }
    out += in[i++];
  }
  return out;
}

}  // namespace

bool jsMinifyChecked(std::string_view js, std::string& out, std::string& error) {
  return JsMinify(js).run(out, error);
}

std::string jsMinify(std::string_view js) {
  std::string out;
  std::string error;
  if (jsMinifyChecked(js, out, error)) return out;
  SITE_ERROR("JS脚本优化错误：%s", error.c_str());
  return std::string(js);
}

std::string htmlMinify(std::string_view html) {
  WhitespaceCollapser collapser;
  size_t pos = 0;
  while (pos < html.size()) {
    // The earliest start mark of any kind opens the next block.
    const BlockKind* kind = nullptr;
    size_t start = std::string_view::npos;
    for (const BlockKind& k : kBlocks) {
      const size_t at = html.find(k.start, pos);
      if (at < start) {
        start = at;
        kind = &k;
      }
    }
    if (kind == nullptr) break;
    const size_t end = html.find(kind->end, start + kind->start.size());
    if (end == std::string_view::npos) break;  // the rest is ordinary text
    collapser.text(html.substr(pos, start - pos));
    const std::string_view block = html.substr(start, end + kind->end.size() - start);
    if (kind->script) {
      std::string minified = jsMinify(block);
      // run() starts from a ';' that isn't in the page, so it is taken off here. A script returned
      // unchanged after a failure starts with '<' and keeps its first character.
      if (!minified.empty() && minified.front() == ';') minified.erase(0, 1);
      collapser.block(minified);
    } else {
      collapser.block(std::string(block));
    }
    pos = end + kind->end.size();
  }
  collapser.text(html.substr(std::min(pos, html.size())));
  return collapser.finish();
}

std::string cssMinify(std::string_view css) {
  std::string out = cssTrimAroundMarks(css);
  out = cssDropCommaBeforeBrace(out);
  out = cssMergeSemicolons(out);
  out = cssDropComments(out);
  return cssTrimAroundMarks(out);
}

void minify(EdgeTransaction& txn, const HostConfig& host, const PageRuleSettings* rule, OriginEncoding encoding) {
  if (encoding == OriginEncoding::kOther) return;
  if (rule != nullptr && rule->disable_perf) return;
  // A rule that carries auto_minify replaces the host's list and doesn't add to it; an empty
  // suffix there switches minifying off.
  const std::string& kinds = rule != nullptr && rule->has_auto_minify ? rule->suffix : host.speed_optimization.auto_minify;
  if (kinds.empty()) return;
  const std::string type = cdn_common::lowerAscii(txn.serverResponse().firstValue("Content-Type"));
  if (type.find("text/html") != std::string::npos && kinds.find("html") != std::string::npos) {
    txn.addBodyRewrite("html minify", [](std::string_view body) { return htmlMinify(body); });
  }
  if (type.find("text/css") != std::string::npos && kinds.find("css") != std::string::npos) {
    txn.addBodyRewrite("css minify", [](std::string_view body) { return cssMinify(body); });
  }
  if (type.find("javascript") != std::string::npos && kinds.find("js") != std::string::npos) {
    txn.addBodyRewrite("js minify", [](std::string_view body) { return jsMinify(body); });
  }
}

void minify(EdgeTransaction& txn, const PageRuleSettings* rule, OriginEncoding encoding) {
  // The registered rewrites capture nothing, so they don't refer to the host record once the lock
  // is released.
  withHostConfig(txn.request().pristineHost(),
                 [&](const GlobalConfig&, const HostConfig& host) { minify(txn, host, rule, encoding); });
}

}  // namespace tavrel
