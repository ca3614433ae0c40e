#pragma once
// Element names as the server compares them. The `alarm` table's ne_type and ne_id have a
// collation: names that differ only in letter case, in trailing spaces (under a PAD SPACE
// collation) or in accents (where the collation ignores them) select the same rows, so
// they are one element. The comparison form of a name is the server's own weight string
// of it under the column's collation (hex), with trailing spaces taken off first when the
// collation pads; equal forms, one element. A form is "<type's>/<id's>": hex has no "/".

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "alarm_store/alarm_reads.h"
#include "mysql/database.h"
#include "mysql/error.h"

namespace client_robot::alarm_store {

// How one column compares its values.
struct ColumnCollation {
  std::string charset;
  std::string collation;
  bool pads = false;  // PAD SPACE: trailing spaces do not count
};

class ElementComparison {
 public:
  // The most elements whose forms one statement reads.
  static constexpr size_t kBatch = 10000;

  // Reads the collations of the table's ne_type and ne_id (two statements).
  static mysql::Result<ElementComparison> Read(mysql::Database& db);

  // The SQL expression of the comparison form of `type` and `id`, each a parameter marker
  // or a column of the table: text, "<hex>/<hex>".
  std::string FormSql(std::string_view type, std::string_view id) const;

  // `operand` (a parameter marker or a column of another table) as a value of the table's
  // ne_type (or ne_id) column: converted to its character set, in its collation.
  std::string TypeValueSql(std::string_view operand) const;
  std::string IdValueSql(std::string_view operand) const;

  // The comparison form of each element, in order: one statement per kBatch elements.
  mysql::Result<std::vector<std::string>> FormsOf(mysql::Database& db,
                                                  const std::vector<ElementFilter>& elements) const;

 private:
  ElementComparison(ColumnCollation type, ColumnCollation id)
      : type_(std::move(type)), id_(std::move(id)) {}

  ColumnCollation type_;
  ColumnCollation id_;
};

}  // namespace client_robot::alarm_store
