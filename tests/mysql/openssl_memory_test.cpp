// The allocator OpenSSL is given: blocks hold what was asked for, come back for reuse, and
// keep their bytes when they grow.
#include "mysql/openssl_memory.h"

#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <cstring>
#include <string>

#include "platform/allocation_size.h"

namespace client_robot::mysql {
namespace {

class OpenSslMemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!UseRecyclingOpenSslAllocator()) {
      GTEST_SKIP() << "OpenSSL allocated before this test, or AddressSanitizer is on";
    }
  }
};

// Sizes at, around and past the edges of the classes blocks are kept in.
constexpr size_t kSizes[] = {1, 23, 24, 25, 40, 41, 100, 255, 519, 520, 521, 4096};

TEST_F(OpenSslMemoryTest, FreedSmallBlockIsHandedOutAgainAndHoldsEveryRequest) {
  for (const size_t size : kSizes) {
    SCOPED_TRACE(size);
    void* first = OPENSSL_malloc(size);
    ASSERT_NE(first, nullptr);
    ASSERT_GE(platform::AllocationSize(first), size);
    std::memset(first, 0x5a, size);
    OPENSSL_free(first);

    void* second = OPENSSL_malloc(size);
    ASSERT_NE(second, nullptr);
    EXPECT_GE(platform::AllocationSize(second), size);
    if (size <= 520) {
      EXPECT_EQ(second, first) << "a small block was not reused";
    }
    std::memset(second, 0xa5, size);
    OPENSSL_free(second);
  }
}

TEST_F(OpenSslMemoryTest, BlockOfOneClassServesEverySmallerRequestOfItsClass) {
  // A block freed at 40 bytes serves a later request of 33: both round up to one class.
  void* block = OPENSSL_malloc(40);
  OPENSSL_free(block);
  void* smaller = OPENSSL_malloc(33);
  EXPECT_EQ(smaller, block);
  EXPECT_GE(platform::AllocationSize(smaller), 33u);
  OPENSSL_free(smaller);
}

TEST_F(OpenSslMemoryTest, GrowingBlockKeepsItsBytes) {
  const std::string text = "the first bytes of a record";
  char* block = static_cast<char*>(OPENSSL_malloc(text.size()));
  std::memcpy(block, text.data(), text.size());
  for (const size_t size : {text.size() + 1, size_t{200}, size_t{520}, size_t{521}, size_t{9000}}) {
    block = static_cast<char*>(OPENSSL_realloc(block, size));
    ASSERT_NE(block, nullptr);
    ASSERT_GE(platform::AllocationSize(block), size);
    EXPECT_EQ(std::string(block, text.size()), text) << "after growing to " << size;
  }
  // Shrinking keeps the block and its bytes.
  char* shrunk = static_cast<char*>(OPENSSL_realloc(block, text.size()));
  EXPECT_EQ(std::string(shrunk, text.size()), text);
  OPENSSL_free(shrunk);
}

}  // namespace
}  // namespace client_robot::mysql
