// The database password is kept: client_robot runs as a child through every path that
// fails (a refused login, plug-ins it refuses, an unreachable server, inserts on killed
// sessions with and without TLS, refused and failed TLS logins, a bad settings file, a
// rotated log file) and neither the password nor its
// distinctive core shows on standard output, standard error or in the log directory,
// ZIP archives included. The password file is read once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "startup/connection_environment.h"
#include "support/fake_mysql_server.h"
#include "support/robot_process.h"
#include "support/sandbox.h"

namespace client_robot::testing {
namespace {

// Characters that the connection description treats specially, around a core that
// nothing else prints.
constexpr std::string_view kPassword = "Pw@:/?&=s3cr3t-XYZZY";
constexpr std::string_view kOtherPassword = "Pw@:/?&=s3cr3t-PLUGH";
const std::vector<std::string_view> kSecrets = {kPassword, "s3cr3t-XYZZY", kOtherPassword,
                                                "s3cr3t-PLUGH"};

void ExpectNoSecret(const std::string& text, const std::string& where) {
  for (std::string_view secret : kSecrets) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << where << ":\n" << text;
  }
}

void ExpectNoSecretIn(const RobotProcess& robot, const std::string& name) {
  ExpectNoSecret(robot.Out(), name + ": standard output");
  ExpectNoSecret(robot.Err(), name + ": standard error");
}

// The entries of a ZIP archive, uncompressed and joined.
std::string ZipContent(const std::string& path) {
  int error = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, &error);
  if (za == nullptr) {
    ADD_FAILURE() << "cannot open " << path;
    return {};
  }
  std::string all;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &stat) != 0) continue;
    zip_file_t* file = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
    if (file == nullptr) continue;
    std::string data(stat.size, '\0');
    const zip_int64_t n = zip_fread(file, data.data(), stat.size);
    data.resize(n > 0 ? static_cast<size_t>(n) : 0);
    all += data;
    zip_fclose(file);
  }
  zip_discard(za);
  return all;
}

// Every file under `dir`, ZIP archives read through, as one text.
std::string DirectoryContent(const std::string& dir, int* archives = nullptr) {
  std::string all;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir, ignored)) {
    if (!entry.is_regular_file()) continue;
    const std::string path = entry.path().string();
    all += path + "\n";
    if (path.ends_with(".zip")) {
      if (archives != nullptr) ++*archives;
      all += ZipContent(path);
    } else {
      all += ReadWhole(path);
    }
  }
  return all;
}

std::map<std::string, std::string> ClosedPortEnv() {
  return {{"ROBOT_DB_HOST", "127.0.0.1"},
          {"ROBOT_DB_PORT", std::to_string(ClosedPort())},
          {"ROBOT_DB_PASSWORD", std::string(kPassword)}};
}

// Runs the child until it ends by itself with exit status 2 and checks its streams and
// its working directory.
void ExpectFailsKeepingSecret(const std::string& name,
                              const std::map<std::string, std::string>& env,
                              const std::string& settings = "") {
  RobotProcess robot(env, RobotProcess::Streams::kSeparate, settings);
  ASSERT_TRUE(robot.WaitEnd()) << name;
  EXPECT_EQ(robot.ExitCode(), 2) << name << "\n" << robot.Err();
  ExpectNoSecretIn(robot, name);
  ExpectNoSecret(DirectoryContent(robot.dir()), name + ": working directory");
}

// A login of the sandbox allowed into one scratch database, with a password of its own.
class SecretUser {
 public:
  SecretUser(const ScratchDatabase& db, std::string name, std::string_view password)
      : name_(std::move(name)) {
    AdminSql("DROP USER IF EXISTS '" + name_ + "'@'%'; CREATE USER '" + name_ +
             "'@'%' IDENTIFIED BY '" + std::string(password) + "'; GRANT ALL ON `" + db.name() +
             "`.* TO '" + name_ + "'@'%';");
  }
  ~SecretUser() {
    AdminSql("DROP USER IF EXISTS '" + name_ + "'@'%';");
    KillSessions();
  }
  SecretUser(const SecretUser&) = delete;
  SecretUser& operator=(const SecretUser&) = delete;

