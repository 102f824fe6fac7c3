/*
 * Checks how request fields reach a security event, using a fake transaction in place of the
 * proxy's. The location test builds a small address database in a temporary directory and loads it
 * into the process-wide lookup, which setRequestFields then consults by itself. The other tests
 * need no database.
 */
#include "plugins/firewall/request_fields.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/src/ip_location.h"
#include "common/src/ip_location_testing.h"
#include "plugins/firewall/fake_transaction.h"
#include "tests/support/temp_dir.h"

namespace firewall {
namespace {

using cdn_common::testing::IpDbBuilder;
using cdn_common::testing::toGb2312;

TEST(RequestFieldsTest, LocationIsTheCountryAndInChinaTheProvince) {
  testsupport::TempDir dir("request_fields");
  IpDbBuilder db;
  // Stored as GB2312, while the expected texts below are in this source's own encoding, so the
  // lookup's conversion is covered too.
  db.add({IpDbBuilder::ip(10, 0, 0, 0), IpDbBuilder::ip(10, 255, 255, 255), toGb2312("亚洲|中国|0|CN|0|广东|深圳"),
          toGb2312("电信|0|0|0|0|22.54|114.06")});
  db.add({IpDbBuilder::ip(20, 0, 0, 0), IpDbBuilder::ip(20, 0, 255, 255), toGb2312("北美洲|美国|0|US|0|加州|0"),
          toGb2312("0|0|0|0|0|0|0")});
  const std::string file = IpDbBuilder::writeFile(dir.path().string(), "ip.dat", db.build());
  cdn_common::IpLocation& locations = cdn_common::IpLocation::getInstance();
  ASSERT_EQ(locations.init(file), cdn_common::IpLocation::kOk);

  struct Case {
    std::string address;
    std::string location;
  };
  for (const Case& c : std::vector<Case>{{"10.1.2.3", "中国广东"}, {"20.0.0.1", "美国"}, {"30.0.0.1", ""}}) {
    FakeTransaction t;
    t.request.client_address = c.address;
    Event event;
    setRequestFields(event, t);
    EXPECT_EQ(event[Event::kLocation], c.location) << c.address;
    EXPECT_EQ(event[Event::kIpV4], c.address);
  }
  // The lookup is a singleton, so its data is dropped here rather than left for later tests.
  locations.destroy();
}

TEST(RequestFieldsTest, RequestFieldsFromTheTransaction) {
  FakeTransaction t;
  t.request.host = "a.example";
  t.request.path = "p q";
  t.request.query = "";
  t.request.method_value = 42;  // a method the proxy does not know
  t.request.version_value = static_cast<int>(cdn_common::HttpVersion::kHttp2);
  Event event;
  setRequestFields(event, t);
  EXPECT_EQ(event[Event::kDomain], "a.example");
  EXPECT_EQ(event[Event::kMethod], "UNKNOWN");
  EXPECT_EQ(event[Event::kHttpVersion], "HTTP/2");
  EXPECT_EQ(event[Event::kPath], "p q");
  EXPECT_EQ(event[Event::kQuery], "");
  EXPECT_EQ(event[Event::kUserAgent], "");
  // In the text form the blank in the path is written "-split--" and the empty query and
  // User-Agent "-", so a reader splitting at blanks still finds each field.
  EXPECT_EQ(event.toString().substr(event.toString().find("a.example")), "a.example UNKNOWN HTTP/2 p-split--q - - \n");
}

TEST(RequestFieldsTest, NamesOfMethodsAndVersions) {
  // Events write "UNKNOWN" for a value the proxy does not know; the WAF's
  // debug line gives its own word.
  EXPECT_STREQ(methodName(1), "GET");
  EXPECT_STREQ(methodName(10), "PUSH");
  EXPECT_STREQ(methodName(0), "UNKNOWN");
  EXPECT_STREQ(methodName(11, "未知方法"), "未知方法");
  EXPECT_STREQ(versionName(1), "HTTP/0.9");
  EXPECT_STREQ(versionName(5, "未知版本"), "HTTP/3");
  EXPECT_STREQ(versionName(0, "未知版本"), "未知版本");
  EXPECT_STREQ(versionName(6), "UNKNOWN");
}

}  // namespace
}  // namespace firewall
