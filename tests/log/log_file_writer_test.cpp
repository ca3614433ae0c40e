#include "log/log_file_writer.h"

#include <gtest/gtest.h>
#include <zip.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/portable.h"
#include "support/zip_entry_time.h"
#ifndef _WIN32
#include "support/robot_process.h"
#endif

namespace client_robot {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

// 2024-03-05 09:07:02 UTC; the tests run with TZ=UTC.
constexpr std::time_t kMarch5At090702 = 1709629622;
constexpr std::time_t kDay = 24 * 60 * 60;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

void WriteFile(const fs::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

void SetModified(const fs::path& path, std::time_t t) {
  ASSERT_TRUE(testing::SetModificationTime(path, t)) << path;
}

std::set<std::string> Names(const fs::path& directory) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// What one archive holds, read back with libzip.
struct ArchiveContent {
  int64_t entries = 0;
  std::string name;
  std::string data;
  std::time_t modified = 0;
  uint16_t method = 0;
  uint8_t system = 0;
  uint32_t attributes = 0;
};

ArchiveContent ReadArchive(const fs::path& path) {
  ArchiveContent content;
  int error = 0;
  zip_t* za = zip_open(reinterpret_cast<const char*>(path.u8string().c_str()), ZIP_RDONLY, &error);
  if (za == nullptr) {
    ADD_FAILURE() << "cannot open archive " << path << ": " << error;
    return content;
  }
  content.entries = zip_get_num_entries(za, 0);
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (content.entries >= 1 && zip_stat_index(za, 0, 0, &stat) == 0) {
    content.name = stat.name;
    content.modified = stat.mtime;
    content.method = stat.comp_method;
    zip_file_get_external_attributes(za, 0, 0, &content.system, &content.attributes);
    content.data.resize(stat.size);
    zip_file_t* file = zip_fopen_index(za, 0, 0);
    if (file != nullptr) {
      const zip_int64_t n = zip_fread(file, content.data.data(), stat.size);
      content.data.resize(n < 0 ? 0 : static_cast<size_t>(n));
      zip_fclose(file);
    }
  }
  zip_discard(za);
  return content;
}

class LogFileWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::SetEnvironment("TZ", "UTC");
    root = testing::MakeTemporaryDirectory("log_file_writer_");
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }

  std::unique_ptr<LogFileWriter> MakeWriter(const fs::path& path) {
    LogFileWriter::Surroundings surroundings{
        .clock = [this] { return system_clock::from_time_t(now); },
        .standard_error = [this](std::string_view text) { standard_error += text; },
        .standard_output = [this](std::string_view text) { standard_output += text; },
        // The retention sweep runs at once, on the writing thread.
        .run_in_background =
            [this](std::function<void()> task) {
              ++sweeps;
              task();
            },
    };
    return std::make_unique<LogFileWriter>(path, std::move(surroundings));
  }

  fs::path root;
  std::time_t now = kMarch5At090702;
  std::string standard_error;
  std::string standard_output;
  int sweeps = 0;
};

TEST_F(LogFileWriterTest, StemAndExtensionComeFromTheFileName) {
  struct Case {
    std::string file_name, stem, extension;
  };
  for (const Case& c : {Case{"app.log", "app", ".log"}, Case{"app", "app", ".log"},
                        Case{"app.tar.gz", "app.tar", ".gz"}}) {
    auto writer = MakeWriter(root / c.file_name);
    EXPECT_EQ(writer->stem(), c.stem) << c.file_name;
    EXPECT_EQ(writer->extension(), c.extension) << c.file_name;
    EXPECT_EQ(writer->directory(), root) << c.file_name;
  }
}

