// The start-up sequence, run in the built program as a child process in a temporary
// working directory (POSIX: the child is made with fork and exec).
#ifndef _WIN32
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

namespace client_robot {
namespace {

namespace fs = std::filesystem;

struct Outcome {
  int exit_status = -1;
  std::string out;
  std::string err;
};

std::string ReadFile(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), {}};
}

class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The canonical form: the program sees its working directory without symbolic links.
    directory_ = fs::canonical(fs::temp_directory_path()) /
                 ("startup_test_" + std::to_string(::getpid()) + "_" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(directory_);
    fs::create_directories(directory_ / "work");
  }
  void TearDown() override { fs::remove_all(directory_); }

  fs::path Work() const { return directory_ / "work"; }

  void WriteFile(const fs::path& relative, const std::string& contents) {
    const fs::path path = Work() / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << contents;
  }

  // Runs the program, invoked as `program`, in the working directory with `arguments`
  // and the variables of `environment` set. A child still running after 30 s is ended
  // by SIGALRM (reported as status 128 + 14).
  Outcome Run(const std::vector<std::string>& arguments,
              const std::string& program = CLIENT_ROBOT_BINARY,
              const std::map<std::string, std::string>& environment = {}) {
    const fs::path out = directory_ / "stdout", err = directory_ / "stderr";
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& argument : arguments)
      argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
      const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (out_fd < 0 || err_fd < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0 ||
          ::chdir(Work().c_str()) != 0) {
        ::_exit(126);
      }
      // Without a database password the program ends right after start-up, with
      // status 2 and kNoDatabase on standard error, before any database use.
      ::unsetenv("ROBOT_DB_PASSWORD");
      ::unsetenv("ROBOT_DB_PASSWORD_FILE");
      for (const auto& [name, value] : environment) ::setenv(name.c_str(), value.c_str(), 1);
      ::alarm(30);  // kept across exec: a program that waits for ever still ends
      ::execv(CLIENT_ROBOT_BINARY, argv.data());
      ::_exit(127);
    }
    Outcome outcome;
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child) return outcome;
    outcome.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    outcome.out = ReadFile(out);
    outcome.err = ReadFile(err);
    return outcome;
  }

  std::string DefaultPath() const { return (Work() / "conf" / "client_robot.json").string(); }

  // What the program writes once start-up is done and no database is configured.
  static constexpr const char* kNoDatabase =
      "client_robot: no database password: set ROBOT_DB_PASSWORD or ROBOT_DB_PASSWORD_FILE\n";

  // The one ERROR line about a missing settings file.
  static std::string MissingLine(const std::string& path) {
    return "Config File " + path + " is not exist!!\n";
  }

  fs::path directory_;
};

TEST_F(StartupTest, HelpWritesUsageToStandardErrorAndExitsZero) {
  const Outcome outcome = Run({"-h"}, "robot-as-invoked");
  EXPECT_EQ(outcome.exit_status, 0);
  EXPECT_EQ(outcome.out, "");
  EXPECT_TRUE(outcome.err.starts_with("Usage of robot-as-invoked:\n  -c string\n    \t"))
      << outcome.err;
  EXPECT_NE(outcome.err.find(" (default \"" + DefaultPath() + "\")\n"), std::string::npos)
      << outcome.err;
}

TEST_F(StartupTest, NoSettingsFileGivesOneErrorLineWithTheAbsoluteDefaultPath) {
  const Outcome outcome = Run({});
  EXPECT_EQ(outcome.exit_status, 2);
  EXPECT_EQ(outcome.out, "");
  const std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[ERROR\][^:\n]+:\d+: )" +
                        std::regex_replace(MissingLine(DefaultPath()) + kNoDatabase,
                                           std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)"));
  EXPECT_TRUE(std::regex_match(outcome.err, line)) << outcome.err;
}

TEST_F(StartupTest, RelativeSettingsPathIsShownAbsoluteAndClean) {
  const Outcome outcome = Run({"-c", "./a//b/../missing.json"});
  EXPECT_EQ(outcome.exit_status, 2);
  EXPECT_TRUE(outcome.err.ends_with(": " + MissingLine((Work() / "a" / "missing.json").string()) +
                                    kNoDatabase))
      << outcome.err;
}

TEST_F(StartupTest, RelativeSettingsPathIsReadFromTheWorkingDirectory) {
  WriteFile("etc/robot.json", R"({"MaxConn":1.5})");
  const Outcome outcome = Run({"--c=etc/../etc/robot.json"});
  EXPECT_EQ(outcome.exit_status, 2);
  EXPECT_NE(outcome.err.find((Work() / "etc" / "robot.json").string()), std::string::npos)
      << outcome.err;
}

TEST_F(StartupTest, ParsingStopsAtTheFirstNonOption) {
  WriteFile("other.json", "not json");
  const Outcome outcome = Run({"run", "-c", "other.json"});
  EXPECT_EQ(outcome.exit_status, 2);
  EXPECT_TRUE(outcome.err.ends_with(": " + MissingLine(DefaultPath()) + kNoDatabase))
      << outcome.err;
}

