// A Windows program for the Windows program tests: attaches the process-wide log file
// writer, leaves one line buffered in it, says "ready" on standard output and waits to
// be stopped. A stop by Ctrl-C (Wine turns SIGINT into CTRL_C_EVENT) must still bring
// the line to the file.
//   termination_probe <log directory>
#include <windows.h>

#include <string>

#include "log/diagnostic_log.h"
#include "log/log_file_writer.h"
#include "platform/console.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  client_robot::InstallTerminationFlush();
  client_robot::AttachLogFile(argv[1], "app.log");
  client_robot::LogErrorF("pending %s", "line");
  client_robot::platform::WriteStdout("ready\n");
  Sleep(INFINITE);
  return 0;
}