  const std::string& name() const { return name_; }

  // Ends the open sessions of the login; the number ended.
  int KillSessions() const {
    std::istringstream ids(
        AdminSql("SELECT id FROM information_schema.processlist WHERE user = '" + name_ + "';"));
    int killed = 0;
    for (std::string id; std::getline(ids, id);) {
      if (id.empty()) continue;
      AdminSql("KILL " + id + ";");
      ++killed;
    }
    return killed;
  }

 private:
  std::string name_;
};

std::map<std::string, std::string> EnvForUser(const ScratchDatabase& db, const SecretUser& user,
                                              std::string_view password) {
  std::map<std::string, std::string> env = EnvFor(db);
  env["ROBOT_DB_USER"] = user.name();
  env["ROBOT_DB_PASSWORD"] = std::string(password);
  return env;
}

TEST(SecretsTest, RefusedLoginsShowNoPassword) {
  REQUIRE_SANDBOX();
  ScratchDatabase db;
  const std::string suffix = std::to_string(getpid());
  SecretUser holder(db, "secret_holder_" + suffix, kPassword);
  SecretUser other(db, "secret_other_" + suffix, "plain-other-pw");
  // The right user with a wrong password, and a user whose password is another.
  ExpectFailsKeepingSecret("wrong password", EnvForUser(db, holder, kOtherPassword));
  ExpectFailsKeepingSecret("password of another user", EnvForUser(db, other, kPassword));
}

TEST(SecretsTest, UnreachableServerShowsNoPassword) {
  RobotProcess robot(ClosedPortEnv());
  ASSERT_TRUE(robot.WaitEnd());
  EXPECT_EQ(robot.ExitCode(), 2);
  // M1 names the masked connection description.
  EXPECT_NE(robot.Err().find("open mysql "), std::string::npos) << robot.Err();
  ExpectNoSecretIn(robot, "unreachable server");
}

