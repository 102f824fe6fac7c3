#include "internal/httpsrv/dl/dl.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <regex>
#include <set>
#include <thread>

#include "internal/httpsrv/dl/cache.h"

namespace dl {
namespace {

using namespace std::chrono_literals;

TEST(CacheTest, TotalCostEvictsTheOldestFirst) {
  xsync::FakeClock clock;
  Cache<std::string> c(10, clock);
  EXPECT_TRUE(c.Set("a", "A", 4, 0s));
  EXPECT_TRUE(c.Set("b", "B", 4, 0s));
  EXPECT_TRUE(c.Set("c", "C", 2, 0s));  // exactly the limit
  EXPECT_EQ(c.Cost(), 10u);
  EXPECT_TRUE(c.Set("d", "D", 5, 0s));  // a and b go, oldest first
  EXPECT_FALSE(c.Get("a"));
  EXPECT_FALSE(c.Get("b"));
  EXPECT_EQ(c.Get("c"), "C");
  EXPECT_EQ(c.Get("d"), "D");
  EXPECT_EQ(c.Cost(), 7u);
  // Larger than the whole store: refused, and nothing is evicted for it.
  EXPECT_FALSE(c.Set("huge", "H", 11, 0s));
  EXPECT_FALSE(c.Get("huge"));
  EXPECT_EQ(c.Cost(), 7u);
  // Replacing a key does not count it twice.
  EXPECT_TRUE(c.Set("d", "D2", 8, 0s));
  EXPECT_EQ(c.Get("c"), "C");
  EXPECT_EQ(c.Cost(), 10u);
}

TEST(CacheTest, EntriesExpireOnTheClockAndExpiredOnesMakeRoomFirst) {
  xsync::FakeClock clock;
  Cache<std::string> c(10, clock);
  ASSERT_TRUE(c.Set("old", "O", 5, 300s));
  clock.Advance(100s);
  ASSERT_TRUE(c.Set("young", "Y", 5, 300s));
  ASSERT_TRUE(c.Set("forever", "F", 0, 0s));
  clock.Advance(199s);
  EXPECT_EQ(c.Get("old"), "O");
  clock.Advance(1s);  // 300 s after its addition
  EXPECT_FALSE(c.Get("old"));
  EXPECT_FALSE(c.Take("old"));
  EXPECT_EQ(c.Get("young"), "Y");
  clock.Advance(1000s);
  EXPECT_FALSE(c.Get("young"));
  EXPECT_EQ(c.Get("forever"), "F");
}

TEST(CacheTest, TakeHandsAnEntryOverOnceEvenToConcurrentTakers) {
  xsync::FakeClock clock;
  Cache<int> c(1000, clock);
  for (int round = 0; round < 50; ++round) {
    ASSERT_TRUE(c.Set("k", round, 1, 0s));
    std::atomic<int> got{0};
    std::vector<std::thread> takers;
    for (int i = 0; i < 4; ++i) takers.emplace_back([&] { got += c.Take("k").has_value(); });
    for (auto& t : takers) t.join();
    EXPECT_EQ(got, 1);
  }
  EXPECT_EQ(c.Cost(), 0u);
}

TEST(FileServerTest, AddGetTakeAndTheURL) {
  xsync::FakeClock clock;
  MemoryFileServer s(logkit::Logger(), "file", "/tmp", Limits{.clock = &clock});
  EXPECT_EQ(s.AddFile("id1", "pkg.tar.gz", "data", 300s, ""), "file/id1/pkg.tar.gz");
  EXPECT_EQ(s.GetFile("id1")->Data, "data");  // stays
  auto taken = s.TakeFile("id1");
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->Name, "pkg.tar.gz");
  EXPECT_EQ(taken->Len(), 14u);
  EXPECT_FALSE(s.TakeFile("id1"));  // once only
  s.AddFile("id2", "p", "x", 300s, "");
  clock.Advance(301s);
  EXPECT_FALSE(s.TakeFile("id2"));
}

TEST(FileServerTest, IdsAreVersionFourUUIDs) {
  const std::regex v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string id = NewUUID();
    EXPECT_TRUE(std::regex_match(id, v4)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

// The upload route on a loopback server, mounted the way the agent's
// upload router does: the handler reads the body as it arrives.
class UploadRouteTest : public ::testing::Test, public Router {
 protected:
  static constexpr uint64_t kLimit = 64 * 1024;
  static constexpr uint64_t kReceiving = 96 * 1024;

  void SetUp() override {
    store_ = std::make_unique<MemoryFileServer>(
        logkit::Logger(), "file", "/tmp", Limits{.max_upload = kLimit, .max_receiving = kReceiving, .clock = &clock_});
    store_->RegUploadTmpFileForRouter(*this);
    port_ = svr_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { svr_.listen_after_bind(); });
    // A stop() before the accept loop has started would be lost.
    while (!svr_.is_running()) std::this_thread::yield();
  }
  void TearDown() override {
    svr_.stop();
    thread_.join();
  }

  void Handle(std::string_view, std::string, RouteFn) override { FAIL() << "the store has no plain routes"; }
  void HandleReader(std::string_view method, std::string path, ReaderRouteFn fn) override {
    ASSERT_EQ(method, "POST");
    svr_.Post(path, [fn](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
      fn(req, res, reader);
    });
  }

  httplib::Result Upload(const std::string& filename, const std::string& content, const std::string& field = "file") {
    httplib::Client cli("127.0.0.1", port_);
    httplib::MultipartFormDataItems items = {{"note", "a form value", "", ""},
                                             {field, content, filename, "application/gzip"}};
    return cli.Post("/tmp/upload", items);
  }

  xsync::FakeClock clock_;
  std::unique_ptr<MemoryFileServer> store_;
  httplib::Server svr_;
  int port_ = 0;
  std::thread thread_;
};

TEST_F(UploadRouteTest, TheLimitIsAcceptedAndOneByteMoreRefused) {
  auto ok = Upload("dir/pkg.tar.gz", std::string(kLimit, 'a'));
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->status, 200) << ok->body;
  EXPECT_EQ(ok->get_header_value("Content-Type"), "application/json; charset=utf-8");
  const std::regex reply(R"re(\{"id":"([0-9a-f-]{36})","url":"file/([0-9a-f-]{36})/pkg\.tar\.gz"\})re");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(ok->body, m, reply)) << ok->body;
  EXPECT_EQ(m[1], m[2]);
  auto file = store_->TakeFile(m[1]);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->Name, "pkg.tar.gz");
  EXPECT_EQ(file->Data.size(), kLimit);

  auto over = Upload("pkg.tar.gz", std::string(kLimit + 1, 'a'));
  ASSERT_TRUE(over);
  EXPECT_EQ(over->status, 400);
  EXPECT_EQ(over->body, "上传文件超出大小限制");
  EXPECT_EQ(over->get_header_value("Content-Type"), "text/plain; charset=utf-8");
}

