/* Counts a process's allocation calls (malloc, calloc, realloc, the aligned
 * forms) for proxy_hit_bench: preloaded into traffic_server
 * (LD_PRELOAD) with MALLOC_COUNT_DIR set, it keeps the count in the file
 * <dir>/<pid>, mapped shared, where the benchmark reads it while the proxy
 * runs. The calls go on to glibc's own allocator. Not installed: a benchmark
 * fixture only. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

extern void* __libc_malloc(size_t size);
extern void* __libc_calloc(size_t count, size_t size);
extern void* __libc_realloc(void* ptr, size_t size);
extern void* __libc_memalign(size_t alignment, size_t size);

static _Atomic unsigned long long* counter;
static _Atomic unsigned long long before_mapped;

__attribute__((constructor)) static void map_counter(void) {
  const char* dir = getenv("MALLOC_COUNT_DIR");
  if (dir == NULL) return;
  char path[4096];
  snprintf(path, sizeof path, "%s/%d", dir, (int)getpid());
  int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  if (ftruncate(fd, sizeof(unsigned long long)) == 0) {
    void* at = mmap(NULL, sizeof(unsigned long long), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (at != MAP_FAILED) {
      atomic_store((_Atomic unsigned long long*)at, atomic_load(&before_mapped));
      counter = (_Atomic unsigned long long*)at;
    }
  }
  close(fd);
}

static void count(void) {
  _Atomic unsigned long long* c = counter;
  atomic_fetch_add_explicit(c != NULL ? c : &before_mapped, 1, memory_order_relaxed);
}

void* malloc(size_t size) {
  count();
  return __libc_malloc(size);
}

void* calloc(size_t n, size_t size) {
  count();
  return __libc_calloc(n, size);
}

void* realloc(void* ptr, size_t size) {
  count();
  return __libc_realloc(ptr, size);
}

void* memalign(size_t alignment, size_t size) {
  count();
  return __libc_memalign(alignment, size);
}

void* aligned_alloc(size_t alignment, size_t size) {
  count();
  return __libc_memalign(alignment, size);
}

int posix_memalign(void** out, size_t alignment, size_t size) {
  count();
  void* p = __libc_memalign(alignment, size);
  if (p == NULL) return 12; /* ENOMEM */
  *out = p;
  return 0;
}
