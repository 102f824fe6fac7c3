#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/xsync/map.h"
#include "pkg/xsync/singleflight.h"
#include "pkg/xsync/value.h"
#include "pkg/xsync/waitable.h"

namespace xsync {
namespace {

using namespace std::chrono_literals;

TEST(MapTest, LoadOrStoreOfAnAbsentKeyReturnsEmptyAndFalse) {
  Map<std::string, std::shared_ptr<std::shared_mutex>> locks;
  auto lock = std::make_shared<std::shared_mutex>();
  auto r = locks.LoadOrStore("a.com", lock);
  EXPECT_FALSE(r.loaded);
  EXPECT_EQ(r.value, nullptr);
  auto got = locks.Load("a.com");
  EXPECT_TRUE(got.loaded);
  EXPECT_EQ(got.value, lock);
  auto again = locks.LoadOrStore("a.com", std::make_shared<std::shared_mutex>());
  EXPECT_TRUE(again.loaded);
  EXPECT_EQ(again.value, lock);
  EXPECT_FALSE(locks.Load("b.com").loaded);
}

TEST(MapTest, ConcurrentLoadOrStoreStoresOnce) {
  Map<std::string, int> m;
  std::atomic<int> stored{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&, i] {
      if (!m.LoadOrStore("k", i + 1).loaded) ++stored;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(stored.load(), 1);
  EXPECT_TRUE(m.Load("k").loaded);
}

TEST(MapTest, StoreDeleteRange) {
  Map<int, std::string> m;
  m.Store(1, "a");
  m.Store(2, "b");
  m.Store(1, "c");
  m.Delete(2);
  std::vector<std::pair<int, std::string>> seen;
  m.Range([&](const int& k, const std::string& v) {
    seen.emplace_back(k, v);
    return true;
  });
  EXPECT_THAT(seen, ::testing::ElementsAre(std::make_pair(1, std::string("c"))));
}

TEST(ValueTest, Operations) {
  Value<std::string> v;
  EXPECT_EQ(v.LoadOrZero(), "");
  v.Store("token-1");
  EXPECT_EQ(v.Load(), "token-1");
  EXPECT_EQ(v.Swap("token-2"), "token-1");
  EXPECT_FALSE(v.CompareAndSwap("token-1", "x"));
  EXPECT_EQ(v.Load(), "token-2");
  EXPECT_TRUE(v.CompareAndSwap("token-2", "token-3"));
  EXPECT_EQ(v.Load(), "token-3");
}

TEST(ValueTest, CompareAndSwapBeforeAnyStore) {
  Value<std::vector<std::string>> v;
  EXPECT_FALSE(v.CompareAndSwap({"a"}, {"b"}));
  EXPECT_TRUE(v.CompareAndSwap({}, {"b"}));
  EXPECT_THAT(v.Load(), ::testing::ElementsAre("b"));
}

TEST(ValueTest, ConcurrentCompareAndSwapCountsExactly) {
  Value<int> v;
  v.Store(0);
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        for (;;) {
          int cur = v.Load();
          if (v.CompareAndSwap(cur, cur + 1)) break;
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(v.Load(), 4000);
}

TEST(SingleFlightTest, ConcurrentCallsShareOneRun) {
  SingleFlightGroup<std::any> g;
  std::atomic<int> runs{0};
  Event release;
  auto fn = [&]() -> xerrors::Result<std::any> {
    ++runs;
    release.Wait();
    return std::any(std::string("reloaded"));
  };
  SingleFlightGroup<std::any>::Outcome first, second;
  std::thread t1([&] { first = g.Do("reload-config-key", fn); });
  // The second caller arrives while the first call runs (the first cannot
  // finish before `release` is set).
  std::thread t2([&] {
    while (runs.load() == 0) std::this_thread::yield();
    second = g.Do("reload-config-key", fn);
  });
  ASSERT_TRUE(g.AwaitWaiting("reload-config-key", 1, 10s));
  release.Set();
  t1.join();
  t2.join();
  EXPECT_EQ(runs.load(), 1);
  for (const auto* o : {&first, &second}) {
    EXPECT_FALSE(o->err);
    EXPECT_TRUE(o->shared);
    EXPECT_EQ(std::any_cast<std::string>(o->value), "reloaded");
  }
}

TEST(SingleFlightTest, LaterCallRunsAgain) {
  SingleFlightGroup<int> g;
  int runs = 0;
  auto fn = [&]() -> xerrors::Result<int> { return ++runs; };
  auto a = g.Do("k", fn);
  auto b = g.Do("k", fn);
  EXPECT_EQ(a.value, 1);
  EXPECT_EQ(b.value, 2);
  EXPECT_FALSE(a.shared);
  EXPECT_FALSE(b.shared);
}

TEST(SingleFlightTest, ErrorAndEmptyResults) {
  SingleFlightGroup<std::any> g;
  auto err = g.Do("k", []() -> xerrors::Result<std::any> { return xerrors::Error::Plain("reload failed"); });
  EXPECT_EQ(err.err.ToString(), "reload failed");
  EXPECT_FALSE(err.value.has_value());
  auto empty = g.Do("k", []() -> xerrors::Result<std::any> { return std::any(); });
  EXPECT_FALSE(empty.err);
  EXPECT_FALSE(empty.shared);
  EXPECT_FALSE(empty.value.has_value());
}

TEST(SingleFlightTest, ExceptionReachesTheCallerAndFreesTheKey) {
  SingleFlightGroup<int> g;
  EXPECT_THROW(g.Do("k", []() -> xerrors::Result<int> { throw std::runtime_error("boom"); }), std::runtime_error);
  EXPECT_EQ(g.Do("k", []() -> xerrors::Result<int> { return 5; }).value, 5);
}

TEST(SingleFlightTest, DifferentKeysRunIndependently) {
  SingleFlightGroup<int> g;
  Event release;
  std::atomic<int> runs{0};
  std::thread t([&] {
    g.Do("a", [&]() -> xerrors::Result<int> {
      ++runs;
      release.Wait();
      return 1;
    });
  });
  while (runs.load() == 0) std::this_thread::yield();
  // "a" is still running; "b" does not wait for it.
  EXPECT_EQ(g.Do("b", []() -> xerrors::Result<int> { return 2; }).value, 2);
  release.Set();
  t.join();
}

}  // namespace
}  // namespace xsync
