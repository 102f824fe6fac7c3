/*
 * Checks which page slot an origin status gets, what is written into that slot's page, and when
 * the step as a whole replaces an origin reply. The slot and box tests call the pure functions
 * with plain values. The others fill a fake transaction, pass it to customErrorPage with a host
 * record and a fixed time, and read back error_status and error_body. A new fake holds status 0
 * and an empty body, which is how a test sees that no page was set, and its cache lookup is a
 * miss, so a page is possible unless the test changes that.
 */
#include "plugins/tavrel/error_pages.h"

#include <gtest/gtest.h>

#include "plugins/tavrel/fake_edge_transaction.h"

namespace tavrel {
namespace {

// Sizes the page table to the full slot count before two slots are filled by index. The other
// slots keep an empty page, which counts as no page at all.
HostConfig hostWithPages(std::string page500, std::string page1000) {
  HostConfig host;
  host.pages.resize(Page::kSlotCount);
  host.pages[Page::k500ClassErrors].page = std::move(page500);
  host.pages[Page::k1000ClassErrors].page = std::move(page1000);
  return host;
}

TEST(ErrorPagesTest, SlotsByStatus) {
  // With the flag on, 502 and 504 get no slot, so the origin's own page goes through, while 503
  // still gets the 500-class page. Some numbers inside a class range have a slot of their own, and
  // 404 and 451 have none although they are errors.
  const std::tuple<int, bool, Page::kCustomPageType> cases[] = {
      {502, true, Page::kUnknownPage}, {504, true, Page::kUnknownPage}, {502, false, Page::k500ClassErrors},
      {503, true, Page::k500ClassErrors}, {599, false, Page::k500ClassErrors}, {1001, false, Page::k1000ClassErrors},
      {901, false, Page::kIpCountryBlock}, {902, false, Page::kWafBlock}, {903, false, Page::kCaptchaChallenge},
      {904, false, Page::kManagedChallenge}, {850, false, Page::kAlwaysOnlineError},
      {429, false, Page::kRateLimitingError}, {800, false, Page::kProxyInArrears}, {404, false, Page::kUnknownPage},
      {451, false, Page::kUnknownPage},
  };
  for (const auto& [status, origin_pages, slot] : cases) EXPECT_EQ(pageSlotFor(status, origin_pages), slot) << status;
}

TEST(ErrorPagesTest, Origin503GetsThePageWithAnEscapedBox) {
  FakeEdgeTransaction txn;
  txn.server_response.exists = true;
  txn.server_response.status_value = 503;
  txn.client.client_address = "192.0.2.7";
  ASSERT_TRUE(customErrorPage(txn, hostWithPages("<p>::HTTP_ERROR_500S_BOX::</p>", ""), 0));
  EXPECT_EQ(txn.error_status, 503);
  // The 500-class box has no time stamp, URL or User-Agent, so the zero time passed above leaves
  // no trace in it. The markup around the placeholder stays as it was.
  EXPECT_EQ(txn.error_body,
            "<p>诊断信息：<br>Ray ID：000000000000000<br>您的 IP 地址：192.0.2.7<br>错误参考编号：503<br><br>"
            "服务不可用，无法显示网页<br></p>");
}

TEST(ErrorPagesTest, Box1000EscapesWhatTheClientSentAndWritesUtc) {
  BoxFacts facts;
  facts.status = 1001;
  facts.client_address = "192.0.2.7";
  facts.url = "http://site.test/<script>alert(1)</script>?a=\"b\"&c";
  facts.user_agent = "<img src=x onerror=alert(1)>";
  // 1700000000 is 19675 whole days plus 80000 seconds, and 80000 seconds are 22 h 13 min 20 s, so
  // a conversion to local time would show up as a shifted hour.
  facts.now = 1700000000;  // 2023-11-14 22:13:20 UTC
  const std::string page = replaceBox(Page::k1000ClassErrors, "[::HTTP_ERROR_1000S_BOX::]", facts);
  EXPECT_EQ(page,
            "[诊断信息：<br>Ray ID：000000000000000<br>时间戳：2023-11-14  22:13:20  GMT<br>您的 IP 地址：192.0.2.7"
            "<br>请求的 URL：http://site.test/&lt;script&gt;alert(1)&lt;/script&gt;?a=&quot;b&quot;&amp;c"
            "<br>错误参考编号：1001<br>User-Agent：&lt;img src=x onerror=alert(1)&gt;<br><br>"
            "DNS 解析错误，无法显示网页<br>]");
}

TEST(ErrorPagesTest, PassThroughCases) {
  struct Case {
    int status;
    bool origin_pages;
    std::string page500;
    int expected_status;  // 0: no custom page
    const char* body;
  } cases[] = {
      {404, false, "p", 0, ""},
      {302, false, "p", 0, ""},
      {502, true, "p", 0, ""},
      {502, false, "p", 502, "p"},  // no placeholder: served unchanged
      {500, false, "", 0, ""},      // no page in the slot
  };
  for (const Case& c : cases) {
    FakeEdgeTransaction txn;
    txn.server_response.exists = true;
    txn.server_response.status_value = c.status;
    HostConfig host = hostWithPages(c.page500, "");
    host.enable_origin_error_pages = c.origin_pages;
    // A non-zero expected status also stands for a true result. When the result is false, the two
    // checks after it show that the transaction was left untouched.
    EXPECT_EQ(customErrorPage(txn, host, 0), c.expected_status != 0) << c.status;
    EXPECT_EQ(txn.error_status, c.expected_status);
    EXPECT_EQ(txn.error_body, c.body);
  }
  FakeEdgeTransaction txn;
  txn.server_response.exists = true;
  txn.server_response.status_value = 500;
  // The page table was never sized here, so the slot for 500 has to be checked against the table
  // before it is read.
  EXPECT_FALSE(customErrorPage(txn, HostConfig{}, 0));  // a host without pages
}

// Only a request the cache held nothing for gets the page; a stored object
// under revalidation is the proxy's to serve.
TEST(ErrorPagesTest, PageOnlyWhenTheCacheHeldNoObject) {
  const std::pair<CacheLookup, bool> cases[] = {
      {CacheLookup::kMiss, true},      {CacheLookup::kSkipped, true},   {CacheLookup::kNone, true},
      {CacheLookup::kHitStale, false}, {CacheLookup::kHitFresh, false},
  };
  for (const auto& [lookup, served] : cases) {
    FakeEdgeTransaction txn;
    txn.server_response.exists = true;
    txn.server_response.status_value = 503;
    txn.lookup = lookup;
    EXPECT_EQ(customErrorPage(txn, hostWithPages("page", ""), 0), served) << static_cast<int>(lookup);
    EXPECT_EQ(txn.error_status, served ? 503 : 0) << static_cast<int>(lookup);
  }
}

TEST(ErrorPagesTest, StatusAbove999AnswersAs520AndBoxShowsTheOriginsNumber) {
  FakeEdgeTransaction txn;
  txn.server_response.exists = true;
  txn.server_response.status_value = 1001;
  ASSERT_TRUE(customErrorPage(txn, hostWithPages("", "::HTTP_ERROR_1000S_BOX::"), 0));
  // An HTTP status has three digits, so 1001 cannot go out as the reply's status; it survives in
  // the box alone.
  EXPECT_EQ(txn.error_status, 520);
  EXPECT_NE(txn.error_body.find("错误参考编号：1001"), std::string::npos);
}

TEST(ErrorPagesTest, UnknownStatusHasNoSentence) {
  BoxFacts facts;
  // 509 falls in the 500 class but has no text. The line breaks around the missing sentence
  // remain, hence three in a row, and the unset address likewise leaves its label with nothing
  // after it.
  facts.status = 509;
  EXPECT_EQ(replaceBox(Page::k500ClassErrors, "::HTTP_ERROR_500S_BOX::", facts),
            "诊断信息：<br>Ray ID：000000000000000<br>您的 IP 地址：<br>错误参考编号：509<br><br><br>");
}

}  // namespace
}  // namespace tavrel
