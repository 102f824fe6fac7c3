#include "internal/report/report.h"

#include <gtest/gtest.h>

#include "internal/global/errors.h"

namespace report {
namespace {

TEST(ReportTest, AnUploadAddressMustBeAURL) {
  conf::Conf c;
  EXPECT_FALSE(CheckConfig(c));
  c.reportOption.uploadHttpUrl = "http://cc.example/upload";
  EXPECT_FALSE(CheckConfig(c));
  c.reportOption.uploadHttpUrl = "not a url";
  auto err = CheckConfig(c);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.reason(), "InvalidConfig");
  EXPECT_EQ(err.code(), 400);
  EXPECT_EQ(err.Meta("describe"), "无效的report配置");
}

}  // namespace
}  // namespace report
