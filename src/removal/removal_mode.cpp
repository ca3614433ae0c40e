/*
 * Opens the database, removes the record's rows and turns the outcome into an exit status: 2 when
 * the open fails, before any row is touched, kRowsLeftStatus when a statement failed for some
 * element, 0 otherwise. The log gets the masked connection description.
 */
#include "removal/removal_mode.h"

#include "log/diagnostic_log.h"
#include "mysql/database.h"
#include "platform/console.h"
#include "removal/copy_removal.h"

namespace client_robot::removal {

int RemoveRecordedCopies(const RemovalRecord& record, const mysql::ConnectionSettings& connection) {
  auto database = mysql::Database::Open(connection.Description());
  if (!database) {
    LogErrorF("open mysql %s error, %s", connection.MaskedDescription(), database.error().text());
    platform::WriteStderr(database.error().text() + "\n");
    return 2;
  }
  const RemovalReport report = RemoveCopies(
      **database, record, [](std::string_view line) { platform::WriteStderr(std::string(line)); });
  platform::WriteStderr(FormatRemovalReport(report));
  return report.Complete() ? 0 : kRowsLeftStatus;
}

}  // namespace client_robot::removal
