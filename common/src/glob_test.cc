/*
 * Checks the glob matcher in three ways. A table pins hand-written answers, and each row is put to
 * both globMatch and the recursive referenceMatch, so the reference is itself held to the table.
 * Two sweeps, one exhaustive over short strings and one random, then use that reference as the
 * judge of globStyleStringMatch. The remaining tests cover what comparison cannot show: that the
 * given lengths bound the match, and that many stars against a long subject still finish.
 */
#include "common/src/glob.h"

#include <gtest/gtest.h>

#include <cctype>
#include <random>
#include <string>

namespace cdn_common {
namespace {

// The matcher as first described: recursion at every star. Kept here only to
// prove the iterative one gives the same answer on every input.
int referenceMatch(const char* pattern, int patternLen, const char* string, int stringLen, int nocase) {
  // Folds A-Z and nothing else, whatever the locale. It takes int so that the negative values of
  // signed bytes in the range branch pass through unchanged.
  auto lower = [](int c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; };
  while (patternLen && stringLen) {
    switch (pattern[0]) {
      case '*':
        // Adjacent stars mean the same as one. Collapsing them here avoids a recursion level for
        // each.
        while (patternLen > 1 && pattern[1] == '*') {
          pattern++;
          patternLen--;
        }
        // A final star takes the whole rest, which has at least one byte because the outer loop
        // requires it.
        if (patternLen == 1) return 1;
        // Tries the rest of the pattern at each remaining byte of the subject. The empty remainder
        // needs no try: what follows the star here starts with something other than a star, and
        // that cannot match nothing.
        while (stringLen) {
          if (referenceMatch(pattern + 1, patternLen - 1, string, stringLen, nocase)) return 1;
          string++;
          stringLen--;
        }
        return 0;
      case '?':
        string++;
        stringLen--;
        break;
      case '[': {
        pattern++;
        patternLen--;
        const bool negate = patternLen > 0 && pattern[0] == '^';
        if (negate) {
          pattern++;
          patternLen--;
        }
        bool match = false;
        for (;;) {
          // An escaped member is compared byte for byte even with nocase, so "[\\A]" rejects "a"
          // while a plain "[A]" would accept it.
          if (patternLen >= 2 && pattern[0] == '\\') {
            pattern++;
            patternLen--;
            if (pattern[0] == string[0]) match = true;
          } else if (patternLen > 0 && pattern[0] == ']') {
            break;
          } else if (patternLen == 0) {
            // The pattern ended without "]". Stepping back one byte lets the shared advance after
            // the switch land exactly on the end, so "[ab" still matches "a" instead of driving
            // patternLen to -1.
            pattern--;
            patternLen++;
            break;
          } else if (patternLen >= 3 && pattern[1] == '-') {
            // Bytes are compared as signed values, so 0x80..0xFF become -128..-1. "[\x80-\x01]"
            // therefore spans -128..1, which takes in 0xFF (-1) but not 0x05.
            int start = static_cast<signed char>(pattern[0]);
            int end = static_cast<signed char>(pattern[2]);
            int c = static_cast<signed char>(string[0]);
            // Reversed ends are put in order, so "[z-a]" works as "[a-z]".
            if (start > end) std::swap(start, end);
            if (nocase) {
              start = lower(start);
              end = lower(end);
              c = lower(c);
            }
            // Stops on the range's last byte, and the shared step at the loop's end passes it. In
            // "[a-]" that last byte is the "]" itself, so the class has no terminator left and
            // runs to the pattern's end.
            pattern += 2;
            patternLen -= 2;
            if (c >= start && c <= end) match = true;
          } else if (nocase ? lower(static_cast<unsigned char>(pattern[0])) ==
                                  lower(static_cast<unsigned char>(string[0]))
                            : pattern[0] == string[0]) {
            match = true;
          }
          pattern++;
          patternLen--;
        }
        // Negation waits until the class has been walked to its end, because a hit does not stop
        // the loop: the pattern position has to be past the members either way.
        if (negate) match = !match;
        if (!match) return 0;
        string++;
        stringLen--;
        break;
      }
      case '\\':
        // A backslash that ends the pattern has nothing to escape and is compared as itself, so
        // "a\\" matches the two bytes a and backslash.
        if (patternLen >= 2) {
          pattern++;
          patternLen--;
        }
        [[fallthrough]];
      default:
        if (nocase ? lower(static_cast<unsigned char>(pattern[0])) != lower(static_cast<unsigned char>(string[0]))
                   : pattern[0] != string[0])
          return 0;
        string++;
        stringLen--;
        break;
    }
    pattern++;
    patternLen--;
    // The subject is used up, so stars left over may stand for nothing: "a**" matches "a". A
    // subject empty from the start never enters the outer loop, which is why "*" does not match
    // it.
    if (stringLen == 0) {
      while (patternLen > 0 && *pattern == '*') {
        pattern++;
        patternLen--;
      }
      break;
    }
  }
  return patternLen == 0 && stringLen == 0 ? 1 : 0;
}

// One row of the table; `want` is the answer expected from both matchers.
struct Case {
  std::string pattern;
  std::string subject;
  bool nocase;
  bool want;
};

class GlobCases : public ::testing::TestWithParam<Case> {};

TEST_P(GlobCases, MatchesWholeSubject) {
  const Case& c = GetParam();
  EXPECT_EQ(globMatch(c.pattern, c.subject, c.nocase), c.want)
      << "pattern '" << c.pattern << "' subject '" << c.subject << "' nocase " << c.nocase;
  // Without this check a mistake shared by both matchers would go unseen in the comparison tests
  // below.
  EXPECT_EQ(referenceMatch(c.pattern.data(), static_cast<int>(c.pattern.size()), c.subject.data(),
                           static_cast<int>(c.subject.size()), c.nocase),
            c.want ? 1 : 0);
}

// Backslashes are doubled for C++, so "[\\]]" is the four-byte pattern [\]].
INSTANTIATE_TEST_SUITE_P(
    EdgeCases, GlobCases,
    ::testing::Values(
        // Empty inputs.
        Case{"", "", false, true}, Case{"", "a", false, false}, Case{"a", "", false, false},
        Case{"*", "", false, false},
        // Stars.
        Case{"*", "anything", false, true}, Case{"a*", "a", false, true}, Case{"a**", "a", false, true},
        Case{"**", "xyz", false, true}, Case{"a**b", "axxb", false, true}, Case{"*.b.c", "x.b.c", true, true},
        Case{"*.b.c", "x.y.b.c", true, true}, Case{"*.b.c", "b.c", true, false},
        Case{"*.example.com", "www.example.com", true, true}, Case{"*a", "a", false, true},
        Case{"a*b*c", "abc", false, true}, Case{"a*b*c", "acb", false, false},
        // Question mark.
        Case{"a?c", "abc", false, true}, Case{"a?c", "ac", false, false},
        // Case folding.
        Case{"WWW.Example.COM", "www.example.com", true, true},
        Case{"www.example.com", "WWW.EXAMPLE.COM", true, true},
        Case{"WWW.Example.COM", "www.example.com", false, false},
        // Classes.
        Case{"[a-z]", "m", false, true}, Case{"[z-a]", "m", false, true}, Case{"[^0-9]", "5", false, false},
        Case{"[^0-9]", "x", false, true}, Case{"[abc]", "b", false, true}, Case{"[abc]", "d", false, false},
        Case{"[]", "a", false, false}, Case{"[^]", "a", false, true}, Case{"[A-Z]", "q", true, true},
        Case{"[a-z]", "Q", true, true}, Case{"[A-Z]", "q", false, false},
        // "[a-]" with the pattern ending there: a range from "]" up to "a", unterminated.
        Case{"[a-]", "_", false, true}, Case{"[a-]", "-", false, false}, Case{"[a-]", "a", false, true},
        Case{"[\\]]", "]", false, true}, Case{"[ab", "a", false, true}, Case{"[ab", "c", false, false},
        Case{"[\\A]", "a", true, false}, Case{"[\\A]", "A", true, true},
        // Bytes 0x80..0xFF sort below 0x00 in ranges.
        Case{"[\x01-\x7f]", "\x80", false, false}, Case{"[\x80-\x01]", "\xff", false, true}, Case{"[\x80-\x01]", "\x05", false, false},
        // Escapes.
        Case{"\\*", "*", false, true}, Case{"\\*", "a", false, false}, Case{"a\\", "a\\", false, true},
        Case{"\\?", "?", false, true}, Case{"\\A", "a", true, true},
        // The Content-Range use: the value is the pattern, "bytes" the subject.
        Case{"BYTES", "bytes", true, true}, Case{"bytes 0-99/1000", "bytes", true, false},
        // Hosts.
        Case{"localhost", "localhost", true, true}, Case{"127.0.0.1", "127.0.0.1", true, true},
        Case{"example.com", "www.example.com", true, false}));

TEST(GlobTest, DoesNotReadPastTheGivenLengths) {
  // Data without terminating zero: the lengths alone bound the match.
  const char pattern[] = {'a', '*', 'c', 'X'};
  const char subject[] = {'a', 'b', 'c', 'Y'};
  // Length 3 cuts both arrays before their differing last bytes: "a*c" matches "abc". With length
  // 4, X meets Y and the match must fail.
  EXPECT_EQ(globStyleStringMatch(pattern, 3, subject, 3, 0), 1);
  EXPECT_EQ(globStyleStringMatch(pattern, 4, subject, 4, 0), 0);
  const char open_class[] = {'['};
  EXPECT_EQ(globStyleStringMatch(open_class, 1, subject, 1, 0), 0);
}

// Nine pattern bytes give 1+9+81+729+6561 = 7381 patterns, four subject bytes give 341 subjects;
// with both nocase values that is about five million comparisons, so longer limits grow the run
// time quickly.
TEST(GlobTest, AgreesWithRecursiveFormOnEveryShortInput) {
  // Every pattern of up to 4 tokens over a small alphabet against every
  // subject of up to 4 bytes.
  const std::string pattern_alphabet = "a*?[]^-\\A";
  const std::string subject_alphabet = "aA-]";
  std::vector<std::string> patterns{""};
  for (int len = 1; len <= 4; ++len) {
    std::vector<std::string> next;
    for (const auto& p : patterns) {
      // Extends just the strings of the previous length; extending shorter ones again would
      // produce duplicates.
      if (static_cast<int>(p.size()) != len - 1) continue;
      for (char c : pattern_alphabet) next.push_back(p + c);
    }
    // Added after the loop, since growing `patterns` while iterating over it would invalidate the
    // iterators.
    patterns.insert(patterns.end(), next.begin(), next.end());
  }
  std::vector<std::string> subjects{""};
  for (int len = 1; len <= 4; ++len) {
    std::vector<std::string> next;
    for (const auto& s : subjects) {
      if (static_cast<int>(s.size()) != len - 1) continue;
      for (char c : subject_alphabet) next.push_back(s + c);
    }
    subjects.insert(subjects.end(), next.begin(), next.end());
  }
  for (const auto& p : patterns) {
    for (const auto& s : subjects) {
      for (int nocase = 0; nocase <= 1; ++nocase) {
        ASSERT_EQ(globStyleStringMatch(p.data(), static_cast<int32_t>(p.size()), s.data(),
                                       static_cast<int32_t>(s.size()), nocase),
                  referenceMatch(p.data(), static_cast<int>(p.size()), s.data(), static_cast<int>(s.size()), nocase))
            << "pattern '" << p << "' subject '" << s << "' nocase " << nocase;
      }
    }
  }
}

TEST(GlobTest, AgreesWithRecursiveFormOnRandomInputs) {
  // The fixed seed makes each run draw the same inputs, so a failure can be repeated.
  std::mt19937 rng(7);
  const std::string pattern_alphabet = "ab.*?[]^-\\";
  const std::string subject_alphabet = "ab.B-";
  for (int i = 0; i < 20000; ++i) {
    std::string p, s;
    // Patterns have 0 to 8 bytes and subjects 0 to 9, so empty inputs are drawn as well.
    const int plen = static_cast<int>(rng() % 9);
    const int slen = static_cast<int>(rng() % 10);
    for (int k = 0; k < plen; ++k) p += pattern_alphabet[rng() % pattern_alphabet.size()];
    for (int k = 0; k < slen; ++k) s += subject_alphabet[rng() % subject_alphabet.size()];
    const int nocase = static_cast<int>(rng() % 2);
    ASSERT_EQ(globStyleStringMatch(p.data(), static_cast<int32_t>(p.size()), s.data(),
                                   static_cast<int32_t>(s.size()), nocase),
              referenceMatch(p.data(), static_cast<int>(p.size()), s.data(), static_cast<int>(s.size()), nocase))
        << "pattern '" << p << "' subject '" << s << "' nocase " << nocase;
  }
}

// The reference is left out here because its recursion would not finish in reasonable time.
TEST(GlobTest, ManyStarsAgainstLongSubjectFinishes) {
  // Exponential for a matcher that recurses at every star; quadratic at worst here.
  const std::string pattern = "*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b";
  const std::string subject(20000, 'a');
  // The subject has no b, so the matcher must give up after exhausting it. The second check adds
  // the b and shows that the same pattern can succeed at this length.
  EXPECT_FALSE(globMatch(pattern, subject, false));
  EXPECT_TRUE(globMatch(pattern, subject + "b", false));
}

}  // namespace
}  // namespace cdn_common
