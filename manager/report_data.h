#pragma once
// The rows a report shows: named columns and text values, as a query returned them.

#include <string>
#include <vector>

#include "platform/sqlite_db.h"

namespace varnel {

class TReportDataSet {
 public:
  TReportDataSet() = default;
  explicit TReportDataSet(std::vector<std::string> columns) : columns_(std::move(columns)) {}

  // Reads every row of a prepared statement, with the column names the database gives.
  static TReportDataSet FromStatement(SqliteStatement& statement);

  const std::vector<std::string>& Columns() const { return columns_; }
  const std::vector<std::vector<std::string>>& Rows() const { return rows_; }
  int RowCount() const { return static_cast<int>(rows_.size()); }

  // Index of a column by name, or -1.
  int ColumnIndex(const std::string& name) const;
  // Adds a column (empty in every row) and returns its index.
  int AddColumn(const std::string& name);
  void AddRow(std::vector<std::string> values);
  // The value of `field` in row `row`; empty for an unknown field.
  std::string Value(int row, const std::string& field) const;
  void SetValue(int row, int column, std::string value);

 private:
  std::vector<std::string> columns_;
  std::vector<std::vector<std::string>> rows_;
};

}  // namespace varnel