TEST_F(StartupTest, BadCommandLineExitsTwoWithTheFaultAndUsage) {
  const Outcome outcome = Run({"-C", "other.json"});
  EXPECT_EQ(outcome.exit_status, 2);
  EXPECT_EQ(outcome.out, "");
  EXPECT_TRUE(outcome.err.starts_with("flag provided but not defined: -C\nUsage of "))
      << outcome.err;
}

TEST_F(StartupTest, UndecodableSettingsFileAbortsWithItsFaultOnStandardError) {
  WriteFile("conf/client_robot.json", R"({"WorkerPoolSize":4294967296})");
  const Outcome outcome = Run({});
  EXPECT_EQ(outcome.exit_status, 2);
  EXPECT_EQ(outcome.out, "");
  EXPECT_NE(outcome.err.find("4294967296 does not fit"), std::string::npos) << outcome.err;
  EXPECT_EQ(outcome.err.find("[ERROR]"), std::string::npos) << outcome.err;
}

TEST_F(StartupTest, ValidSettingsFileStartsQuietly) {
  WriteFile("conf/client_robot.json", "{}");
  const Outcome outcome = Run({});
  EXPECT_EQ(outcome.exit_status, 2);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, kNoDatabase);
}

TEST_F(StartupTest, SettingsPathThatIsADirectoryAborts) {
  fs::create_directories(Work() / "conf" / "client_robot.json");
  const Outcome outcome = Run({});
  EXPECT_EQ(outcome.exit_status, 2);
  EXPECT_NE(outcome.err.find(DefaultPath()), std::string::npos) << outcome.err;
}

// The password file and the settings file are read only when they are plain files of a
// sensible size; anything else is refused at once, naming the variable or the path.
TEST_F(StartupTest, FilesThatAreNotPlainAreRefusedWithStatusTwo) {
  fs::create_directories(Work() / "a_directory");
  ASSERT_EQ(::mkfifo((Work() / "a_fifo").c_str(), 0600), 0);
  WriteFile("large_password", std::string(4097, 'p'));
  WriteFile("large.json", "{\"Name\":\"" + std::string(4 * 1024 * 1024, 'n') + "\"}");
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::map<std::string, std::string> environment;
    std::string named;  // in standard error
  };
  const std::string fifo = (Work() / "a_fifo").string();
  const Case cases[] = {
      {"password file is a directory",
       {},
       {{"ROBOT_DB_PASSWORD_FILE", (Work() / "a_directory").string()}},
       "ROBOT_DB_PASSWORD_FILE"},
      {"password file is a device",
       {},
       {{"ROBOT_DB_PASSWORD_FILE", "/dev/zero"}},
       "ROBOT_DB_PASSWORD_FILE"},
      {"password file is a FIFO", {}, {{"ROBOT_DB_PASSWORD_FILE", fifo}}, "ROBOT_DB_PASSWORD_FILE"},
      {"password file over 4 KiB",
       {},
       {{"ROBOT_DB_PASSWORD_FILE", (Work() / "large_password").string()}},
       "ROBOT_DB_PASSWORD_FILE"},
      {"settings file is a device", {"-c", "/dev/zero"}, {}, "/dev/zero"},
      {"settings file is a FIFO", {"-c", fifo}, {}, fifo},
      {"settings file over 4 MiB", {"-c", "large.json"}, {}, (Work() / "large.json").string()},
  };
  for (const Case& c : cases) {
    const Outcome outcome = Run(c.arguments, CLIENT_ROBOT_BINARY, c.environment);
    EXPECT_EQ(outcome.exit_status, 2) << c.name << "\n" << outcome.err;
    EXPECT_EQ(outcome.out, "") << c.name;
    EXPECT_NE(outcome.err.find(c.named), std::string::npos) << c.name << "\n" << outcome.err;
    EXPECT_EQ(outcome.err.find("terminate"), std::string::npos) << c.name << "\n" << outcome.err;
  }
}

TEST_F(StartupTest, LogFileWithoutLogDirGoesToTheLogDirectoryUnderTheWorkingDirectory) {
  WriteFile("conf/client_robot.json", R"({"LogFile":"robot.log"})");
  const Outcome outcome = Run({});
  EXPECT_EQ(outcome.exit_status, 2);
  EXPECT_EQ(outcome.err, kNoDatabase) << "LogCons is false";
  EXPECT_TRUE(fs::is_directory(Work() / "log"));
  EXPECT_FALSE(fs::exists(Work() / "robot.log"));
}

TEST_F(StartupTest, LogDirFromTheSettingsIsUsed) {
  struct Case {
    std::string settings;
    fs::path made;  // the directory of the log file, under the working directory
  };
  const Case cases[] = {
      {R"({"LogDir":"logs/robot","logfile":"robot.log"})", "logs/robot"},
      // An absolute file name is joined below the directory all the same.
      {R"({"LogDir":"logs","LogFile":"/nested/robot.log"})", "logs/nested"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    fs::remove_all(Work());
    WriteFile("conf/client_robot.json", c.settings);
    const Outcome outcome = Run({});
    EXPECT_EQ(outcome.exit_status, 2);
    EXPECT_EQ(outcome.err, kNoDatabase);
    EXPECT_TRUE(fs::is_directory(Work() / c.made));
    EXPECT_FALSE(fs::exists(Work() / "log"));
  }
}

}  // namespace
}  // namespace client_robot

#endif  // _WIN32
