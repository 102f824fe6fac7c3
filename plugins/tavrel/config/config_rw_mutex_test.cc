/*
 * Checks the configuration lock with real threads: a nested shared hold gets through while a
 * writer is queued, an exclusive hold shuts out another thread, and relocking by the exclusive
 * holder raises an error. The first test must see the writer truly asleep inside the lock, so it
 * polls the thread's state in /proc before it goes on. Only the last test touches the process-wide
 * lock; the others make one of their own.
 */
#include "plugins/tavrel/config/config_rw_mutex.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

namespace tavrel {
namespace {

// State letter of a thread of this process ('S': sleeping, e.g. blocked on
// the lock's futex), from /proc.
char threadState(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The command name before the state may itself contain spaces or ')', so the last ')' counts:
  // "12 (a) b) S 1" gives 'S'. A file that can't be read leaves the line empty and gives '?'.
  size_t paren = line.rfind(')');
  return paren == std::string::npos || paren + 2 >= line.size() ? '?' : line[paren + 2];
}

bool waitFor(const std::function<bool()>& condition) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(ConfigRwMutexTest, NestedSharedHoldSucceedsWhileAWriterWaits) {
  ConfigRwMutex mutex;
  std::shared_lock outer(mutex);

  std::atomic<pid_t> writer_tid{0};
  std::atomic<bool> writer_done{false};
  std::thread writer([&] {
    // /proc/self/task names its folders by kernel thread id, which std::thread::id does not give.
    writer_tid = static_cast<pid_t>(syscall(SYS_gettid));
    std::unique_lock lock(mutex);
    writer_done = true;
  });
  ASSERT_TRUE(waitFor([&] { return writer_tid.load() != 0 && threadState(writer_tid) == 'S'; }));
  ASSERT_FALSE(writer_done.load());

  // A feature holding the lock calls a getter that takes it shared again.
  ASSERT_TRUE(mutex.try_lock_shared()) << "a waiting writer blocked a nested shared hold";
  // No guard owns this hold; left in place, it would keep the writer out and join() would hang.
  mutex.unlock_shared();

  outer.unlock();
  writer.join();
  EXPECT_TRUE(writer_done.load());
}

TEST(ConfigRwMutexTest, ExclusiveHoldExcludesReadersAndWriters) {
  ConfigRwMutex mutex;
  std::unique_lock lock(mutex);
  // The tries run on a second thread, so they test exclusion between threads and not re-entry by
  // the holder.
  std::thread other([&] {
    EXPECT_FALSE(mutex.try_lock_shared());
    EXPECT_FALSE(mutex.try_lock());
  });
  other.join();
}

TEST(ConfigRwMutexTest, RelockingByTheExclusiveHolderThrowsInsteadOfHanging) {
  ConfigRwMutex mutex;
  std::unique_lock lock(mutex);
  try {
    mutex.lock();
    FAIL() << "second exclusive lock succeeded";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), EDEADLK);
  }
}

TEST(ConfigRwMutexTest, ProcessLockIsUsableBeforeAnyConstructorRuns) {
  // Constant-initialised: a plug-in's static initialiser may take it.
  std::shared_lock lock(g_config_rw_mutex);
  EXPECT_TRUE(g_config_rw_mutex.try_lock_shared());
  g_config_rw_mutex.unlock_shared();
}

}  // namespace
}  // namespace tavrel
