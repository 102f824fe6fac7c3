/*
 * Checks both readers against real environment variables of the test process. The tables set or
 * unset one variable per row, with nullptr standing for unset, and print the failing value. Each
 * test uses its own variable name and unsets it at the end, so no value carries over into another
 * test.
 */
#include "pkg/xenv/xenv.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace xenv {
namespace {

TEST(BoolTest, TableOfTexts) {
  struct Case {
    const char* value;  // nullptr: unset
    bool want;
  } cases[] = {
      {"1", true},      {"t", true},       {"T", true},      {"TRUE", true},  {"true", true},
      {"True", true},   {nullptr, false},  {"", false},      {"0", false},    {"yes", false},
      {"on", false},    {"TRUE ", false},  {" true", false}, {"False", false}, {"tRUE", false},
  };
  const std::string name = "corvane_qx_xenv_test_switch";
  for (const auto& c : cases) {
    if (c.value) {
      setenv(name.c_str(), c.value, 1);
    } else {
      unsetenv(name.c_str());
    }
    EXPECT_EQ(Bool(name), c.want) << (c.value ? c.value : "<unset>");
  }
  unsetenv(name.c_str());
}

// Three calls on one name with changed values in between: a result remembered from the first call
// would fail the second or third check.
TEST(BoolTest, ReadsAtTheMomentOfTheCall) {
  const std::string name = "corvane-qx-xenv-test-live";
  unsetenv(name.c_str());
  EXPECT_FALSE(Bool(name));
  setenv(name.c_str(), "1", 1);
  EXPECT_TRUE(Bool(name));
  setenv(name.c_str(), "0", 1);
  EXPECT_FALSE(Bool(name));
  unsetenv(name.c_str());
}

TEST(GetEnvArrayTest, TableOfValues) {
  using List = std::vector<std::string>;
  struct Case {
    const char* value;  // nullptr: unset
    List want;
  } cases[] = {
      {nullptr, {}},
      {"", {}},
      {"a", {"a"}},
      {"a, b,,c", {"a", "b", "c"}},
      {"a\\,b,c", {"a,b", "c"}},
      {", ,", {""}},
      {",a,", {"a"}},
      {"  x  ,\ty\n", {"x", "y"}},
      {"a\\,,b", {"a,", "b"}},
      {"\\,", {","}},
      {"a\\b", {"a\\b"}},
  };
  const std::string name = "corvane_qx_xenv_test_array";
  for (const auto& c : cases) {
    if (c.value) {
      setenv(name.c_str(), c.value, 1);
    } else {
      unsetenv(name.c_str());
    }
    // The row ", ," yields one empty item: its first and last pieces have length zero and are
    // skipped, while the middle one is a single space, trimmed to nothing but kept.
    EXPECT_EQ(GetEnvArray(name), c.want) << (c.value ? c.value : "<unset>");
  }
  unsetenv(name.c_str());
}

}  // namespace
}  // namespace xenv
