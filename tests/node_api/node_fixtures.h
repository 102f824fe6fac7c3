#pragma once
// Fixtures of the control API's process tests: an agent that serves for the
// whole test and is stopped with SIGTERM at its end (it must exit 0), and the
// same agent started with a 1 MiB stack limit (`ulimit -s 1024`), which its
// threads inherit, for requests whose size a client chooses: no step of a
// request may need stack in proportion to it.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include "tests/support/node_run.h"

namespace nodeapi {

// Sets the soft stack limit of this process for the children it starts
// meanwhile, and puts the old one back.
class StackLimit {
 public:
  explicit StackLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_STACK, &old_);
    rlimit rl = old_;
    rl.rlim_cur = bytes;
    ok_ = ::setrlimit(RLIMIT_STACK, &rl) == 0;
  }
  ~StackLimit() { ::setrlimit(RLIMIT_STACK, &old_); }
  StackLimit(const StackLimit&) = delete;
  StackLimit& operator=(const StackLimit&) = delete;
  bool ok() const { return ok_; }

 private:
  rlimit old_{};
  bool ok_ = false;
};

// An agent with the token "tok-right", serving once SetUp has returned.
class ServingNodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    node_.WriteConfig("tok-right");
    Start();
    ASSERT_TRUE(node_.AwaitServing()) << node_.Err();
  }
  void TearDown() override {
    if (node_.pid() > 0) {
      ::kill(node_.pid(), SIGTERM);
      EXPECT_EQ(node_.Wait(), 0) << node_.Err();
    }
  }
  virtual void Start() { node_.Start(); }
  bool Running() const { return ::waitpid(node_.pid(), nullptr, WNOHANG) == 0; }

  Node node_;
};

class SmallStackTest : public ServingNodeTest {
 protected:
  void Start() override {
    StackLimit limit(1 << 20);
    ASSERT_TRUE(limit.ok());
    node_.Start();
  }
};

}  // namespace nodeapi
