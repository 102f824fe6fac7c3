#include "pkg/xdb/xleveldb/backend/backend.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace backend {
namespace {

namespace fs = std::filesystem;

TEST(BackendTest, OpensCompactsAndClosesOnce) {
  std::string tmpl = (fs::temp_directory_path() / "backend_test.XXXXXX").string();
  fs::path dir = ::mkdtemp(tmpl.data());
  auto db = OpenLevelDB((dir / "db").string(), 2);
  ASSERT_TRUE(db.ok()) << db.error().ToString();
  EXPECT_TRUE(fs::exists(dir / "db" / "CURRENT"));
  EXPECT_FALSE((*db)->Compact());
  EXPECT_FALSE((*db)->Close());
  EXPECT_TRUE((*db)->Close());
  EXPECT_TRUE((*db)->Compact());

  std::ofstream(dir / "plain-file") << "x";
  EXPECT_FALSE(OpenLevelDB((dir / "plain-file").string(), 2).ok());
  EXPECT_FALSE(OpenLevelDB("", 2).ok());
  fs::remove_all(dir);
}

}  // namespace
}  // namespace backend
