// The file operations the log file writer relies on, with the same outcome on POSIX and
// on Windows (where renaming or removing an open file needs it opened for sharing).
#include "platform/files.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/portable.h"

namespace client_robot::platform {
namespace {

namespace fs = std::filesystem;

// Reads in binary mode so that "\r\n" is compared as written. A file that cannot be opened gives
// an empty text, not an error.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override { root = testing::MakeTemporaryDirectory("platform_files_"); }
  void TearDown() override {
    // The overload with an error code does not throw, so a failed clean-up does not fail the test.
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
  fs::path root;
};

TEST_F(FilesTest, AppendsFromEveryHandleAtTheEndWithoutLineEndTranslation) {
  const fs::path path = root / "app.log";
  std::string failure;
  std::optional<AppendFile> first = AppendFile::Open(path, &failure);
  ASSERT_TRUE(first) << failure;
  // A second, independent handle on the same path. The third write goes through the first handle
  // and must land after "two"; a handle with a position of its own would write at offset 4 and
  // overwrite it.
  std::optional<AppendFile> second = AppendFile::Open(path, &failure);
  ASSERT_TRUE(second) << failure;
  EXPECT_EQ(first->Write("one\n"), std::nullopt);
  EXPECT_EQ(second->Write("two\r\n"), std::nullopt);
  EXPECT_EQ(first->Write("three\n"), std::nullopt);
  EXPECT_EQ(first->Sync(), std::nullopt);
  EXPECT_EQ(ReadFile(path), "one\ntwo\r\nthree\n");

  const std::optional<FileStatus> status = StatFile(path);
  ASSERT_TRUE(status);
  // 4 + 5 + 6 = 15 bytes. A translation of line feeds to "\r\n" would make the file longer.
  EXPECT_EQ(status->size, 15);
  EXPECT_EQ(StatFile(root / "missing"), std::nullopt);
}

TEST_F(FilesTest, OpenFileCanBeMovedAndRemovedAndItsHandleFollowsIt) {
  const fs::path live = root / "app.log";
  const fs::path rotated = root / "app.2024-03-05-090702.log";
  std::string failure;
  std::optional<AppendFile> file = AppendFile::Open(live, &failure);
  ASSERT_TRUE(file) << failure;
  ASSERT_EQ(file->Write("before\n"), std::nullopt);

  ASSERT_EQ(MoveWithoutReplacing(live, rotated, &failure), MoveOutcome::kMoved) << failure;
  EXPECT_FALSE(fs::exists(live));
  // The handle belongs to the file and not to its name, so this text goes to the rotated path and
  // the old name is not created again.
  ASSERT_EQ(file->Write("after\n"), std::nullopt);
  EXPECT_EQ(ReadFile(rotated), "before\nafter\n");

  std::error_code error;
  // `file` is still open here, so removal has to work beside a live handle.
  EXPECT_TRUE(fs::remove(rotated, error)) << error.message();
}

TEST_F(FilesTest, MoveNeverReplacesAnExistingFile) {
  const fs::path from = root / "app.log";
  const fs::path to = root / "app.2024-03-05-090702.log";
  // The temporary stream is closed at the end of the statement, so the content is in the file
  // before the move.
  std::ofstream(from, std::ios::binary) << "new";
  std::ofstream(to, std::ios::binary) << "kept";
  std::string failure;
  // An existing target has an outcome of its own, apart from kFailed, and both files keep their
  // content.
  EXPECT_EQ(MoveWithoutReplacing(from, to, &failure), MoveOutcome::kTargetExists);
  EXPECT_EQ(ReadFile(to), "kept");
  EXPECT_EQ(ReadFile(from), "new");

  EXPECT_EQ(MoveWithoutReplacing(root / "missing", root / "elsewhere", &failure),
            MoveOutcome::kFailed);
  // The failure text has to name the source path, so that a message on its own tells which move
  // went wrong.
  EXPECT_NE(failure.find("missing"), std::string::npos) << failure;
}

TEST_F(FilesTest, CreatesMissingParentsAndFailsBelowARegularFile) {
  // An empty result means success. Calling it again for a directory that exists is a success too,
  // so callers need no check beforehand.
  EXPECT_EQ(CreateDirectories(root / "a" / "b" / "c"), std::nullopt);
  EXPECT_TRUE(fs::is_directory(root / "a" / "b" / "c"));
  EXPECT_EQ(CreateDirectories(root / "a" / "b"), std::nullopt);  // already there

  std::ofstream(root / "blocker", std::ios::binary) << "not a directory";
  // A regular file stands where a parent directory would have to be, so neither the directory nor
  // a log file below it can be created.
  EXPECT_NE(CreateDirectories(root / "blocker" / "logs"), std::nullopt);
  std::string failure;
  EXPECT_FALSE(AppendFile::Open(root / "blocker" / "app.log", &failure));
  EXPECT_NE(failure, "");
}

#ifndef _WIN32
class ReadRegularFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "read_regular_file_XXXXXX").string();
    // mkdtemp replaces the X characters in place, which is why it gets a writable buffer and why
    // `pattern` holds the real directory name afterwards.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  // Creates a file below the temporary directory and returns its full path, so that a case in the
  // table can create its own input.
  std::string Make(const std::string& name, const std::string& content) {
    std::ofstream(root_ / name, std::ios::binary) << content;
    return (root_ / name).string();
  }
  fs::path root_;
};

TEST_F(ReadRegularFileTest, ReadsSmallRegularFilesAndRefusesEverythingElse) {
  constexpr size_t kLimit = 10;
  fs::create_directory(root_ / "directory");
  // Opening a FIFO for reading normally waits for a writer. None exists here, so a blocking open
  // would hang the test instead of failing it.
  ASSERT_EQ(mkfifo((root_ / "fifo").c_str(), 0600), 0);
  const std::string at_limit = Make("at_limit", std::string(kLimit, 'a'));
  fs::create_symlink(at_limit, root_ / "link");
  struct Case {
    const char* name;
    std::string path;
    std::string content;  // when read
    // Left empty when the read should succeed; the loop below picks the branch by this field, so
    // an expected refusal needs a text here.
    std::string failure;  // when refused
  };
  // The limit is inclusive: 10 bytes are read and 11 are refused. The explicit length 5 keeps the
  // NUL inside the content, which a plain literal would end at. A link is judged by its target, so
  // one to a regular file is read.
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
      // Looks for a part of the message only, so the wording around it may change.
      EXPECT_NE(read.error().find(c.failure), std::string::npos) << c.name << ": " << read.error();
      EXPECT_EQ(read.error().find(c.path), std::string::npos) << c.name << ": path is the caller's";
    }
  }
}
#endif

}  // namespace
}  // namespace client_robot::platform
