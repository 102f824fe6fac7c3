#pragma once
// What the end-to-end tests of the plug-ins share around the proxy harness
// (tests/support/proxy_harness.h):
//
//   proxytest::usePrivateNamespaces()   registers a gtest environment that
//                                       moves the test process into private
//                                       namespaces before the first test: a
//                                       network namespace (ports 80, 443 and
//                                       53 are the test's own), optionally
//                                       with an extra loopback address and a
//                                       fixed path (/opt/ats) made private.
//   PROXYTEST_SKIP_WITHOUT_NAMESPACES() skips a test (in SetUp or the body)
//                                       where they could not be set up:
//                                       without root.
//   proxytest::ProxyTest                fixture base with the DNS stub, the
//                                       origin and the proxy; its TearDown
//                                       checks that the proxy lived through
//                                       the test and stops all three.
//
//   [[maybe_unused]] const auto* const g_env = proxytest::usePrivateNamespaces({.loopback_address = "192.0.2.1/32"});
//
//   class MyTest : public proxytest::ProxyTest {
//     void SetUp() override {
//       PROXYTEST_SKIP_WITHOUT_NAMESPACES();
//       ASSERT_EQ(dns_.start(53), "");
//       ... origin_, proxy_ ...
//     }
//   };
//
// Thread safety: as gtest fixtures; everything runs on the test thread.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "tests/support/proxy_harness.h"

namespace proxytest {

struct Namespaces {
  // An extra address on the namespace's lo ("192.0.2.1/32"), standing in
  // for a client on another machine; none when empty.
  std::string loopback_address;
  // A fixed path made private to the test process (a temporary folder is
  // bound on it); none when empty.
  std::string private_path;
  // Folders created under `private_path` once it is private.
  std::vector<std::string> private_folders;
};

// Why the namespaces could not be set up; empty once they are.
inline std::string& namespaceError() {
  static std::string error;
  return error;
}

class PrivateNamespaces : public ::testing::Environment {
 public:
  explicit PrivateNamespaces(Namespaces wanted) : wanted_(std::move(wanted)) {}

  void SetUp() override {
    std::string& error = namespaceError();
    if (!wanted_.private_path.empty()) {
      char folder[] = "/tmp/proxy-e2e-private-XXXXXX";
      if (mkdtemp(folder) == nullptr) {
        error = "mkdtemp failed";
        return;
      }
      folder_ = folder;
      error = enterPrivateMounts(folder_, wanted_.private_path);
    }
    if (error.empty()) error = enterPrivateNetwork();
    if (error.empty() && !wanted_.loopback_address.empty()) error = addLoopbackAddress(wanted_.loopback_address);
    for (const std::string& sub : wanted_.private_folders) {
      if (!error.empty()) break;
      std::error_code ec;
      std::filesystem::create_directories(std::filesystem::path(wanted_.private_path) / sub, ec);
      if (ec) error = "cannot create " + sub + ": " + ec.message();
    }
  }

  void TearDown() override {
    std::error_code ec;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ec);
  }

 private:
  const Namespaces wanted_;
  std::string folder_;
};

// Call it once, at namespace scope, before main runs (that is, before any
// thread exists).
inline ::testing::Environment* usePrivateNamespaces(Namespaces wanted = {}) {
  return ::testing::AddGlobalTestEnvironment(new PrivateNamespaces(std::move(wanted)));
}

#define PROXYTEST_SKIP_WITHOUT_NAMESPACES()         \
  if (!::proxytest::namespaceError().empty()) \
  GTEST_SKIP() << "no private namespaces: " << ::proxytest::namespaceError()

class ProxyTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (proxy_) {
      EXPECT_TRUE(proxy_->running()) << "the proxy died during the test\n" << proxy_->diagnostics();
      proxy_.reset();
    }
    origin_.reset();
    dns_.stop();
  }

  // `request` to the proxy; a failed exchange is a test failure that shows
  // the proxy's diagnostics.
  HttpResponse send(const HttpRequest& request) {
    std::string error;
    HttpResponse r = fetch(proxy_->port(), request, &error);
    EXPECT_NE(r.status, 0) << error << "\n" << proxy_->diagnostics();
    return r;
  }

  HttpResponse get(const std::string& host, const std::string& target,
                   std::vector<std::pair<std::string, std::string>> headers = {}) {
    HttpRequest request;
    request.host = host;
    request.target = target;
    request.headers = std::move(headers);
    return send(request);
  }

  DnsStub dns_;
  std::unique_ptr<Origin> origin_;
  std::unique_ptr<ProxyHarness> proxy_;
};

}  // namespace proxytest
