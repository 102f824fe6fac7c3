/*
 * Checks the two switch readers by setting and unsetting variables of the test process.
 */
#include "internal/fennick/env/env.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "pkg/xenv/xenv.h"

namespace fennick::env {
namespace {

// A script and the agent must read a switch alike.
TEST(FennickEnvTest, BoolAgreesWithTheAgent) {
  const std::string name = "corvane_qx_fennick_env_test";
  // Both accepted spellings and texts outside them, the empty one included, are compared.
  for (const char* v : {"1", "t", "T", "TRUE", "true", "True", "0", "f", "F", "FALSE", "false", "False", "yes", ""}) {
    setenv(name.c_str(), v, 1);
    EXPECT_EQ(Bool(name), xenv::Bool(name)) << v;
  }
  unsetenv(name.c_str());
  EXPECT_FALSE(Bool(name));
}

TEST(FennickEnvTest, ExistsEvenWhenEmpty) {
  const std::string name = "corvane_qx_fennick_env_exists";
  unsetenv(name.c_str());
  EXPECT_FALSE(Exists(name));
  // For an empty value getenv returns a pointer to "", not null, so the variable counts as set.
  setenv(name.c_str(), "", 1);
  EXPECT_TRUE(Exists(name));
  unsetenv(name.c_str());
}

}  // namespace
}  // namespace fennick::env
