// client_robot: keeps the alarm table fed with numbered copies of one element's alarms.
#include "startup/startup.h"

int main(int argc, char** argv) {
  if (auto code = client_robot::RunStartup(argc, argv)) return *code;
  return 0;
}
