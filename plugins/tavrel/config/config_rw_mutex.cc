#include "plugins/tavrel/config/config_rw_mutex.h"

#include <sched.h>

#include <cerrno>
#include <system_error>

namespace tavrel {

// PTHREAD_RWLOCK_INITIALIZER makes a lock of kind PTHREAD_RWLOCK_DEFAULT_NP;
// nested shared holds while a writer waits rely on that being reader
// preference.
static_assert(PTHREAD_RWLOCK_DEFAULT_NP == PTHREAD_RWLOCK_PREFER_READER_NP,
              "the configuration lock needs a reader-preferring rwlock");

constinit ConfigRwMutex g_config_rw_mutex;

void ConfigRwMutex::lock() {
  if (int rc = pthread_rwlock_wrlock(&rw_); rc != 0) {
    throw std::system_error(rc, std::system_category(), "pthread_rwlock_wrlock");
  }
  noteChange();
}

bool ConfigRwMutex::try_lock() {
  if (pthread_rwlock_trywrlock(&rw_) != 0) return false;
  noteChange();
  return true;
}

void ConfigRwMutex::unlock() { pthread_rwlock_unlock(&rw_); }

void ConfigRwMutex::lock_shared() {
  int rc;
  // EAGAIN: the maximum number of read holds; wait for one to end.
  while ((rc = pthread_rwlock_rdlock(&rw_)) == EAGAIN) {
    sched_yield();
  }
  if (rc != 0) throw std::system_error(rc, std::system_category(), "pthread_rwlock_rdlock");
}

bool ConfigRwMutex::try_lock_shared() { return pthread_rwlock_tryrdlock(&rw_) == 0; }

void ConfigRwMutex::unlock_shared() { pthread_rwlock_unlock(&rw_); }

}  // namespace tavrel