TEST(JoinLogPath, PutsTheFileNameBelowTheDirectory) {
  struct Case {
    std::string directory, file_name, path;
  };
  // Put in where neither side has one: "/" on POSIX, "\\" on Windows.
  const std::string sep(1, static_cast<char>(fs::path::preferred_separator));
  const Case cases[] = {
      {"/var/log/robot", "app.log", "/var/log/robot" + sep + "app.log"},
      {"/var/log/robot", "/srv/app.log", "/var/log/robot/srv/app.log"},
      {"/var/log/robot/", "app.log", "/var/log/robot/app.log"},
      {"/var/log/robot/", "/app.log", "/var/log/robot/app.log"},
      {"log", "sub/app.log", "log" + sep + "sub/app.log"},
      {"/", "app.log", "/app.log"},
      {"", "app.log", "app.log"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(JoinLogPath(c.directory, c.file_name), c.path) << c.directory << " + " << c.file_name;
  }
}

TEST_F(LogFileWriterTest, FileFromAnEarlierDayIsArchivedUnderItsOwnStampAtTheFirstLine) {
  struct Case {
    std::string file_name, archive, entry;
  };
  const Case cases[] = {
      {"app.log", "app.2024-03-05-090702.zip", "app.2024-03-05-090702.log"},
      {"app", "app.2024-03-05-090702.zip", "app.2024-03-05-090702.log"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file_name);
    const fs::path directory = root / ("dir_" + c.file_name);
    fs::create_directory(directory);
    const fs::path live = directory / c.file_name;
    WriteFile(live, "yesterday's line\n");
    fs::permissions(live, fs::perms(0640));
    SetModified(live, kMarch5At090702);
    now = kMarch5At090702 + kDay;
    sweeps = 0;

    auto writer = MakeWriter(live);
    EXPECT_EQ(writer->Accept("today's line\n"), std::nullopt);
    writer->Flush();

    EXPECT_EQ(Names(directory), (std::set<std::string>{c.file_name, c.archive}));
    EXPECT_EQ(ReadFile(live), "today's line\n");
    EXPECT_EQ(sweeps, 1);
    const ArchiveContent archive = ReadArchive(directory / c.archive);
    EXPECT_EQ(archive.entries, 1);
    EXPECT_EQ(archive.name, c.entry);
    EXPECT_EQ(archive.data, "yesterday's line\n");
    EXPECT_EQ(archive.modified, kMarch5At090702);
    EXPECT_EQ(archive.method, ZIP_CM_DEFLATE);
    EXPECT_EQ(archive.system, ZIP_OPSYS_UNIX);
#ifdef _WIN32
    // Windows keeps no permission bits: a writable file reads as 0666.
    EXPECT_EQ((archive.attributes >> 16) & 07777, 0666u);
#else
    EXPECT_EQ((archive.attributes >> 16) & 07777, 0640u);
#endif
    // A regular file (S_IFREG) in the Unix mode bits of the entry.
    EXPECT_EQ((archive.attributes >> 16) & 0170000, 0100000u);
    EXPECT_EQ(standard_error, "");
    EXPECT_EQ(standard_output, "");
  }
}

#ifdef _WIN32
// Instant `t` in the zone Windows is set to, asked of Windows itself.
std::string InSystemZone(std::time_t t) {
  ULARGE_INTEGER ticks;
  ticks.QuadPart = (static_cast<uint64_t>(t) + 11644473600) * 10000000;  // since 1601
  const FILETIME file_time{ticks.LowPart, ticks.HighPart};
  SYSTEMTIME utc{}, local{};
  EXPECT_TRUE(FileTimeToSystemTime(&file_time, &utc));
  EXPECT_TRUE(SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local));
  char text[64];
  std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", local.wYear, local.wMonth,
                local.wDay, local.wHour, local.wMinute, local.wSecond);
  return text;
}
#endif

