#include "internal/loggrips/loggrips.h"

#include <gtest/gtest.h>

namespace loggrips {
namespace {

TEST(LogGripsTest, EveryPipePathIsRequiredInOrder) {
  auto bus = sub::New();
  entity::Conf c;
  auto err = New(logkit::Logger(), *bus, c, nullptr).error();
  EXPECT_EQ(err.ToString(), "没有ats原始日志管道配置路径");
  c.tsMgrOption.AtsAccessLogNamedPipe = "/run/report.pipe";
  EXPECT_EQ(New(logkit::Logger(), *bus, c, nullptr).error().ToString(), "没有ats真实流量管道配置路径");
  c.reportOption.realFlowPath = "/run/flow.pipe";
  EXPECT_EQ(New(logkit::Logger(), *bus, c, nullptr).error().ToString(), "没有ats防火墙数据管道配置路径");
  c.reportOption.WAFLoggingPath = "/run/firewall.pipe";
  EXPECT_TRUE(New(logkit::Logger(), *bus, c, nullptr).ok());
}

}  // namespace
}  // namespace loggrips
