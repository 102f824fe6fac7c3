/*
 * Tests the site registry and the watcher registry together, using a small reactor written for the
 * purpose. SiteManager creates a reactor through the fixture's factory, the reactor registers one
 * watcher per key with the detector, and the tests look at both registries and at the count of
 * living reactors. That count shows when shared ownership really lets a reactor go.
 */
#include "plugins/firewall/framework.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace firewall {

// A rule set of named rules; the reactor records its calls.
struct TestConfig {
  std::vector<int> keys;
};
using TestWatcher = Watcher<int, std::function<bool(int)>>;

// The base class leaves both functions pure, so empty bodies are enough to make a detector that
// can be created.
class TestDetector : public Detector<TestWatcher> {
 public:
  void startup() override {}
  void shutdown() override {}
};

// This specialization has to come before SiteManager<Site<TestConfig>> is used, because the
// primary template is only declared.
template <>
class Reactor<TestConfig> : public std::enable_shared_from_this<Reactor<TestConfig>> {
 public:
  // The counter belongs to the fixture; it goes up here and down in the destructor.
  Reactor(std::string site, TestDetector& detector, int* alive) : site_(std::move(site)), detector_(detector), alive_(alive) {
    ++*alive_;
  }
  ~Reactor() { --*alive_; }
  void init(const TestConfig& config) {
    config_ = config;
    enable();
  }
  void update(const TestConfig& config) {
    // The old watchers must go first. watch() ignores a key that is already held, so going from
    // {1, 2, 3} to {2} without this step would leave all three in place.
    disable();
    config_ = config;
    enable();
  }
  void enable() {
    // Each callback owns the reactor, and the detector owns the callbacks, so a reactor with
    // watchers lives until disable() withdraws them. shared_from_this() needs an existing
    // shared_ptr owner, hence a call from init() and not from the constructor.
    auto self = shared_from_this();
    for (int key : config_.keys) detector_.watch(TestWatcher{site_, key, [self](int k) { return self->handle(k); }});
  }
  void disable() { detector_.unwatch(site_); }
  bool handle(int key) { return key % 2 == 0; }

 private:
  std::string site_;
  TestDetector& detector_;
  int* alive_;
  TestConfig config_;
};

namespace {

using TestSites = SiteManager<Site<TestConfig>>;

class FrameworkTest : public ::testing::Test {
 protected:
  TestDetector detector_;
  int alive_ = 0;
  // The factory must use make_shared, because enable() calls shared_from_this().
  TestSites sites_{[this](const std::string& name) { return std::make_shared<Reactor<TestConfig>>(name, detector_, &alive_); }};
};

TEST_F(FrameworkTest, FirstWatcherOfAKeyStays) {
  detector_.watch(TestWatcher{"a.example", 1, [](int) { return true; }});
  detector_.watch(TestWatcher{"a.example", 1, [](int) { return false; }});
  auto watchers = detector_.find("a.example");
  ASSERT_TRUE(watchers);
  ASSERT_EQ(watchers->size(), 1u);
  EXPECT_TRUE(watchers->front().callback(1));
}

TEST_F(FrameworkTest, SitesAreFoundByExactText) {
  sites_.add("a.example", TestConfig{{1}});
  EXPECT_TRUE(detector_.has("a.example"));
  // Names are compared byte for byte, with no case folding.
  EXPECT_FALSE(detector_.has("A.example"));
  EXPECT_EQ(detector_.find("A.example"), nullptr);
}

TEST_F(FrameworkTest, UpdateReplacesTheSitesWatchers) {
  sites_.add("a.example", TestConfig{{1, 2, 3}});
  sites_.add("a.example", TestConfig{{2}});
  auto watchers = detector_.find("a.example");
  ASSERT_TRUE(watchers);
  ASSERT_EQ(watchers->size(), 1u);
  EXPECT_EQ(watchers->front().key, 2);
  // The update withdraws the old watcher and registers none, so the detector forgets the site
  // while the manager keeps it and its one reactor.
  sites_.add("a.example", TestConfig{});
  EXPECT_FALSE(detector_.has("a.example"));
  EXPECT_TRUE(sites_.has("a.example"));
  EXPECT_EQ(alive_, 1);
}

TEST_F(FrameworkTest, NewSiteWithAnEmptyRuleSetHasNoWatchers) {
  sites_.add("a.example", TestConfig{});
  EXPECT_TRUE(sites_.has("a.example"));
  EXPECT_FALSE(detector_.has("a.example"));
}

TEST_F(FrameworkTest, RemovedSitesReactorLivesWhileAWatcherCopyIsInFlight) {
  sites_.add("a.example", TestConfig{{2}});
  auto in_flight = detector_.find("a.example");  // a hook that copied the list
  ASSERT_TRUE(sites_.remove("a.example"));
  EXPECT_FALSE(detector_.has("a.example"));
  // The manager and the detector have both let go; the callback in the copied list is the last
  // owner.
  EXPECT_EQ(alive_, 1);
  EXPECT_TRUE(in_flight->front().callback(2));  // runs on a live reactor
  in_flight.reset();
  EXPECT_EQ(alive_, 0);
  EXPECT_FALSE(sites_.remove("a.example"));
}

}  // namespace
}  // namespace firewall