TEST_F(LogFileWriterTest, ArchiveEntryCarriesTheLocalTimeThatNamesTheArchive) {
  struct Case {
    const char* tz;
    std::time_t modified;
    std::string local;  // the modification time in the zone, to the second
  };
  constexpr std::time_t k0907_03 = kMarch5At090702 + 1;  // odd: DOS time holds even seconds
  const Case cases[] = {
#ifdef _WIN32
      // A zone name is no POSIX TZ value: the program takes Windows' own zone, where the C
      // library would read the name as UTC.
      {"Asia/Kolkata", k0907_03, InSystemZone(k0907_03)},
#else
      {"Asia/Kolkata", k0907_03, "2024-03-05 14:37:03"},
      {"Europe/Berlin", 1711022401, "2024-03-21 13:00:01"},
#endif
      {"IST-5:30", k0907_03, "2024-03-05 14:37:03"},
      // 2024-03-21 12:00:01 and 2024-04-03 12:00:01 UTC: between the changes to daylight
      // time of this zone (31 March) and of the United States (10 March, before 2007 the
      // first Sunday of April), whose rules the C library of Windows applies to any TZ.
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1711022401, "2024-03-21 13:00:01"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1712145601, "2024-04-03 14:00:01"},
      // Outside the years 1980 to 2107 the entry holds the nearest time it can.
      {"UTC", 283996800, "1979-01-01 00:00:00"},
#ifndef _WIN32
      // The Windows build's std::filesystem leaves a file written now at so late a time.
      {"UTC", 4354819200, "2108-01-01 00:00:00"},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tz) + " " + c.local);
    testing::SetEnvironment("TZ", c.tz);
    const fs::path directory = root / std::to_string(&c - cases);
    fs::create_directory(directory);
    WriteFile(directory / "app.log", "the day before's line\n");
    SetModified(directory / "app.log", c.modified);
    now = c.modified + kDay;

    auto writer = MakeWriter(directory / "app.log");
    EXPECT_EQ(writer->Accept("line\n"), std::nullopt);

    // The name's stamp, and the entry's time in two-second steps, within DOS' range.
    std::string stamp = c.local;
    std::replace(stamp.begin(), stamp.end(), ' ', '-');
    std::erase(stamp, ':');
    std::string entry = c.local;
    entry.back() = static_cast<char>('0' + (entry.back() - '0') / 2 * 2);
    if (entry < "1980") entry = "1980-01-01 00:00:00";
    if (entry > "2108") entry = "2107-12-31 23:59:58";
    const fs::path archive = directory / ("app." + stamp + ".zip");
    EXPECT_EQ(Names(directory), (std::set<std::string>{"app.log", archive.filename().string()}));
    EXPECT_EQ(testing::ZipEntryTime(archive), entry);
    EXPECT_EQ(standard_output, "");
  }
  testing::SetEnvironment("TZ", "UTC");
}

TEST_F(LogFileWriterTest, SizeLimitRotatesWhenTheNextLineWouldReachIt) {
  struct Case {
    size_t existing, line;
    bool rotates;
    int64_t size_after;
  };
  const Case cases[] = {
      {60, 40, true, 40},   // 60 + 40 is not below 100
      {60, 39, false, 99},  // appended to today's file, whose size counts
      {0, 99, false, 99},   // a new file
      {99, 1, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.existing << " + " << c.line);
    const fs::path directory =
        root / ("size_" + std::to_string(c.existing) + "_" + std::to_string(c.line));
    fs::create_directory(directory);
    const fs::path live = directory / "app.log";
    const std::string old_content(c.existing, 'o');
    if (c.existing > 0) {
      WriteFile(live, old_content);
      SetModified(live, now - 60);  // earlier today
    }
    auto writer = MakeWriter(live);
    writer->SetMaxFileSize(100);
    const std::string line = std::string(c.line - 1, 'n') + "\n";
    EXPECT_EQ(writer->Accept(line), std::nullopt);
    writer->Flush();

    EXPECT_EQ(writer->current_size(), c.size_after);
    if (c.rotates) {
      const std::string stamp = RotationStamp(now - 60);
      EXPECT_EQ(Names(directory), (std::set<std::string>{"app.log", "app" + stamp + ".zip"}));
      EXPECT_EQ(ReadArchive(directory / ("app" + stamp + ".zip")).data, old_content);
      EXPECT_EQ(ReadFile(live), line);
    } else {
      EXPECT_EQ(Names(directory), std::set<std::string>{"app.log"});
      EXPECT_EQ(ReadFile(live), old_content + line);
    }
    EXPECT_EQ(sweeps, 0);
  }
}

