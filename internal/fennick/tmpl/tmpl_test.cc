/*
 * Exercises the template language from the outside: tables of template texts are parsed with a
 * small set of caller functions, and the output or the error text is compared exactly. Rendering
 * rows and rows that fail while running go through one helper that parses and then executes, while
 * rows that must be refused by the parser call Template::Parse directly. The caller functions are
 * built anew for each row, so rows share no state. A change to the wording of an error has to be
 * made in these tables too.
 */
#include "internal/fennick/tmpl/tmpl.h"

#include <gtest/gtest.h>

#include <string>

namespace tmpl {
namespace {

// Functions standing in for the caller's: a list of three texts, an empty
// list, and one that fails.
FuncMap TestFuncs() {
  FuncMap m;
  // This function and the next take no notice of their arguments, so the tables can use them bare
  // as operands: {{index words 1}} picks b out of a, b, c.
  m["words"] = [](const std::vector<Value>&) -> xerrors::Result<Value> { return Strings({"a", "b", "c"}); };
  // An empty list is false and has nothing to iterate over, so it drives the else branch of both
  // if and range.
  m["none"] = [](const std::vector<Value>&) -> xerrors::Result<Value> { return Strings({}); };
  m["join"] = [](const std::vector<Value>& args) -> xerrors::Result<Value> {
    // StringArgs refuses a count other than 2 and arguments that are not texts, so elements 0 and
    // 1 exist below. A piped value comes last: {{"b" | join "a"}} passes a, b and gives a+b.
    auto s = StringArgs("join", args, 2);
    // Returned without a position; the rows in ExecutionErrors expect the template name, the line
    // and <join> in front of it.
    if (!s.ok()) return s.error();
    return Str((*s)[0] + "+" + (*s)[1]);
  };
  return m;
}

xerrors::Result<std::string> Render(const std::string& text) {
  // The name reappears in the expected errors, as in "template: configTmpl:1: ...", so it has to
  // match the tables.
  auto t = Template::Parse("configTmpl", text, TestFuncs());
  if (!t.ok()) return t.error();
  return t->Execute();
}

// In {{1 | print 2 | printf "<%s>"}} the 1 is appended to the arguments of print, which then sees
// 2 and 1. Two non-texts get a space between them, so printf receives "2 1" and the row expects <2
// 1>.
TEST(ConfigTemplateTest, Constructs) {
  // Rows that declare a variable inside a block and another after {{end}} check that closing the
  // block drops the first without disturbing the second: $y goes, and $x still reads 2.
  struct Case {
    const char* text;
    // The functions and and or yield one of their arguments, not a truth value: {{or 0 ""}} gives
    // the last one, the empty text, hence the two spaces in "x 0  y true". len counts bytes, so
    // héllo is 6, because é takes two.
    const char* want;
  } cases[] = {
      // Text and actions.
      {"plain text", "plain text"},
      {"a{{\"b\"}}c", "abc"},
      {"{{`raw\\n`}}", "raw\\n"},
      {"{{\"tab\\there\"}}", "tab\there"},
      {"{{1}} {{-2}} {{0x1F}} {{1.5}} {{1e3}} {{true}}", "1 -2 31 1.5 1000 true"},
      {"<{{\"&\"}}>", "<&>"},  // no HTML escaping
      {"{{.}}|{{$}}", "<no value>|<no value>"},
      // Trimming and comments.
      {"a  {{- \"b\" -}}  \n c", "abc"},
      {"a {{- /* gone */ -}} b", "ab"},
      {"a{{/* gone\nover lines */}}b", "ab"},
      {"x {{- 3}}", "x3"},
      {"{{3 -}}\n\n y", "3y"},
      // Pipelines.
      {"{{\"x\" | printf \"%s-%s\" \"a\"}}", "a-x"},
      {"{{1 | print 2 | printf \"<%s>\"}}", "<2 1>"},
      {"{{printf \"%d\" (len (words))}}", "3"},
      // Variables.
      {"{{$x := \"v\"}}{{$x}}", "v"},
      {"{{$x := 1}}{{$x = 2}}{{$x}}", "2"},
      {"{{$x := 1}}{{if true}}{{$x = 5}}{{end}}{{$x}}", "5"},
      {"{{if true}}{{$y := 1}}{{end}}{{$x := 2}}{{$x}}", "2"},
      // if / else if / else.
      {"{{if true}}yes{{end}}", "yes"},
      {"{{if \"\"}}yes{{else}}no{{end}}", "no"},
      {"{{if 0}}a{{else if 1}}b{{else}}c{{end}}", "b"},
      {"{{if 0}}a{{else if 0}}b{{else}}c{{end}}", "c"},
      {"{{if $v := \"in\"}}{{$v}}{{end}}", "in"},
      {"{{if none}}full{{else}}empty{{end}}", "empty"},
      // range.
      {"{{range words}}[{{.}}]{{end}}", "[a][b][c]"},
      {"{{range $i, $v := words}}{{$i}}={{$v}} {{end}}", "0=a 1=b 2=c "},
      {"{{range $v := words}}{{$v}}{{end}}", "abc"},
      {"{{range none}}x{{else}}nothing{{end}}", "nothing"},
      {"{{range $}}x{{else}}nothing{{end}}", "nothing"},
      {"{{range $i, $v := words}}{{end}}{{$i := 9}}{{$i}}", "9"},
      // with.
      {"{{with \"w\"}}[{{.}}]{{end}}", "[w]"},
      {"{{with \"\"}}[{{.}}]{{else}}none{{end}}", "none"},
      {"{{with $x := 3}}{{$x}}{{.}}{{end}}", "33"},
      // Comparisons and logic.
      {"{{eq 1 1}} {{eq 1 2 3 1}} {{eq \"a\" \"b\"}} {{ne 1 2}}", "true true false true"},
      {"{{lt 1 2}} {{le 2 2}} {{gt 1 2}} {{ge \"b\" \"a\"}} {{lt 1.5 2.5}}", "true true false true true"},
      {"{{and 1 \"x\"}} {{and 0 \"x\"}} {{or 0 \"\"}} {{or 0 \"y\"}} {{not 0}}", "x 0  y true"},
      {"{{and false (index words 9)}}", "false"},  // and stops at the first false argument
      {"{{or true (index words 9)}}", "true"},
      {"{{eq nil nil}}", "true"},
      // len, index and printing.
      {"{{len \"héllo\"}} {{len words}}", "6 3"},
      {"{{index words 1}} {{index words}}", "b [a b c]"},
      {"{{print \"a\" \"b\" 1 2 \"c\"}}", "ab1 2c"},
      {"{{println \"a\" 1}}", "a 1\n"},
      {"{{printf \"%5s|%-4d|%05.1f|%q|%v|%x|%t|%%\" \"ab\" 7 3.14159 \"q\" words 255 true}}",
       "   ab|7   |003.1|\"q\"|[a b c]|ff|true|%"},
      {"{{printf \"%d %s\" \"x\"}}", "%!d(string=x) %!s(MISSING)"},
      {"{{printf \"%d\" 1 2}}", "1%!(EXTRA int=2)"},
      // Functions supplied by the caller.
      {"{{join \"a\" \"b\"}} {{\"b\" | join \"a\"}}", "a+b a+b"},
  };
  for (const auto& c : cases) {
    auto got = Render(c.text);
    if (!got.ok()) {
      // ADD_FAILURE records the problem and carries on, so one broken row does not hide the rest.
      // The continue keeps the comparison below from reading a value that an error result does not
      // hold.
      ADD_FAILURE() << c.text << ": " << got.error().Text();
      continue;
    }
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

// Nothing is executed here, which shows that these texts are refused before a run. Unknown
// functions belong in this table because the parser is given the functions and looks the names up
// itself.
TEST(ConfigTemplateTest, UnsupportedConstructsFailWhenParsing) {
  struct Case {
    const char* text;
    // The line is one more than the number of line breaks before the reported action:
    // "a\nb\n{{.Field}}" has two, so the error says 3. The last row is one above the largest
    // int64_t, the first decimal literal that no longer fits.
    const char* want;  // the whole parse error
  } cases[] = {
      {"{{define \"x\"}}a{{end}}", "template: configTmpl:1: {{define}} is not supported"},
      {"\n{{template \"x\"}}", "template: configTmpl:2: {{template}} is not supported"},
      {"{{block \"x\" .}}{{end}}", "template: configTmpl:1: {{block}} is not supported"},
      {"{{range words}}{{break}}{{end}}", "template: configTmpl:1: {{break}} is not supported"},
      {"{{range words}}\n{{continue}}{{end}}", "template: configTmpl:2: {{continue}} is not supported"},
      {"a\nb\n{{.Field}}", "template: configTmpl:3: field access .Field is not supported"},
      {"{{$x := 1}}{{$x.Name}}", "template: configTmpl:1: field access $x.Name is not supported"},
      {"{{(words).Len}}", "template: configTmpl:1: field access .Len is not supported"},
      {"{{with 1}}{{else with 2}}{{end}}", "template: configTmpl:1: {{else with}} is not supported after {{with}}"},
      {"{{'a'}}", "template: configTmpl:1: character constants are not supported"},
      {"{{1i}}", "template: configTmpl:1: complex number 1i is not supported"},
      {"\n\n{{html \"x\"}}", "template: configTmpl:3: function \"html\" not defined"},
      {"{{undefinedFunc}}", "template: configTmpl:1: function \"undefinedFunc\" not defined"},
      {"{{$nope}}", "template: configTmpl:1: undefined variable \"$nope\""},
      {"{{$nope = 1}}", "template: configTmpl:1: undefined variable \"$nope\""},
      {"{{if true}}{{$x := 1}}{{end}}{{$x}}", "template: configTmpl:1: undefined variable \"$x\""},
      {"{{if true}}open", "template: configTmpl:1: unexpected EOF: {{if}} without {{end}}"},
      {"a\n{{end}}", "template: configTmpl:2: unexpected {{end}}"},
      {"{{else}}", "template: configTmpl:1: unexpected {{else}}"},
      {"{{if}}{{end}}", "template: configTmpl:1: missing value for if"},
      {"{{}}", "template: configTmpl:1: missing value for command"},
      {"{{1 | }}", "template: configTmpl:1: missing value for command"},
      {"{{\"open}}", "template: configTmpl:1: unterminated quoted string"},
      {"{{1", "template: configTmpl:1: unclosed action"},
      {"{{/* x */ 1}}", "template: configTmpl:1: comment ends before closing delimiter"},
      {"{{nil}}", "template: configTmpl:1: nil is not a command"},
      {"{{if $a, $b := words}}{{end}}", "template: configTmpl:1: too many declarations in if"},
      {"{{range words}}{{else if 1}}{{end}}",
       "template: configTmpl:1: {{else if}} is not supported after {{range}}"},
      {"{{print (1}}", "template: configTmpl:1: unclosed left paren"},
      {"{{9223372036854775808}}", "template: configTmpl:1: integer overflow: \"9223372036854775808\""},
  };
  for (const auto& c : cases) {
    auto t = Template::Parse("configTmpl", c.text, TestFuncs());
    // ASSERT ends the test at the first text that parses, since there would be no error to read on
    // the next line; later rows then do not run.
    ASSERT_FALSE(t.ok()) << c.text;
    EXPECT_EQ(t.error().Text(), c.want) << c.text;
  }
}

TEST(ConfigTemplateTest, ExecutionErrors) {
  struct Case {
    const char* text;
    // In {{"a" | "b"}} the piped value would have to become an argument of "b", a literal that
    // takes none. eq refuses 1 against "1" because the types differ, and lt refuses truth values,
    // which have no order.
    const char* want;
  } cases[] = {
      {"ok\n{{index words 5}}",
       "template: configTmpl:2: executing \"configTmpl\" at <index>: index out of range: 5"},
      {"{{join \"a\"}}", "template: configTmpl:1: executing \"configTmpl\" at <join>: wrong number of args for join: "
                         "want 2 got 1"},
      {"{{join \"a\" 1}}", "template: configTmpl:1: executing \"configTmpl\" at <join>: wrong type for value; "
                           "expected string; got int"},
      {"{{eq 1 \"1\"}}",
       "template: configTmpl:1: executing \"configTmpl\" at <eq>: incompatible types for comparison"},
      {"{{lt true false}}", "template: configTmpl:1: executing \"configTmpl\" at <lt>: invalid type for comparison"},
      {"{{range \"abc\"}}{{end}}",
       "template: configTmpl:1: executing \"configTmpl\" at <range>: range can't iterate over abc"},
      {"{{len 3}}", "template: configTmpl:1: executing \"configTmpl\" at <len>: len of type int"},
      {"{{\"a\" | \"b\"}}",
       "template: configTmpl:1: executing \"configTmpl\" at <\"b\">: can't give argument to non-function \"b\""},
  };
  for (const auto& c : cases) {
    auto got = Render(c.text);
    // Render returns parse errors as well, so this check alone does not show that the text got as
    // far as running; the word "executing" in the expected text does.
    ASSERT_FALSE(got.ok()) << c.text;
    EXPECT_EQ(got.error().Text(), c.want) << c.text;
  }
}

}  // namespace
}  // namespace tmpl