// A client that sends the first part of an upload and then waits.
class SlowUpload {
 public:
  SlowUpload(int port, const std::string& data) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    const std::string head = "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"slow\"\r\n\r\n";
    tail_ = "\r\n--XyZ--\r\n";
    const std::string request = "POST /tmp/upload HTTP/1.1\r\nHost: t\r\nConnection: close\r\n"
                                "Content-Type: multipart/form-data; boundary=XyZ\r\nContent-Length: " +
                                std::to_string(head.size() + data.size() + tail_.size()) + "\r\n\r\n" + head + data;
    EXPECT_EQ(::send(fd_, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  }
  ~SlowUpload() { ::close(fd_); }
  // Sends the rest; the status line of the answer.
  std::string Finish() {
    ::send(fd_, tail_.data(), tail_.size(), 0);
    char buf[64] = {};
    ssize_t n = ::recv(fd_, buf, sizeof buf - 1, MSG_WAITALL);
    std::string text(buf, n > 0 ? n : 0);
    return text.substr(0, text.find("\r\n"));
  }

 private:
  int fd_ = -1;
  std::string tail_;
};

TEST_F(UploadRouteTest, UploadsArrivingTogetherShareOneBudget) {
  SlowUpload slow(port_, std::string(60 * 1024, 's'));
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (store_->Receiving() < 50 * 1024 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_GE(store_->Receiving(), 50u * 1024);
  // 40 KiB would pass 96 KiB with what is still arriving.
  auto refused = Upload("b", std::string(40 * 1024, 'b'));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400);
  EXPECT_EQ(refused->body, "上传文件超出大小限制");
  EXPECT_EQ(slow.Finish(), "HTTP/1.1 200 OK");
  EXPECT_EQ(store_->Receiving(), 0u);
  auto later = Upload("b", std::string(40 * 1024, 'b'));
  ASSERT_TRUE(later);
  EXPECT_EQ(later->status, 200);
}

TEST_F(UploadRouteTest, RequestsWithoutAFileAreRefused) {
  struct Case {
    const char* what;
    std::function<httplib::Result()> send;
    std::string body;
  } cases[] = {
      {"empty file name", [&] { return Upload("", "data"); }, "缺少文件名"},
      {"no file part", [&] { return Upload("x", "data", "other"); }, "http: no such file"},
      {"not multipart",
       [&] { return httplib::Client("127.0.0.1", port_).Post("/tmp/upload", "{}", "application/json"); },
       "request Content-Type isn't multipart/form-data"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = c.send();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->body, c.body);
  }
}

}  // namespace
}  // namespace dl