TEST_F(LogFileWriterTest, SettingsBelowOneByteAreIgnored) {
  auto writer = MakeWriter(root / "app.log");
  EXPECT_EQ(writer->max_file_size(), 67108864);
  EXPECT_EQ(writer->retention_days(), 31);
  writer->SetMaxFileSize(0);
  writer->SetMaxFileSize(-5);
  EXPECT_EQ(writer->max_file_size(), 67108864);
  writer->SetMaxFileSize(1);
  EXPECT_EQ(writer->max_file_size(), 1);
}

TEST_F(LogFileWriterTest, ConsoleCopyWritesEachLineOnceToStandardError) {
  for (const bool copy : {true, false}) {
    SCOPED_TRACE(copy);
    standard_error.clear();
    const fs::path live = root / (copy ? "copy.log" : "nocopy.log");
    auto writer = MakeWriter(live);
    writer->SetConsoleCopy(copy);
    writer->Accept("one\n");
    writer->Accept("two\n");
    writer->Flush();
    EXPECT_EQ(ReadFile(live), "one\ntwo\n");
    EXPECT_EQ(standard_error, copy ? "one\ntwo\n" : "");
  }
}

TEST_F(LogFileWriterTest, NoRotationAtMidnightUntilTheNextLine) {
  now = kMarch5At090702 + 14 * 3600 + 52 * 60 + 56;  // 23:59:58
  auto writer = MakeWriter(root / "app.log");
  writer->Accept("before midnight\n");
  now += 60;  // 00:00:58 the next day
  writer->Flush();
  EXPECT_EQ(Names(root), std::set<std::string>{"app.log"});
  EXPECT_EQ(sweeps, 0);

  writer->Accept("after midnight\n");
  writer->Flush();
  EXPECT_EQ(Names(root), (std::set<std::string>{"app.log", "app.2024-03-05-235958.zip"}));
  EXPECT_EQ(ReadArchive(root / "app.2024-03-05-235958.zip").data, "before midnight\n");
  EXPECT_EQ(ReadFile(root / "app.log"), "after midnight\n");
  EXPECT_EQ(sweeps, 1);
}

TEST_F(LogFileWriterTest, RetentionRemovesOnlyExpiredArchivesOfItsStem) {
  // Now is 2024-03-13 10:00:00, so with 7 days the cutoff is 2024-03-06 10:00:00.
  now = 1710324000;
  const std::set<std::string> expired = {
      "app.2024-03-05-090702.zip", "app.2024-03-06-095959.zip",
      "app.2024-03-01-000000-1.zip",  // a second archive begun in the same second
      "app.2024-03-01-000000",        // stem and stamp alone
  };
  const std::set<std::string> kept_files = {
      "app.2024-03-06-100000.zip",      // exactly at the cutoff
      "app.2024-03-12-000000.zip",      // within the retention
      "app.2024-03-01-000000.log",      // a plain rotated file keeps its extension
      "other.2024-03-01-000000.zip",    // another stem
      "app.2024-02-30-000000.zip",      // not a date
      "app.2024-03-01-000000.zip.bak",  // something after the archive extension
      "app.2024-03-01-00000.zip",       // too short
      "app.2024-03-01-000000-.zip",     // a counter without digits
  };
  for (const auto& name : expired) WriteFile(root / name, "x");
  for (const auto& name : kept_files) WriteFile(root / name, "x");
  fs::create_directory(root / "app.2024-03-01-000000.zip");
  WriteFile(root / "app.log", "from yesterday\n");
  SetModified(root / "app.log", now - kDay);

  auto writer = MakeWriter(root / "app.log");
  writer->SetRetentionDays(7);
  writer->Accept("line\n");

  std::set<std::string> expected = kept_files;
  expected.insert("app.2024-03-01-000000.zip");
  expected.insert("app.log");
  expected.insert("app" + RotationStamp(now - kDay) + ".zip");
  EXPECT_EQ(Names(root), expected);
  EXPECT_EQ(sweeps, 1);
}

TEST_F(LogFileWriterTest, RetentionBelowOneDayRemovesNothing) {
  now = 1710324000;
  for (const int64_t days : {0, -3}) {
    WriteFile(root / "app.2020-01-01-000000.zip", "x");
    SweepExpiredArchives(root, "app", ".zip", days, system_clock::from_time_t(now));
    EXPECT_TRUE(fs::exists(root / "app.2020-01-01-000000.zip")) << days;
  }
  SweepExpiredArchives(root, "app", ".zip", 1, system_clock::from_time_t(now));
  EXPECT_FALSE(fs::exists(root / "app.2020-01-01-000000.zip"));
}

