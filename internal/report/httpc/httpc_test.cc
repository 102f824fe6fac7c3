#include "internal/report/httpc/httpc.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "tests/support/loopback_port.h"

namespace httpc {
namespace {

class HttpcTest : public ::testing::Test {
 protected:
  HttpcTest() {
    server_.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.get_header_value("Content-Type") + "|" + req.body, "text/plain");
    });
    server_.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(4096, 'x'), "text/plain");
    });
    server_.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(std::chrono::milliseconds(600));  // the server side of a slow peer
      res.status = 200;
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~HttpcTest() override {
    server_.stop();
    thread_.join();
  }
  std::string Url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

TEST_F(HttpcTest, APostCarriesNoContentTypeUnlessGiven) {
  Request req{.method = "POST", .url = Url("/echo"), .body = std::string("a\0b", 3)};
  auto r = Do(req);
  ASSERT_TRUE(r.ok()) << r.error().ToString();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, std::string("|a\0b", 4));
  req.headers = {{"Content-Type", "application/json; charset=utf-8"}};
  EXPECT_EQ(Do(req)->body, std::string("application/json; charset=utf-8|a\0b", 35));
}

TEST_F(HttpcTest, RepliesAreBoundedInTimeAndSize) {
  EXPECT_FALSE(Do(Request{.url = Url("/big"), .max_reply = 1024}).ok());
  EXPECT_TRUE(Do(Request{.url = Url("/big"), .max_reply = 4096}).ok());
  EXPECT_FALSE(Do(Request{.url = Url("/slow"), .timeout = std::chrono::milliseconds(100)}).ok());
  testsupport::RefusedPort refused;
  auto err = Do(Request{.url = "http://user:secret@127.0.0.1:" + std::to_string(refused.port()) + "/"});
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error().ToString().find("secret"), std::string::npos);
}

}  // namespace
}  // namespace httpc
