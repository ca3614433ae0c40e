#pragma once
// One row of table `alarm`: an alarm raised by a network element.

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/date_time.h"

namespace client_robot {

// The place of each field in `Alarm`, in declaration order.
enum class AlarmPlace : uint8_t {
  kId,
  kAlarmSeq,
  kAlarmId,
  kNeId,
  kAlarmCode,
  kAlarmTitle,
  kEventTime,
  kAlarmType,
  kOrigSeverity,
  kPVFlag,
  kNeName,
  kNeType,
  kObjectName,
  kObjectUID,
  kObjectType,
  kLocationInfo,
  kProvince,
  kAlarmStatus,
  kSpecificProblem,
  kSpecificProblemID,
  kAddInfo,
  kClearType,
  kClearTime,
};

// Which fields of a record are NULL, one bit per place. A NULL field also holds its zero
// value, so that code that reads only the value sees what it saw before NULLs were kept.
class NullFields {
 public:
  bool Has(AlarmPlace place) const { return (bits_ >> Bit(place)) & 1U; }
  void Set(AlarmPlace place) { bits_ |= 1U << Bit(place); }
  void Clear(AlarmPlace place) { bits_ &= ~(1U << Bit(place)); }
  bool None() const { return bits_ == 0; }

  friend bool operator==(NullFields, NullFields) = default;

 private:
  static unsigned Bit(AlarmPlace place) { return static_cast<unsigned>(place); }
  uint32_t bits_ = 0;
};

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
  DateTime ClearTime;  // all zero: no clear time set (a stored zero date, or NULL)
  NullFields Nulls;    // the fields read as NULL; a fresh record has none

  friend bool operator==(const Alarm&, const Alarm&) = default;
};

// Makes `copy` the copy of `source` numbered `seq`: every field and NULL of the template,
// the number given and no key (the server assigns it). Texts keep the storage `copy` had.
inline void MakeCopy(const Alarm& source, int64_t seq, Alarm& copy) {
  copy = source;
  copy.AlarmSeq = seq;
  copy.Id = 0;
  copy.Nulls.Clear(AlarmPlace::kAlarmSeq);
  copy.Nulls.Clear(AlarmPlace::kId);
}

}  // namespace client_robot
