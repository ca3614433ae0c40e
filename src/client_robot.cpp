// client_robot: keeps the alarm table fed with numbered copies of one element's alarms.
#include "startup/diagnostic_log.h"

int main() { return 0; }
