#pragma once
// The settings file: a JSON object whose keys are the fields of `Settings`. Only the log
// keys have an effect; the others are read and checked for their kind and then kept.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace client_robot {

// Field names are the keys of the settings file.
struct Settings {
  std::string Host = "0.0.0.0";
  int64_t TCPPort = 8999;
  int64_t WsPort = 9000;
  std::string Name = "client_robot";
  std::string Version = "V1.0";
  uint32_t MaxPacketSize = 4096;
  int64_t MaxConn = 12000;
  uint32_t WorkerPoolSize = 10;
  uint32_t MaxWorkerTaskLen = 1024;
  uint32_t MaxMsgChanLen = 1024;
  uint32_t IOReadBuffSize = 1024;
  std::string Mode = "tcp";
  bool RouterSlicesMode = false;
  std::string LogDir;   // the working directory + "/log" by default
  std::string LogFile;  // empty: no log file
  int64_t LogSaveDays = 0;
  int64_t LogFileSize = 0;
  bool LogCons = false;
  int64_t LogIsolationLevel = 0;
  int64_t HeartbeatMax = 10;  // seconds
  std::string CertFile;
  std::string PrivateKeyFile;

  bool operator==(const Settings&) const = default;
};

// The defaults, with LogDir under `working_directory`.
Settings DefaultSettings(std::string_view working_directory);

// Decodes a settings document over `settings`: keys present replace their fields, in
// document order. Returns the failure's text, or nullopt when the whole document was
// valid; after a failure `settings` may hold part of the document.
std::optional<std::string> DecodeSettings(std::string_view document, Settings& settings);

// Where the log settings take effect: the diagnostic log and its log file writer.
class LogConfigurator {
 public:
  virtual ~LogConfigurator() = default;
  virtual void AttachLogFile(const std::string& directory, const std::string& file_name) = 0;
  virtual void SetConsoleCopy(bool copy) = 0;
  virtual void SetRetentionDays(int64_t days) = 0;
  virtual void SetMaxFileSize(int64_t bytes) = 0;
  virtual void SetIsolationLevel(int64_t level) = 0;
};

// The process-wide diagnostic log and log file writer.
LogConfigurator& ProcessLogConfigurator();

// Hands the log keys of `settings` to `log`; values of 0 or less leave the log's own
// defaults in force, an empty LogFile attaches no file.
void ApplyLogSettings(const Settings& settings, LogConfigurator& log);

// Reads the settings file at `settings_path` over `settings` and applies its log keys.
// A missing file (or one whose status cannot be queried) is no failure: the defaults
// stay and one ERROR line says so. Returns the failure's text when the file exists but
// cannot be read or decoded.
std::optional<std::string> LoadSettings(const std::string& settings_path, Settings& settings,
                                        LogConfigurator& log);

}  // namespace client_robot