TEST_F(LogFileWriterTest, RotationsWithinOneSecondNeverOverwriteEachOther) {
  auto writer = MakeWriter(root / "app.log");
  writer->SetMaxFileSize(10);
  for (const char* line : {"first\n", "second\n", "third\n", "fourth\n"}) {
    EXPECT_EQ(writer->Accept(line), std::nullopt);
  }
  writer->Flush();
  EXPECT_EQ(Names(root),
            (std::set<std::string>{"app.log", "app.2024-03-05-090702.zip",
                                   "app.2024-03-05-090702-1.zip", "app.2024-03-05-090702-2.zip"}));
  EXPECT_EQ(ReadFile(root / "app.log"), "fourth\n");
  const ArchiveContent first = ReadArchive(root / "app.2024-03-05-090702.zip");
  EXPECT_EQ(first.name, "app.2024-03-05-090702.log");
  EXPECT_EQ(first.data, "first\n");
  const ArchiveContent second = ReadArchive(root / "app.2024-03-05-090702-1.zip");
  EXPECT_EQ(second.name, "app.2024-03-05-090702-1.log");
  EXPECT_EQ(second.data, "second\n");
  EXPECT_EQ(ReadArchive(root / "app.2024-03-05-090702-2.zip").data, "third\n");

  // A plain file left behind by an earlier failed archive is not replaced either.
  WriteFile(root / "app.2024-03-05-090702-3.log", "kept\n");
  writer->Accept("fifth\n");
  writer->Flush();
  EXPECT_EQ(ReadFile(root / "app.2024-03-05-090702-3.log"), "kept\n");
  EXPECT_EQ(ReadArchive(root / "app.2024-03-05-090702-4.zip").data, "fourth\n");
  EXPECT_EQ(standard_output, "");
}

TEST_F(LogFileWriterTest, UnwritableDirectorySendsLinesToStandardErrorUntilItRecovers) {
  // A path below a regular file cannot be created, even by root.
  const fs::path blocker = root / "blocker";
  WriteFile(blocker, "not a directory");
  const fs::path live = blocker / "logs" / "app.log";
  for (const bool copy : {false, true}) {
    SCOPED_TRACE(copy);
    standard_error.clear();
    auto writer = MakeWriter(live);
    writer->SetConsoleCopy(copy);
    EXPECT_NE(writer->Accept("lost line\n"), std::nullopt);
    EXPECT_NE(writer->Accept("lost again\n"), std::nullopt);
    EXPECT_EQ(standard_error,
              copy ? "lost line\nlost line\nlost again\nlost again\n" : "lost line\nlost again\n");
  }

  auto writer = MakeWriter(live);
  writer->Accept("lost line\n");
  fs::remove(blocker);
  fs::create_directories(live.parent_path());
  standard_error.clear();
  EXPECT_EQ(writer->Accept("found line\n"), std::nullopt);
  writer->Flush();
  EXPECT_EQ(ReadFile(live), "found line\n");
  EXPECT_EQ(standard_error, "");
}

#ifndef _WIN32
// POSIX only: Windows cannot rename a directory that holds an open file.
TEST_F(LogFileWriterTest, LineOfAFailedRotationGoesToStandardErrorAndTheNextLineReopens) {
  struct Case {
    std::string trigger;
    std::time_t advance;
    size_t line_length;
  };
  const Case cases[] = {{"size", 0, 60}, {"date", kDay, 10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trigger);
    const fs::path directory = root / c.trigger;
    const fs::path moved = root / (c.trigger + "_moved");
    fs::create_directory(directory);
    standard_error.clear();
    now = kMarch5At090702;
    auto writer = MakeWriter(directory / "app.log");
    writer->SetMaxFileSize(100);
    writer->Accept(std::string(59, 'a') + "\n");

    // The directory disappears under the open file; a regular file takes its place.
    fs::rename(directory, moved);
    WriteFile(directory, "in the way");
    now += c.advance;
    const std::string trigger_line = std::string(c.line_length - 1, 'b') + "\n";
    EXPECT_NE(writer->Accept(trigger_line), std::nullopt);
    EXPECT_EQ(standard_error, trigger_line);
    // Nothing buffered before the rotation was lost.
    EXPECT_EQ(ReadFile(moved / "app.log"), std::string(59, 'a') + "\n");

    fs::remove(directory);
    fs::create_directory(directory);
    EXPECT_EQ(writer->Accept("back\n"), std::nullopt);
    writer->Flush();
    EXPECT_EQ(ReadFile(directory / "app.log"), "back\n");
    EXPECT_EQ(standard_error, trigger_line);
  }
}

