#include "mysql/openssl_memory.h"

#include <openssl/crypto.h>

#include <array>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/allocation_size.h"

#if defined(__SANITIZE_ADDRESS__)
#define CLIENT_ROBOT_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CLIENT_ROBOT_ASAN 1
#endif
#endif

namespace client_robot::mysql {

namespace {

// Small blocks are kept for reuse in size classes 16 bytes apart, from 24 to 520 bytes:
// the sizes glibc's allocator hands out anyway, so a block costs no more than OpenSSL's own
// malloc would. A block's class comes from the size the C library reports for it, so no
// header is needed in front of it.
constexpr size_t kSmallestClass = 24;
constexpr size_t kClassStep = 16;
constexpr size_t kClassCount = 32;
constexpr size_t kLargestClass = kSmallestClass + (kClassCount - 1) * kClassStep;
// Free blocks kept per class at most: more than a record's writing frees at once.
constexpr size_t kMaxFreePerClass = 16;
constexpr size_t kUncached = kClassCount;

struct FreeBlock {
  FreeBlock* next;
};

std::mutex free_lists_lock;
std::array<FreeBlock*, kClassCount> free_lists{};
std::array<size_t, kClassCount> free_counts{};

// The class whose blocks can hold `size` bytes: the smallest at or above it.
size_t ClassFor(size_t size) {
  if (size <= kSmallestClass) return 0;
  if (size > kLargestClass) return kUncached;
  return (size - kSmallestClass + kClassStep - 1) / kClassStep;
}

size_t ClassSize(size_t size_class) { return kSmallestClass + size_class * kClassStep; }

// The class a block of `usable` bytes serves: the largest at or below it.
size_t ClassOfBlock(size_t usable) {
  if (usable < kSmallestClass) return kUncached;
  const size_t size_class = (usable - kSmallestClass) / kClassStep;
  return size_class < kClassCount ? size_class : kUncached;
}

[[maybe_unused]] void* Allocate(size_t size, const char* /*file*/, int /*line*/) {
  const size_t size_class = ClassFor(size);
  if (size_class == kUncached) return std::malloc(size);
  {
    std::lock_guard lock(free_lists_lock);
    if (FreeBlock* block = free_lists[size_class]) {
      free_lists[size_class] = block->next;
      --free_counts[size_class];
      return block;
    }
  }
  return std::malloc(ClassSize(size_class));
}

[[maybe_unused]] void Release(void* block, const char* /*file*/, int /*line*/) {
  if (block == nullptr) return;
  const size_t size_class = ClassOfBlock(platform::AllocationSize(block));
  if (size_class != kUncached) {
    std::lock_guard lock(free_lists_lock);
    if (free_counts[size_class] < kMaxFreePerClass) {
      auto* free_block = static_cast<FreeBlock*>(block);
      free_block->next = free_lists[size_class];
      free_lists[size_class] = free_block;
      ++free_counts[size_class];
      return;
    }
  }
  std::free(block);
}

[[maybe_unused]] void* Resize(void* block, size_t size, const char* file, int line) {
  if (block == nullptr) return Allocate(size, file, line);
  if (size == 0) {
    Release(block, file, line);
    return nullptr;
  }
  const size_t usable = platform::AllocationSize(block);
  if (size <= usable) return block;
  void* grown = Allocate(size, file, line);
  if (grown == nullptr) return nullptr;
  std::memcpy(grown, block, usable);
  Release(block, file, line);
  return grown;
}

}  // namespace

bool UseRecyclingOpenSslAllocator() {
#ifdef CLIENT_ROBOT_ASAN
  return false;
#else
  static const bool in_use = CRYPTO_set_mem_functions(Allocate, Resize, Release) == 1;
  return in_use;
#endif
}

}  // namespace client_robot::mysql
