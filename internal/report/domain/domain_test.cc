/*
 * Checks the totals with small made-up records of 100 bytes each, first the second and the host on
 * their own, then whole collected entries.
 */
#include "internal/report/domain/domain.h"

#include <gtest/gtest.h>

namespace domain {
namespace {

nodelog::v1::rawAtsLog Record(std::string url, int64_t ts, int64_t cost, std::string ip = "1.1.1.1", int32_t code = 200,
                              nodelog::v1::Hit hit = nodelog::v1::Cached) {
  nodelog::v1::rawAtsLog r;
  r.set_url(std::move(url));
  r.set_timestamp(ts);
  r.set_costtime(cost);
  r.set_ip(std::move(ip));
  r.set_code(code);
  r.set_hit(hit);
  r.set_responseclientlength(100);
  return r;
}

TEST(DomainTest, TheSecondIsWhenTheResponseFinished) {
  // 5999 + 1 is 6000 and so second 6; -1 gives -1 because the division rounds down, where
  // truncation would give 0.
  struct Case {
    int64_t ts, cost, second;
  } cases[] = {{5999, 1, 6}, {5999, 0, 5}, {0, 0, 0}, {-1, 0, -1}};
  for (const auto& c : cases) EXPECT_EQ(GetSecond(Record("http://a/", c.ts, c.cost)), c.second) << c.ts;
}

TEST(DomainTest, HostsLoseTheirPort) {
  struct Case {
    const char* url;
    bool parses;
    const char* host;
  } cases[] = {
      {"http://a.example/x", true, "a.example"},
      {"http://a.example:8080/x", true, "a.example"},
      {"http://[::1]:80/x", true, "::1"},
      {"http://[::1]/x", true, ""},
      {"http://a:b:c/x", true, ""},
      {"/relative", true, ""},
      {"http://a.example/\x01", false, ""},
  };
  for (const auto& c : cases) {
    // The preset text shows that a host which cannot be split off is overwritten with an empty one
    // and not left as it was.
    std::string host = "unset";
    EXPECT_EQ(HostOf(c.url, &host), c.parses) << c.url;
    if (c.parses) {
      EXPECT_EQ(host, c.host) << c.url;
    }
  }
}

TEST(DomainTest, EntriesAreKeyedBySecondAndHost) {
  Collector c{logkit::Logger()};
  c.Handle(Record("http://a.example/1", 1000, 0, "1.1.1.1", 200));
  // 1500 and 1999 both fall in second 1 and the port is dropped, so this record and the next join
  // the first entry. A Miss adds a visit but no hit, hence 3 visits and 2 hits.
  c.Handle(Record("http://a.example:80/2", 1500, 0, "1.1.1.1", 200, nodelog::v1::Miss));
  c.Handle(Record("http://a.example/3", 1999, 0, "2.2.2.2", 404));
  c.Handle(Record("http://b.example/", 1000, 0));
  c.Handle(Record("http://a.example/", 2000, 0));
  c.Handle(Record("http://a.example/\x7f", 1000, 0));  // does not parse: not totalled
  auto got = c.ForceSend();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].name(), "a.example");
  EXPECT_EQ(got[0].reportat(), 1);
  EXPECT_EQ(got[0].visits(), 3);
  EXPECT_EQ(got[0].hits(), 2);
  EXPECT_EQ(got[0].uploadbytes(), 300);
  EXPECT_EQ(got[0].codes().at(200), 2);
  EXPECT_EQ(got[0].codes().at(404), 1);
  EXPECT_EQ(got[0].ips().at("1.1.1.1"), 2);
  EXPECT_EQ(got[0].ips().at("2.2.2.2"), 1);
  EXPECT_EQ(got[1].name(), "b.example");
  EXPECT_EQ(got[2].reportat(), 2);
  // The first call took everything, so no record is counted twice.
  EXPECT_TRUE(c.ForceSend().empty());
  EXPECT_EQ(c.Size(), 0u);
}

}  // namespace
}  // namespace domain
