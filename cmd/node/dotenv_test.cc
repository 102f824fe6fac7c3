/*
 * Writes a sample file, loads it over a prepared environment and checks which values end up there.
 */
#include "cmd/node/dotenv.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

namespace node {
namespace {

TEST(DotEnvTest, SetsOnlyVariablesNotAlreadySet) {
  // The process id in the name keeps test processes that run at the same time from sharing one
  // file.
  auto path = std::filesystem::temp_directory_path() / ("dotenv_test." + std::to_string(::getpid()));
  {
    // The stream closes at the end of this inner block, so the text is on file before LoadDotEnv
    // reads it.
    std::ofstream out(path);
    out << "# comment\n"
        << "\n"
        << "DOTENV_NEW=from-file\n"
        << "DOTENV_EXISTING=from-file\n"
        << "export DOTENV_EXPORTED = 'quoted value'\n"
        << "DOTENV_TWICE=first\n"
        << "DOTENV_TWICE=second\n"
        << "DOTENV_EQ=a=b\n"
        << "no equals sign here\n"
        << "=nameless\n";
  }
  ::setenv("DOTENV_EXISTING", "from-environment", 1);
  ::unsetenv("DOTENV_NEW");
  LoadDotEnv(path.string());
  std::filesystem::remove(path);
  EXPECT_STREQ(::getenv("DOTENV_NEW"), "from-file");
  EXPECT_STREQ(::getenv("DOTENV_EXISTING"), "from-environment");
  EXPECT_STREQ(::getenv("DOTENV_EXPORTED"), "quoted value");
  EXPECT_STREQ(::getenv("DOTENV_TWICE"), "second");
  EXPECT_STREQ(::getenv("DOTENV_EQ"), "a=b");
}

}  // namespace
}  // namespace node
