/*
 * Gives OpenSSL an allocator that keeps small freed blocks for reuse instead of returning them to
 * malloc. A request is rounded up to a size class, and the header in front of the block remembers
 * that class, so Release can find the right free list and Resize the true capacity. The free lists
 * and their counts are shared by all threads under one mutex. Blocks above the largest class go
 * straight to malloc and free.
 */
#include "database/openssl_memory.h"

#include <openssl/crypto.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

#if defined(__SANITIZE_ADDRESS__)
#define CLIENT_ROBOT_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CLIENT_ROBOT_ASAN 1
#endif
#endif

namespace client_robot::db {

namespace {

// Block sizes kept for reuse, and how many free blocks of each are kept at most.
constexpr std::array<size_t, 6> kClassSizes = {16, 32, 64, 128, 256, 512};
constexpr size_t kMaxFreePerClass = 128;
constexpr uint32_t kUncached = kClassSizes.size();

// In front of every block: its class and the size it can hold. 16 bytes, so the block
// keeps malloc's alignment.
struct alignas(16) Header {
  uint32_t size_class;
  size_t capacity;
};

// The link lies in the free block's own first bytes, which the smallest class of 16 has room for.
// The header in front is left untouched, so a reused block still has its class and capacity.
struct FreeBlock {
  FreeBlock* next;
};

std::mutex free_lists_lock;
std::array<FreeBlock*, kClassSizes.size()> free_lists{};
std::array<size_t, kClassSizes.size()> free_counts{};

uint32_t ClassFor(size_t size) {
  for (uint32_t c = 0; c < kClassSizes.size(); ++c) {
    if (size <= kClassSizes[c]) return c;
  }
  return kUncached;
}

Header* HeaderOf(void* block) { return static_cast<Header*>(block) - 1; }

// A request for 100 bytes falls in class 3 and gets a block of 128. The lock is held for the list
// access alone, not for malloc.
[[maybe_unused]] void* Allocate(size_t size, const char* /*file*/, int /*line*/) {
  const uint32_t size_class = ClassFor(size);
  if (size_class != kUncached) {
    std::lock_guard lock(free_lists_lock);
    if (FreeBlock* block = free_lists[size_class]) {
      free_lists[size_class] = block->next;
      --free_counts[size_class];
      return block;
    }
  }
  const size_t capacity = size_class != kUncached ? kClassSizes[size_class] : size;
  // Adding the header to a huge size would wrap around and allocate too little.
  if (capacity > SIZE_MAX - sizeof(Header)) return nullptr;
  auto* header = static_cast<Header*>(std::malloc(sizeof(Header) + capacity));
  if (header == nullptr) return nullptr;
  header->size_class = size_class;
  header->capacity = capacity;
  return header + 1;
}

[[maybe_unused]] void Release(void* block, const char* /*file*/, int /*line*/) {
  if (block == nullptr) return;
  Header* header = HeaderOf(block);
  const uint32_t size_class = header->size_class;
  if (size_class != kUncached) {
    std::lock_guard lock(free_lists_lock);
    // A full list sends the block on to free, which bounds the memory held back.
    if (free_counts[size_class] < kMaxFreePerClass) {
      auto* free_block = static_cast<FreeBlock*>(block);
      free_block->next = free_lists[size_class];
      free_lists[size_class] = free_block;
      ++free_counts[size_class];
      return;
    }
  }
  std::free(header);
}

[[maybe_unused]] void* Resize(void* block, size_t size, const char* file, int line) {
  if (block == nullptr) return Allocate(size, file, line);
  if (size == 0) {
    Release(block, file, line);
    return nullptr;
  }
  const size_t capacity = HeaderOf(block)->capacity;
  // Shrinking, or growing within the class, keeps the block where it is: one of 100 bytes can
  // become 128 without a copy.
  if (size <= capacity) return block;
  void* grown = Allocate(size, file, line);
  // As with realloc, the old block stays valid when growing fails.
  if (grown == nullptr) return nullptr;
  // The whole old capacity fits, since the new size is larger than it.
  std::memcpy(grown, block, capacity);
  Release(block, file, line);
  return grown;
}

}  // namespace

// Call this before OpenSSL allocates anything, as it refuses new memory functions after that.
// Repeated calls do nothing more, and in builds with AddressSanitizer OpenSSL keeps its default
// allocator.
void UseRecyclingOpenSslAllocator() {
#ifndef CLIENT_ROBOT_ASAN
  static std::once_flag once;
  std::call_once(once, [] { (void)CRYPTO_set_mem_functions(Allocate, Resize, Release); });
#endif
}

}  // namespace client_robot::db
