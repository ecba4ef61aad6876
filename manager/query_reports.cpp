/*
 * Runs the report queries on the query-log database and turns each result into a TReportDataSet.
 * For the top-clients report it also adds two country columns, looking up each IPv4 client in the
 * GeoIP database one row at a time.
 */
#include "manager/query_reports.h"

#include "manager/ip4_address.h"

namespace varnel {

TReportDataSet RunTopDomainsQuery(SqliteDatabase& queryDb) {
  auto statement = queryDb.Prepare(kTopDomainsSql);
  return TReportDataSet::FromStatement(statement);
}

TReportDataSet RunTopClientsQuery(SqliteDatabase& queryDb, SqliteDatabase& geoipDb) {
  auto statement = queryDb.Prepare(kTopClientsSql);
  TReportDataSet data = TReportDataSet::FromStatement(statement);
  int nameColumn = data.AddColumn("countryname");
  int codeColumn = data.AddColumn("countrycode");
  for (int row = 0; row < data.RowCount(); ++row) {
    const std::string peerIp = data.Value(row, "peerip");
    // The geo table numbers IPv4 addresses only; an IPv6 client has no country there.
    if (peerIp.find(':') != std::string::npos)
      continue;
    // StringToIP4Addr numbers the dotted address, and LookupCountry binds that number to the range
    // query. When no range holds it, the row is skipped and both country cells stay empty.
    int32_t address = StringToIP4Addr(peerIp);
    auto country = LookupCountry(geoipDb, address);
    if (!country)
      continue;
    // Both names are cut to kCountryFieldLength, so a 25-character name keeps its first 20.
    data.SetValue(row, nameColumn, country->Name.substr(0, kCountryFieldLength));
    data.SetValue(row, codeColumn, country->Code.substr(0, kCountryFieldLength));
  }
  return data;
}

TReportDataSet RunAddressQueriesQuery(SqliteDatabase& queryDb, const std::string& peerIp) {
  auto statement = queryDb.Prepare(kAddressQueriesSql);
  statement.Bind(1, peerIp);
  return TReportDataSet::FromStatement(statement);
}

std::optional<TCountry> LookupCountry(SqliteDatabase& geoipDb, int32_t address) {
  auto statement = geoipDb.Prepare(kCountryLookupSql);
  statement.Bind(1, int64_t{address});
  if (!statement.Step())
    return std::nullopt;
  return TCountry{statement.Text(0), statement.Text(1)};
}

}  // namespace varnel
