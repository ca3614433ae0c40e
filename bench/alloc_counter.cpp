// A preloaded allocation counter for the throughput benchmark:
//   LD_PRELOAD=liballoc_counter.so ALLOC_COUNTER_FILE=/tmp/counts program
// Counts calls of malloc, calloc, realloc and aligned allocations. Each SIGUSR1
// appends the count so far as one line to ALLOC_COUNTER_FILE, so that the count
// between two moments of a running process can be read from outside.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
}

namespace {

std::atomic<unsigned long long> allocations{0};

void Report(int) {
  const char* path = getenv("ALLOC_COUNTER_FILE");
  if (path == nullptr) return;
  char digits[32];
  int n = 0;
  unsigned long long value = allocations.load(std::memory_order_relaxed);
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  char line[33];
  for (int i = 0; i < n; ++i) line[i] = digits[n - 1 - i];
  line[n] = '\n';
  const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd < 0) return;
  (void)!write(fd, line, static_cast<size_t>(n) + 1);
  close(fd);
}

struct Install {
  Install() {
    struct sigaction action {};
    action.sa_handler = Report;
    action.sa_flags = SA_RESTART;
    sigaction(SIGUSR1, &action, nullptr);
  }
} install;

}  // namespace

extern "C" {
void* malloc(size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(size);
}
void* calloc(size_t count, size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(count, size);
}
void* realloc(void* old, size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(old, size);
}
void* memalign(size_t alignment, size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_memalign(alignment, size);
}
void* aligned_alloc(size_t alignment, size_t size) { return memalign(alignment, size); }
int posix_memalign(void** out, size_t alignment, size_t size) {
  void* p = memalign(alignment, size);
  if (p == nullptr) return 12;  // ENOMEM
  *out = p;
  return 0;
}
}
