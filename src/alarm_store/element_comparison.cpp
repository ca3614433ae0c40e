/*
 * Lets the server decide when two element names are equal. Read learns the character set,
 * collation and padding of both name columns, and the resulting object writes them into SQL
 * expressions for its callers. FormsOf runs such an expression over batches of names passed as
 * JSON and puts the answers back in the order asked.
 */
#include "alarm_store/element_comparison.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <span>
#include <variant>

#include "alarm_store/name_table.h"

namespace client_robot::alarm_store {
namespace {

// Character set and collation names are plain words; anything else read from the server
// is refused rather than written into a statement.
bool IsPlainName(std::string_view name) {
  // An empty name is refused as well, which is how a column the server did not describe is caught.
  return !name.empty() && std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// Cells may arrive as text or as integers, and both end up as the same digits; NULL and other
// kinds become an empty string.
std::string Text(const mysql::Cell& cell) {
  if (const auto* text = std::get_if<std::string_view>(&cell)) return std::string(*text);
  if (const auto* number = std::get_if<int64_t>(&cell)) return std::to_string(*number);
  return {};
}

// The weight string of `operand` under `column`'s collation, in hex.
std::string WeightSql(const ColumnCollation& column, std::string_view operand) {
  // Names equal under a padding collation must give equal forms, so `a ` and `a` are both reduced
  // to `a` before the weight is taken.
  const std::string value =
      column.pads ? fmt::format("TRIM(TRAILING ' ' FROM {})", operand) : std::string(operand);
  return fmt::format("HEX(WEIGHT_STRING(CONVERT({} USING `{}`) COLLATE `{}`))", value,
                     column.charset, column.collation);
}

// Every row of `sql` run with `params`, as text.
mysql::Result<std::vector<std::vector<std::string>>> AllRows(mysql::Database& db,
                                                             const std::string& sql,
                                                             std::span<const mysql::Param> params) {
  auto rows = db.Query(sql, params);
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<std::vector<std::string>> out;
  while (true) {
    auto next = rows->Next();
    if (!next) return std::unexpected(std::move(next.error()));
    if (!*next) break;
    std::vector<std::string> row;
    for (const mysql::Cell& cell : rows->Row()) row.push_back(Text(cell));
    out.push_back(std::move(row));
  }
  if (auto closed = rows->Close(); !closed) return std::unexpected(std::move(closed.error()));
  return out;
}

}  // namespace

mysql::Result<ElementComparison> ElementComparison::Read(mysql::Database& db) {
  auto columns = AllRows(db,
                         "SELECT COLUMN_NAME, CHARACTER_SET_NAME, COLLATION_NAME FROM "
                         "information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND "
                         "TABLE_NAME = 'alarm' AND COLUMN_NAME IN ('ne_type', 'ne_id')",
                         {});
  if (!columns) return std::unexpected(std::move(columns.error()));
  ColumnCollation type;
  ColumnCollation id;
  for (const auto& row : *columns) {
    if (row.size() != 3) continue;
    // The query returns just the two names, so a row that is not ne_type is taken as ne_id.
    ColumnCollation& column = row[0] == "ne_type" ? type : id;
    column.charset = row[1];
    column.collation = row[2];
  }
  for (const ColumnCollation* column : {&type, &id}) {
    // This check has to come before the padding query, which writes these names into its text,
    // where they cannot be bound as parameters. A column with no row still has empty names and
    // fails here.
    if (!IsPlainName(column->charset) || !IsPlainName(column->collation)) {
      return std::unexpected(
          mysql::Error("the collations of the alarm table's ne_type and ne_id could not be read"));
    }
  }
  // PAD SPACE shows in a comparison: a value with a trailing space equals the one without.
  const auto pads = [](const ColumnCollation& column) {
    // The comparison yields 1 when the trailing space is ignored and 0 when it counts.
    return fmt::format("CONVERT('a ' USING `{0}`) COLLATE `{1}` = CONVERT('a' USING `{0}`)",
                       column.charset, column.collation);
  };
  auto padding = AllRows(db, fmt::format("SELECT {}, {}", pads(type), pads(id)), {});
  if (!padding) return std::unexpected(std::move(padding.error()));
  if (padding->size() != 1 || (*padding)[0].size() != 2) {
    return std::unexpected(mysql::Error("the collations' padding could not be read"));
  }
  // The cells were turned into text by AllRows, so the test is against the string "1", whether the
  // server sent a number or text.
  type.pads = (*padding)[0][0] == "1";
  id.pads = (*padding)[0][1] == "1";
  return ElementComparison(std::move(type), std::move(id));
}

std::string ElementComparison::FormSql(std::string_view type, std::string_view id) const {
  return fmt::format("CONCAT({}, '/', {})", WeightSql(type_, type), WeightSql(id_, id));
}

std::string ElementComparison::TypeValueSql(std::string_view operand) const {
  return fmt::format("CONVERT({} USING `{}`) COLLATE `{}`", operand, type_.charset,
                     type_.collation);
}

std::string ElementComparison::IdValueSql(std::string_view operand) const {
  return fmt::format("CONVERT({} USING `{}`) COLLATE `{}`", operand, id_.charset, id_.collation);
}

mysql::Result<std::vector<std::string>> ElementComparison::FormsOf(
    mysql::Database& db, const std::vector<ElementFilter>& elements) const {
  std::vector<std::string> forms;
  forms.reserve(elements.size());
  // The text is the same for every batch; just the JSON parameter changes.
  const std::string sql =
      fmt::format("SELECT j.n, {} FROM {}", FormSql("j.t", "j.i"), NamePairsTableSql("j"));
  // With 25000 elements the batches are 0 to 9999, 10000 to 19999 and 20000 to 24999; an empty
  // list runs no statement.
  for (size_t first = 0; first < elements.size(); first += kBatch) {
    const size_t end = std::min(elements.size(), first + kBatch);
    const std::string json = NamePairsJson(elements, first, end);
    const std::array<mysql::Param, 1> params = {std::string_view(json)};
    auto rows = AllRows(db, sql, params);
    if (!rows) return std::unexpected(std::move(rows.error()));
    // Rows are placed by their number `n`, which counts from 1 within the batch, so the order in
    // which the server sends them does not matter.
    std::vector<std::string> batch(end - first);
    size_t filled = 0;
    for (auto& row : *rows) {
      size_t n = 0;
      // The tests depend on their order: the size guards the cell accesses, and the range guards
      // the index into `batch`. A slot already holding a form means the same number came twice,
      // which fails the whole call.
      if (row.size() != 2 ||
          std::from_chars(row[0].data(), row[0].data() + row[0].size(), n).ec != std::errc() ||
          n == 0 || n > batch.size() || !batch[n - 1].empty()) {
        return std::unexpected(mysql::Error("element names: an unexpected row"));
      }
      batch[n - 1] = std::move(row[1]);
      ++filled;
    }
    // A repeated number is refused above, so a full count means that each element of the batch had
    // its row. Without this check a missing one would pass as an empty form.
    if (filled != batch.size()) return std::unexpected(mysql::Error("element names: rows missing"));
    for (std::string& form : batch) forms.push_back(std::move(form));
  }
  return forms;
}

}  // namespace client_robot::alarm_store
