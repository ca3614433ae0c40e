#pragma once
// One row of table `alarm`: an alarm raised by a network element.

#include <cstdint>
#include <string>

#include "common/date_time.h"

namespace client_robot {

// Fields in table order; this is also the column order of every insert.
struct Alarm {
  int64_t Id = 0;  // primary key, assigned by the server
  int64_t AlarmSeq = 0;
  std::string AlarmId;
  std::string NeId;
  int64_t AlarmCode = 0;
  std::string AlarmTitle;
  std::string EventTime;
  std::string AlarmType;
  std::string OrigSeverity;
  std::string PVFlag;
  std::string NeName;
  std::string NeType;
  std::string ObjectName;
  std::string ObjectUID;
  std::string ObjectType;
  std::string LocationInfo;
  std::string Province;
  int64_t AlarmStatus = 0;
  std::string SpecificProblem;
  std::string SpecificProblemID;
  std::string AddInfo;
  int64_t ClearType = 0;
  DateTime ClearTime;  // all zero: no clear time set

  friend bool operator==(const Alarm&, const Alarm&) = default;
};

}  // namespace client_robot
