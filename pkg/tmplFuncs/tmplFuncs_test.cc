/*
 * Each test sets and removes its own variable, so the results do not depend on the surrounding
 * environment.
 */
#include "pkg/tmplFuncs/tmplFuncs.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace tmplFuncs {
namespace {

TEST(TmplFuncsGetEnvTest, SetEmptyAndUnset) {
  const std::string name = "corvane_qx_tmplfuncs_test";
  // Drops a value inherited from the caller, which would hide the fallback.
  unsetenv(name.c_str());
  EXPECT_EQ(GetEnv(name, "fallback"), "fallback");
  setenv(name.c_str(), "", 1);
  EXPECT_EQ(GetEnv(name, "fallback"), "");
  setenv(name.c_str(), "value", 1);
  EXPECT_EQ(GetEnv(name, "fallback"), "value");
  unsetenv(name.c_str());
}

TEST(TmplFuncsEnvArrayTest, SplitsTheVariable) {
  const std::string name = "corvane_qx_tmplfuncs_list";
  // The variable holds one backslash: the escaped comma stays inside "b,c".
  setenv(name.c_str(), "a, b\\,c", 1);
  EXPECT_EQ(EnvArray(name), (std::vector<std::string>{"a", "b,c"}));
  unsetenv(name.c_str());
  EXPECT_TRUE(EnvArray(name).empty());
}

}  // namespace
}  // namespace tmplFuncs
