/*
 * Holds a query result as column names plus rows of text, filled either by stepping a statement or
 * by adding rows and columns by hand. Every row is kept exactly as long as the column list, so an
 * index from ColumnIndex or AddColumn is valid in every row.
 */
#include "manager/report_data.h"

namespace varnel {

TReportDataSet TReportDataSet::FromStatement(SqliteStatement& statement) {
  std::vector<std::string> columns;
  columns.reserve(static_cast<size_t>(statement.ColumnCount()));
  for (int i = 0; i < statement.ColumnCount(); ++i)
    columns.push_back(statement.ColumnName(i));
  TReportDataSet data(std::move(columns));
  while (statement.Step()) {
    std::vector<std::string> values;
    values.reserve(data.Columns().size());
    for (int i = 0; i < statement.ColumnCount(); ++i)
      values.push_back(statement.Text(i));
    data.AddRow(std::move(values));
  }
  return data;
}

int TReportDataSet::ColumnIndex(const std::string& name) const {
  for (size_t i = 0; i < columns_.size(); ++i) {
    if (columns_[i] == name)
      return static_cast<int>(i);
  }
  return -1;
}

int TReportDataSet::AddColumn(const std::string& name) {
  columns_.push_back(name);
  for (auto& row : rows_)
    row.resize(columns_.size());
  return static_cast<int>(columns_.size()) - 1;
}

void TReportDataSet::AddRow(std::vector<std::string> values) {
  // Short rows are padded with empty strings and long ones are cut, so each row holds one value
  // per column.
  values.resize(columns_.size());
  rows_.push_back(std::move(values));
}

std::string TReportDataSet::Value(int row, const std::string& field) const {
  int column = ColumnIndex(field);
  if (column < 0 || row < 0 || row >= RowCount())
    return {};
  return rows_[row][column];
}

void TReportDataSet::SetValue(int row, int column, std::string value) {
  // at() throws std::out_of_range for a bad row or column, unlike Value, which answers an empty
  // string.
  rows_.at(row).at(column) = std::move(value);
}

}  // namespace varnel
