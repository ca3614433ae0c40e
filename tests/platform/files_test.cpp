#include "platform/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace client_robot::platform {
namespace {

namespace fs = std::filesystem;

class ReadRegularFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "read_regular_file_XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  std::string Make(const std::string& name, const std::string& content) {
    std::ofstream(root_ / name, std::ios::binary) << content;
    return (root_ / name).string();
  }
  fs::path root_;
};

TEST_F(ReadRegularFileTest, ReadsSmallRegularFilesAndRefusesEverythingElse) {
  constexpr size_t kLimit = 10;
  fs::create_directory(root_ / "directory");
  ASSERT_EQ(mkfifo((root_ / "fifo").c_str(), 0600), 0);
  const std::string at_limit = Make("at_limit", std::string(kLimit, 'a'));
  fs::create_symlink(at_limit, root_ / "link");
  struct Case {
    const char* name;
    std::string path;
    std::string content;  // when read
    std::string failure;  // when refused
  };
  const Case cases[] = {
      {"empty file", Make("empty", ""), "", ""},
      {"content kept byte for byte", Make("bytes", std::string("a\0b\r\n", 5)),
       std::string("a\0b\r\n", 5), ""},
      {"exactly at the limit", at_limit, std::string(kLimit, 'a'), ""},
      {"link to a regular file", (root_ / "link").string(), std::string(kLimit, 'a'), ""},
      {"one byte over the limit", Make("over", std::string(kLimit + 1, 'a')), "",
       "is larger than 10 bytes"},
      {"directory", (root_ / "directory").string(), "", "is a directory"},
      {"FIFO, without waiting for a writer", (root_ / "fifo").string(), "", "is a FIFO"},
      {"device", "/dev/zero", "", "is a device"},
      {"missing", (root_ / "missing").string(), "", "No such file or directory"},
  };
  for (const Case& c : cases) {
    const auto read = ReadRegularFile(c.path, kLimit);
    if (c.failure.empty()) {
      ASSERT_TRUE(read.has_value()) << c.name << ": " << read.error();
      EXPECT_EQ(*read, c.content) << c.name;
    } else {
      ASSERT_FALSE(read.has_value()) << c.name;
      EXPECT_NE(read.error().find(c.failure), std::string::npos) << c.name << ": " << read.error();
      EXPECT_EQ(read.error().find(c.path), std::string::npos) << c.name << ": path is the caller's";
    }
  }
}

}  // namespace
}  // namespace client_robot::platform
