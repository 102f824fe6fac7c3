/*
 * Pins the text forms, the printing functions and the truth rule of template values to exact
 * results, without going through a template. The format rows pack many verbs, flags and error
 * markers into one string, so a mismatch has to be located by its place between the bars.
 */
#include "internal/fennick/tmpl/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace tmpl {
namespace {

TEST(TemplateValueTextTest, DefaultForms) {
  struct Case {
    Value v;
    // 123456 and 1e6 sit on either side of the switch to an exponent, and 0.0001 and 1.5e-5 do the
    // same at the low end.
    const char* want;
  } cases[] = {
      {Nil(), "<nil>"},
      {Bool(false), "false"},
      {Int(-42), "-42"},
      {Float(8080), "8080"},
      {Float(0.1), "0.1"},
      {Float(123456), "123456"},
      {Float(1e6), "1e+06"},
      {Float(1.5e-5), "1.5e-05"},
      {Float(0.0001), "0.0001"},
      {Float(INFINITY), "+Inf"},
      {Str("s"), "s"},
      {Strings({"a", "b"}), "[a b]"},
      {Strings({}), "[]"},
  };
  for (const auto& c : cases) EXPECT_EQ(Text(c.v), c.want) << c.want;
}

TEST(TemplateSprintfTest, Verbs) {
  struct Case {
    const char* format;
    std::vector<Value> args;
    // 1.005 is stored slightly below its decimal value, so %.2f gives 1.00. 2.25 is exact, and the
    // tie goes to the even digit, giving 2.2. Each * takes its argument before the value it
    // applies to.
    const char* want;
  } cases[] = {
      {"%d|%5d|%-5d|%05d|%+d|%x|%X|%#x|%o|%b|%c", {Int(3), Int(3), Int(3), Int(-3), Int(3), Int(255), Int(255),
                                                   Int(255), Int(8), Int(5), Int(0x4E2D)},
       "3|    3|3    |-0003|+3|ff|FF|0xff|10|101|中"},
      {"%f|%.2f|%e|%g|%.3g|%v|%8.3f", {Float(1.5), Float(1.005), Float(1234.5), Float(1e21), Float(1234.5),
                                       Float(2.5), Float(3.14159)},
       "1.500000|1.00|1.234500e+03|1e+21|1.23e+03|2.5|   3.142"},
      {"%s|%q|%.2s|%x|%6s|%-6s|", {Str("hi"), Str("a\"b\n"), Str("中文字"), Str("hi"), Str("ab"), Str("ab")},
       "hi|\"a\\\"b\\n\"|中文|6869|    ab|ab    |"},
      {"%t|%v|%s", {Bool(true), Nil(), Strings({"x", "y"})}, "true|<nil>|[x y]"},
      {"%d|%s|%f|%t|%z", {Str("x"), Int(1), Int(2), Str("no"), Int(4)},
       "%!d(string=x)|%!s(int=1)|%!f(int=2)|%!t(string=no)|%!z(int=4)"},
      {"%s %s", {Str("one")}, "one %!s(MISSING)"},
      {"%s", {Str("a"), Int(1), Nil()}, "a%!(EXTRA int=1, <nil>)"},
      {"100%", {}, "100%!(NOVERB)"},
      {"%*d|%.*f|%*d|", {Int(4), Int(7), Int(1), Float(2.25), Int(-3), Int(5)}, "   7|2.2|5  |"},
      {"%08.3d|%-05d|%+.2e", {Int(-7), Int(4), Float(12345.678)}, "    -007|4    |+1.23e+04"},
  };
  for (const auto& c : cases) EXPECT_EQ(Sprintf(c.format, c.args), c.want) << c.format;
}

TEST(TemplateSprintTest, SpacesBetweenNonTexts) {
  // 1 and 2 are the one pair of neighbours with no text in it, so they alone get a space.
  EXPECT_EQ(Sprint({Str("a"), Int(1), Int(2), Str("b"), Bool(true)}), "a1 2btrue");
  EXPECT_EQ(Sprintln({Str("a"), Int(1)}), "a 1\n");
  EXPECT_EQ(Sprint({}), "");
}

TEST(TemplateTruthTest, Kinds) {
  EXPECT_FALSE(IsTrue(Nil()));
  EXPECT_FALSE(IsTrue(Int(0)));
  EXPECT_FALSE(IsTrue(Float(0)));
  EXPECT_FALSE(IsTrue(Str("")));
  EXPECT_FALSE(IsTrue(Strings({})));
  // A list is judged by its length, not its elements. In the same way the text "0" is true because
  // it is not empty.
  EXPECT_TRUE(IsTrue(Strings({""})));
  EXPECT_TRUE(IsTrue(Str("0")));
  EXPECT_TRUE(IsTrue(Int(-1)));
}

}  // namespace
}  // namespace tmpl