// POSIX only: the child's file-size limit (RLIMIT_FSIZE) has no Windows counterpart.
TEST_F(LogFileWriterTest, FailedArchiveIsReportedOnStandardOutputAndThePlainFileStays) {
  // Incompressible content, so that the archive is larger than the file itself.
  std::mt19937 random(7);
  std::string content(900, '\0');
  for (char& c : content) c = static_cast<char>(random());
  WriteFile(root / "app.log", content);
  SetModified(root / "app.log", kMarch5At090702);
  now = kMarch5At090702 + kDay;

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Files may not grow past 1000 bytes here: the archive cannot be written.
    alarm(20);
    signal(SIGXFSZ, SIG_IGN);
    const struct rlimit limit = {1000, 1000};
    setrlimit(RLIMIT_FSIZE, &limit);
    auto writer = MakeWriter(root / "app.log");
    const bool accepted = !writer->Accept("today\n").has_value();
    writer.reset();
    WriteFile(root / "child_stdout", standard_output);
    _exit(accepted ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);

  const std::string reported = ReadFile(root / "child_stdout");
  EXPECT_TRUE(reported.starts_with("zip ")) << reported;
  EXPECT_TRUE(reported.ends_with("\n")) << reported;
  EXPECT_EQ(std::count(reported.begin(), reported.end(), '\n'), 1) << reported;
  EXPECT_EQ(Names(root),
            (std::set<std::string>{"app.log", "app.2024-03-05-090702.log", "child_stdout"}));
  EXPECT_EQ(ReadFile(root / "app.2024-03-05-090702.log"), content);
  EXPECT_EQ(ReadFile(root / "app.log"), "today\n");
}
#endif

// Names at the file system's length limit: the rotated name fits, the archive's name
// (".zip" against a shorter extension) may not.
TEST_F(LogFileWriterTest, ArchiveNameTooLongStillRotatesAndKeepsThePlainFile) {
#ifdef _WIN32
  const long name_max = 255;  // characters of a name on NTFS
#else
  const long name_max = pathconf(root.c_str(), _PC_NAME_MAX);
#endif
  ASSERT_GT(name_max, 40);
  constexpr size_t kStampLength = std::string_view(".2024-03-05-090702").size();
  struct Case {
    std::string extension;
    long archive_over;  // bytes by which the archive's name passes the limit
  };
  for (const Case& c : {Case{".log", 0}, Case{".lo", 1}, Case{".l", 2}}) {
    SCOPED_TRACE(c.extension);
    const fs::path directory = root / c.extension.substr(1);
    fs::create_directory(directory);
    // The rotated name is exactly as long as the limit allows.
    const std::string stem(static_cast<size_t>(name_max) - kStampLength - c.extension.size(), 's');
    const std::string rotated = stem + ".2024-03-05-090702" + c.extension;
    const std::string archive = stem + ".2024-03-05-090702.zip";
    ASSERT_EQ(static_cast<long>(archive.size()), name_max + c.archive_over);
    standard_output.clear();
    auto writer = MakeWriter(directory / (stem + c.extension));
    writer->SetMaxFileSize(100);
    const std::string first = std::string(59, 'a') + "\n";
    const std::string second = std::string(49, 'b') + "\n";
    EXPECT_EQ(writer->Accept(first), std::nullopt);
    EXPECT_EQ(writer->Accept(second), std::nullopt);  // 60 + 50 reaches 100: rotates
    EXPECT_EQ(writer->Accept("c\n"), std::nullopt);   // 52 bytes: no further rotation
    writer->Flush();
    EXPECT_EQ(ReadFile(directory / (stem + c.extension)), second + "c\n");
    if (c.archive_over == 0) {
      EXPECT_EQ(Names(directory), (std::set<std::string>{stem + c.extension, archive}));
      EXPECT_EQ(ReadArchive(directory / archive).data, first);
      EXPECT_EQ(standard_output, "");
    } else {
      EXPECT_EQ(Names(directory), (std::set<std::string>{stem + c.extension, rotated}));
      EXPECT_EQ(ReadFile(directory / rotated), first);
      EXPECT_TRUE(standard_output.starts_with("zip ")) << standard_output;
      EXPECT_TRUE(standard_output.ends_with("\n")) << standard_output;
      EXPECT_EQ(std::count(standard_output.begin(), standard_output.end(), '\n'), 1);
    }
  }
}

