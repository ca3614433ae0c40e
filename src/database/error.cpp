/*
 * Formats a server error as text, leaving out the parentheses when the SQL state is empty.
 */
#include "database/error.h"

#include <fmt/format.h>

namespace client_robot::db {

std::string ServerError::Text() const {
  if (sql_state.empty()) return fmt::format("Error {}: {}", number, message);
  return fmt::format("Error {} ({}): {}", number, sql_state, message);
}

}  // namespace client_robot::db
