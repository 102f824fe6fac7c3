#pragma once
// The reader-writer lock over the edge configuration holder.
//
// Transactions of all three plug-ins hold it shared while they read host
// records, and a feature that already holds it may call a getter that takes it
// shared again. A pending writer must therefore not block new shared holds,
// or such a nested hold would wait for the writer, which waits for the outer
// hold: a deadlock. std::shared_mutex does not promise reader preference, so
// this is a pthread rwlock of kind PTHREAD_RWLOCK_PREFER_READER_NP. Reloads
// are rare and short, so writer starvation is not a concern.
//
// Satisfies the SharedMutex requirements: use std::shared_lock and
// std::unique_lock. lock() throws std::system_error when the calling thread
// already holds the lock exclusively (EDEADLK), as std::shared_mutex would.

#include <pthread.h>

#include <atomic>
#include <cstdint>

namespace tavrel {

class ConfigRwMutex {
 public:
  constexpr ConfigRwMutex() = default;
  // Never destroyed explicitly: a glibc rwlock owns no resources, and the
  // process-wide one may still be held by a capture thread at exit.
  ~ConfigRwMutex() = default;
  ConfigRwMutex(const ConfigRwMutex&) = delete;
  ConfigRwMutex& operator=(const ConfigRwMutex&) = delete;

  void lock();
  bool try_lock();
  void unlock();
  void lock_shared();
  bool try_lock_shared();
  void unlock_shared();

  // A count that changes whenever the guarded contents may have changed:
  // at every exclusive acquisition and at every noteChange(). A reader that
  // holds the lock shared and sees the same count as at an earlier hold
  // knows that what it found then (a record's address) is still there.
  uint64_t generation() const { return generation_.load(std::memory_order_acquire); }
  // Called by a writer (holding the lock exclusively) right after it changed
  // what lookups find, and by the holder's constructor and destructor.
  void noteChange() { generation_.fetch_add(1, std::memory_order_acq_rel); }

 private:
  // Static initialisation (no constructor runs), so the lock is usable by any
  // plug-in's start-up code whatever the order of static constructors. The
  // default kind of glibc's initializer is reader preference; see the .cc.
  pthread_rwlock_t rw_ = PTHREAD_RWLOCK_INITIALIZER;
  std::atomic<uint64_t> generation_{0};
};

// The one lock of the process (defined in the shared library that all three
// plug-ins link; see global_config.h).
extern ConfigRwMutex g_config_rw_mutex;

}  // namespace tavrel
