#pragma once
// -remove-copies SUMMARY.json: the program's mode that removes the rows a run inserted, in
// place of a run. The document's record is read and checked first, then the database is
// opened and the rows removed (removal/copy_removal.h), the report written on standard
// error. Exit statuses: 0 done (also when nothing was left to remove), 2 a document that
// cannot be read, holds no record of rows or does not add up, or a database that cannot be
// reached, 3 when some rows could not be removed.

#include <string>

#include "mysql/connection_settings.h"
#include "removal/removal_record.h"

namespace client_robot::removal {

// The exit status when some rows could not be removed.
inline constexpr int kRowsLeftStatus = 3;

// Removes `record`'s rows from the database `connection` describes; the exit status.
int RemoveRecordedCopies(const RemovalRecord& record, const mysql::ConnectionSettings& connection);

}  // namespace client_robot::removal