TEST(SecretsTest, RefusedPluginsShowNoPasswordAndSendNone) {
  struct Case {
    std::string name;
    std::string greeting_plugin;
    std::string switch_to;  // an authentication switch after the response, if any
  } cases[] = {
      {"greeting asks mysql_clear_password", "mysql_clear_password", ""},
      {"greeting asks mysql_old_password", "mysql_old_password", ""},
      {"greeting asks an unknown plug-in", "secret_dialog", ""},
      {"switch to mysql_clear_password", "mysql_native_password", "mysql_clear_password"},
      {"switch to mysql_old_password", "mysql_native_password", "mysql_old_password"},
      {"switch to an unknown plug-in", "mysql_native_password", "secret_dialog"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> sent_password{false};
    FakeMysqlServer server([&](FakeSession& s) {
      GreetingOptions g;
      g.plugin = c.greeting_plugin;
      s.SendGreeting(g);
      auto h = s.ReceiveHandshakeResponse();
      if (!h) return;
      if (h->auth_response.find(kPassword) != std::string::npos) sent_password = true;
      if (!c.switch_to.empty()) {
        std::string request(1, '\xFE');
        request +=
            c.switch_to + std::string(1, '\0') + "abcdefghij0123456789" + std::string(1, '\0');
        s.Send(request, 2);
        if (auto reply = s.Receive()) {
          if (reply->payload.find(kPassword) != std::string::npos) sent_password = true;
          s.SendError(static_cast<uint8_t>(reply->sequence + 1), 1045, "28000", "Access denied");
        }
      } else {
        s.SendError(2, 1045, "28000", "Access denied");
      }
      s.ClientClosed();
    });
    std::map<std::string, std::string> env = ClosedPortEnv();
    env["ROBOT_DB_PORT"] = std::to_string(server.port());
    RobotProcess robot(env);
    ASSERT_TRUE(robot.WaitEnd());
    EXPECT_EQ(robot.ExitCode(), 2);
    ExpectNoSecretIn(robot, c.name);
    EXPECT_FALSE(sent_password.load()) << "the password went over the wire in clear";
    server.Finish();
  }
}

TEST(SecretsTest, TraceAndClientErrorLinesOfKilledSessionsShowNoPassword) {
  REQUIRE_SANDBOX();
  for (const char* mode : {"DISABLED", "REQUIRED"}) {
    SCOPED_TRACE(mode);
    ScratchDatabase db;
    db.Sql("INSERT INTO alarm (ne_type, ne_id, alarm_seq) VALUES ('SMF', 'SZ_01', 0);");
    SecretUser user(db, "secret_runner_" + std::to_string(getpid()), kPassword);
    auto env = EnvForUser(db, user, kPassword);
    env["ROBOT_DB_SSL_MODE"] = mode;
    RobotProcess robot(env);
    ASSERT_TRUE(WaitFor([&] { return robot.Ended() || Count(db, "alarm_seq > 0") > 0; }))
        << robot.Err();
    ASSERT_FALSE(robot.Ended()) << robot.Err();
    // Sessions cut under the running inserts give client error lines and trace entries.
    const bool lines = WaitFor([&] {
      user.KillSessions();
      return robot.Ended() || (robot.Err().find("[mysql] ") != std::string::npos &&
                               robot.Out().find("invalid connection") != std::string::npos);
    });
    EXPECT_TRUE(lines) << "stdout:\n" << robot.Out() << "\nstderr:\n" << robot.Err();
    EXPECT_FALSE(robot.Ended());
    robot.Stop();
    ExpectNoSecretIn(robot, std::string("killed sessions, ") + mode);
    ExpectNoSecret(DirectoryContent(robot.dir()), "killed sessions: working directory");
  }
}

TEST(SecretsTest, EncryptedLoginFailuresShowNoPassword) {
  REQUIRE_SANDBOX();
  if (Sandbox()->tls_ca.empty()) GTEST_SKIP() << "sandbox without TLS settings";
  ScratchDatabase db;
  const std::string suffix = std::to_string(getpid());
  SecretUser holder(db, "secret_tls_" + suffix, kPassword);
  AdminSql("ALTER USER '" + holder.name() + "'@'%' REQUIRE SSL;");
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
  } cases[] = {
      {"wrong password over TLS",
       {{"ROBOT_DB_SSL_MODE", "REQUIRED"}, {"ROBOT_DB_PASSWORD", std::string(kOtherPassword)}}},
      {"account that requires TLS, without it", {{"ROBOT_DB_SSL_MODE", "DISABLED"}}},
      {"chain from another CA",
       {{"ROBOT_DB_SSL_MODE", "VERIFY_CA"}, {"ROBOT_DB_SSL_CA", Sandbox()->tls_other_ca}}},
      {"host the certificate does not name",
       {{"ROBOT_DB_SSL_MODE", "VERIFY_IDENTITY"},
        {"ROBOT_DB_SSL_CA", Sandbox()->tls_ca},
        {"ROBOT_DB_HOST", "127.1"}}},
      {"unknown TLS mode", {{"ROBOT_DB_SSL_MODE", "PREFERRED"}}},
      {"CA file that cannot be read",
       {{"ROBOT_DB_SSL_MODE", "VERIFY_CA"}, {"ROBOT_DB_SSL_CA", "/nonexistent/ca.pem"}}},
  };
  for (const Case& c : cases) {
    auto env = EnvForUser(db, holder, kPassword);
    for (const auto& [name, value] : c.env) env[name] = value;
    ExpectFailsKeepingSecret(c.name, env);
  }

  // A server that does not offer TLS is sent nothing at all.
  std::atomic<bool> sent_anything{false};
  FakeMysqlServer server([&](FakeSession& s) {
    s.SendGreeting();
    if (!s.ClientClosed()) sent_anything = true;
  });
  std::map<std::string, std::string> env = ClosedPortEnv();
  env["ROBOT_DB_PORT"] = std::to_string(server.port());
  env["ROBOT_DB_SSL_MODE"] = "REQUIRED";
  RobotProcess robot(env);
  ASSERT_TRUE(robot.WaitEnd());
  EXPECT_EQ(robot.ExitCode(), 2);
  EXPECT_NE(robot.Err().find("server does not support TLS"), std::string::npos) << robot.Err();
  ExpectNoSecretIn(robot, "server without TLS");
  EXPECT_FALSE(sent_anything.load()) << "the client sent something to a server without TLS";
  server.Finish();
}