TEST_F(LogFileWriterTest, BufferHoldsLinesUntilFullFlushedOrRotated) {
  auto writer = MakeWriter(root / "app.log");
  const std::string line = std::string(99, 'x') + "\n";
  writer->Accept(line);
  EXPECT_EQ(ReadFile(root / "app.log"), "");

  for (int i = 1; i < 50; ++i) writer->Accept(line);  // 5000 bytes, past 4096
  const size_t on_disk = ReadFile(root / "app.log").size();
  EXPECT_GT(on_disk, 0u);
  EXPECT_LE(on_disk, LogFileWriter::kBufferSize);
  EXPECT_EQ(on_disk % line.size(), 0u);  // whole lines only
  EXPECT_EQ(writer->current_size(), 5000);

  writer->Flush();
  EXPECT_EQ(ReadFile(root / "app.log").size(), 5000u);

  // A line longer than the buffer is written whole.
  const std::string long_line = std::string(10000, 'y') + "\n";
  writer->Accept(long_line);
  EXPECT_EQ(ReadFile(root / "app.log").size(), 5000u + long_line.size());
}

TEST_F(LogFileWriterTest, PeriodicFlushWritesBufferedLines) {
  auto writer = MakeWriter(root / "app.log");
  PeriodicFlush flush(*writer, std::chrono::hours(1));
  writer->Accept("buffered\n");
  EXPECT_EQ(ReadFile(root / "app.log"), "");
  flush.FlushNow();
  EXPECT_EQ(ReadFile(root / "app.log"), "buffered\n");
  EXPECT_EQ(flush.flushes(), 1);

  flush.FlushNow();  // nothing new: nothing written twice
  EXPECT_EQ(ReadFile(root / "app.log"), "buffered\n");
}

TEST_F(LogFileWriterTest, DestroyedWriterWritesWhatIsBuffered) {
  MakeWriter(root / "app.log")->Accept("last words\n");
  EXPECT_EQ(ReadFile(root / "app.log"), "last words\n");
}

