/*
 * Builds the text an Error stores when constructed from a ServerError.
 */
#include "mysql/error.h"

#include <fmt/format.h>

namespace client_robot::mysql {

std::string ServerError::Text() const {
  // Without a state the parentheses go too, as in "Error 1047: message".
  if (sql_state.empty()) return fmt::format("Error {}: {}", number, message);
  return fmt::format("Error {} ({}): {}", number, sql_state, message);
}

}  // namespace client_robot::mysql