TEST(SecretsTest, SettingsErrorsShowNoPassword) {
  struct Case {
    std::string name;
    std::string settings;
  } cases[] = {
      {"value of the wrong type", R"({"LogFileSize": "s3cr3t"})"},
      {"not JSON", "{\"LogFile\": "},
      {"not an object", "[1, 2]"},
  };
  for (const Case& c : cases) {
    ExpectFailsKeepingSecret(c.name, ClosedPortEnv(), c.settings);
  }
}

TEST(SecretsTest, LogFilesAndTheirArchivesHoldNoPassword) {
  char dir_template[] = "/tmp/client_robot_secret_logs_XXXXXX";
  const std::string log_dir = std::string(mkdtemp(dir_template)) + "/log";
  // M1 goes to the log file; each run's first line rotates the file of the run before.
  const std::string settings =
      R"({"LogDir": ")" + log_dir + R"(", "LogFile": "robot.log", "LogFileSize": 64})";
  int archives = 0;
  std::string content;
  for (int run = 0; run < 5; ++run) {
    RobotProcess robot(ClosedPortEnv(), RobotProcess::Streams::kSeparate, settings);
    ASSERT_TRUE(robot.WaitEnd());
    EXPECT_EQ(robot.ExitCode(), 2);
    ExpectNoSecretIn(robot, "run " + std::to_string(run));
    archives = 0;
    content = DirectoryContent(log_dir, &archives);
    if (archives > 0 && content.find("open mysql ") != content.rfind("open mysql ")) break;
  }
  // The check means something only when M1 reached both the live file and an archive.
  EXPECT_GT(archives, 0) << content;
  EXPECT_NE(content.find("open mysql "), content.rfind("open mysql ")) << content;
  ExpectNoSecret(content, "log directory");
  std::error_code ignored;
  std::filesystem::remove_all(std::filesystem::path(log_dir).parent_path(), ignored);
}

TEST(SecretsTest, PasswordFileIsReadOnceAndNotShown) {
  // In-process: one read of the file, and its content only as the password.
  int reads = 0;
  auto settings = ReadConnectionEnvironment(
      [](std::string_view name) -> std::optional<std::string> {
        if (name == "ROBOT_DB_PASSWORD_FILE") return "/run/secret";
        return std::nullopt;
      },
      [&](const std::string&, size_t) -> std::expected<std::string, std::string> {
        ++reads;
        return std::string(kPassword) + "\n";
      });
  ASSERT_TRUE(settings.has_value()) << settings.error();
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(settings->password, kPassword);

  // As a child: the file, a plain file as it must be, is opened once (counted by
  // inotify, which sees every open of it).
  char dir_template[] = "/tmp/client_robot_secret_file_XXXXXX";
  const std::string dir = mkdtemp(dir_template);
  const std::string file = dir + "/password";
  std::ofstream(file, std::ios::binary) << kPassword << "\n";
  ASSERT_EQ(chmod(file.c_str(), 0600), 0);
  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, file.c_str(), IN_OPEN), 0);
  std::map<std::string, std::string> env = ClosedPortEnv();
  env.erase("ROBOT_DB_PASSWORD");
  env["ROBOT_DB_PASSWORD_FILE"] = file;
  RobotProcess robot(env);
  EXPECT_TRUE(robot.WaitEnd());
  int opens = 0;
  alignas(inotify_event) char events[4096];
  for (ssize_t n; (n = read(watch, events, sizeof events)) > 0;) {
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(events + at);
      if ((event->mask & IN_OPEN) != 0) ++opens;
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  close(watch);
  EXPECT_EQ(opens, 1);
  EXPECT_EQ(robot.ExitCode(), 2) << robot.Err();
  EXPECT_NE(robot.Err().find("open mysql "), std::string::npos) << robot.Err();
  ExpectNoSecretIn(robot, "password file");
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

}  // namespace
}  // namespace client_robot::testing