#ifndef _WIN32
// The main thread of `pid` waits in a write to a full pipe.
bool BlockedOnPipe(pid_t pid) {
  return ReadFile("/proc/" + std::to_string(pid) + "/wchan").find("pipe_write") !=
         std::string::npos;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The process-wide writer in a child process: lines still buffered reach the file when
// the process exits or is stopped by a signal, and the signal still ends it, also when
// standard error is a pipe that nobody reads and a line waits to be written there.
TEST_F(LogFileWriterTest, ProcessEndFlushesTheAttachedWriter) {
  enum class StandardError {
    kFile,             // the test's own standard error
    kBlockedCopy,      // a full pipe; the console copy of a line waits on it
    kBlockedFallback,  // a full pipe; the line of an unopenable log file waits on it
  };
  struct Case {
    const char* how;
    int signal;  // 0: exit normally
    StandardError standard_error;
    const char* log_dir;  // below root/how; empty: root/how itself
    const char* log_file;
  };
  // The file lands in root/how/nested/app.log each time: an absolute file name still lies
  // below the directory, and the directory of the joined path is made with its parents.
  using enum StandardError;
  for (const Case& c :
       {Case{"exit", 0, kFile, "nested", "app.log"},
        Case{"SIGTERM", SIGTERM, kFile, "", "nested/app.log"},
        Case{"SIGINT", SIGINT, kFile, "", "/nested/app.log"},
        Case{"SIGTERM copy blocked", SIGTERM, kBlockedCopy, "nested", "app.log"},
        Case{"SIGINT copy blocked", SIGINT, kBlockedCopy, "nested", "app.log"},
        Case{"SIGTERM fallback blocked", SIGTERM, kBlockedFallback, "nested", "app.log"}}) {
    SCOPED_TRACE(c.how);
    const bool blocked = c.standard_error != StandardError::kFile;
    const fs::path directory = root / c.how / "nested";
    fs::path log_dir = root / c.how;
    if (*c.log_dir != '\0') log_dir /= c.log_dir;
    if (c.standard_error == StandardError::kBlockedFallback) {
      // A path below a regular file: the log file cannot be opened, so every line goes
      // to standard error while the writer's lock is held.
      fs::create_directories(root / c.how);
      WriteFile(root / c.how / "blocker", "not a directory");
      log_dir = root / c.how / "blocker" / "nested";
    }
    int pipe_ends[2] = {-1, -1};
    if (blocked) {
      ASSERT_EQ(pipe(pipe_ends), 0);
    }
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      alarm(20);  // never outlive a broken test
      if (blocked) {
        dup2(pipe_ends[1], 2);
        close(pipe_ends[0]);
        close(pipe_ends[1]);
      }
      InstallTerminationFlush();
      AttachLogFile(log_dir.string(), c.log_file);
      AttachLogFile((root / "ignored").string(), "other.log");  // only the first call acts
      SetRetentionDays(7);
      if (c.standard_error == StandardError::kBlockedCopy) SetConsoleCopy(true);
      LogErrorF("pending %s", c.how);
      // Until a line waits on the full pipe, for ever.
      if (blocked) {
        for (int i = 0;; ++i) LogErrorF("line %d %s", i, std::string(60, '.'));
      }
      if (c.signal == 0) std::exit(0);
      kill(getpid(), c.signal);
      while (true) pause();
    }
    std::string piped;
    if (blocked) {
      close(pipe_ends[1]);
      // The stop request arrives while the child's main thread waits to write.
      EXPECT_TRUE(testing::WaitFor([&] { return BlockedOnPipe(child); }, std::chrono::seconds(15)));
      kill(child, c.signal);
    }
    int status = 0;
    // Bounded by the child's alarm.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    if (blocked) {
      char chunk[4096];
      for (ssize_t n; (n = read(pipe_ends[0], chunk, sizeof chunk)) > 0;) piped.append(chunk, n);
      close(pipe_ends[0]);
    }
    if (c.signal == 0) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    } else {
      EXPECT_TRUE(WIFSIGNALED(status)) << status;
      EXPECT_EQ(WTERMSIG(status), c.signal);
    }
    EXPECT_FALSE(fs::exists(root / "ignored"));
    if (c.standard_error == StandardError::kBlockedFallback) continue;  // no file to check
    const std::string content = ReadFile(directory / "app.log");
    EXPECT_NE(content.find("[ERROR]log_file_writer_test.cpp:"), std::string::npos) << content;
    if (!blocked) {
      EXPECT_TRUE(content.ends_with(std::string(": pending ") + c.how + "\n")) << content;
      continue;
    }
    // Every line copied to the pipe reached the file, and so did the one still waiting
    // to be copied.
    const std::vector<std::string> in_file = Lines(content);
    const std::vector<std::string> in_pipe = Lines(piped);
    ASSERT_EQ(in_file.size(), in_pipe.size() + 1) << content.substr(0, 300);
    EXPECT_TRUE(std::equal(in_pipe.begin(), in_pipe.end(), in_file.begin()));
    EXPECT_NE(in_file.front().find(std::string(": pending ") + c.how), std::string::npos);
  }
}
#endif

}  // namespace
}  // namespace client_robot
