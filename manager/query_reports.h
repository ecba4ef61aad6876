#pragma once
// The three report queries over the query log, and the country lookup in the GeoIP database.

#include <cstdint>
#include <optional>
#include <string>

#include "manager/report_data.h"
#include "platform/sqlite_db.h"

namespace varnel {

inline constexpr const char* kTopDomainsSql =
    "select type, count(domain), domain from dnsquery group by domain order by "
    "count(domain)desc limit 100";
inline constexpr const char* kTopClientsSql =
    "select count(peerip), peerip from dnsquery group by peerip order by peerip limit 100";
// The address is bound, so any text is looked up unchanged.
inline constexpr const char* kAddressQueriesSql =
    "select rectime, type, domain from dnsquery where peerip=? limit 1000";
// An address belongs to a range only when it lies strictly between the bounds: the row
// ?1>ipfrom and ?1<ipto. The geo table holds ranges that share no address and each hold at
// least one (the builder makes it so), so the only row that can match is the one with the
// greatest bounds below the address; looking just at that one gives the same answer as
// testing every row, and the primary key on (ipfrom, ipto) finds it in one index seek.
inline constexpr const char* kCountryLookupSql =
    "select countrycode, countryname from (select countrycode, countryname, ipto from geo "
    "where ?1>ipfrom order by ipfrom desc, ipto desc limit 1) where ?1<ipto";

// Calculated country fields hold at most this many characters.
inline constexpr size_t kCountryFieldLength = 20;

struct TCountry {
  std::string Code;
  std::string Name;
};

// The 100 most requested names, one row per name: columns type, count(domain), domain.
TReportDataSet RunTopDomainsQuery(SqliteDatabase& queryDb);

// The first 100 client addresses in text order with their query counts, plus the calculated
// fields countryname and countrycode from the GeoIP lookup (empty when no range holds the
// address, and for IPv6 addresses, which hold a ':'). Throws on database errors and on any other
// address that is not dotted IPv4.
TReportDataSet RunTopClientsQuery(SqliteDatabase& queryDb, SqliteDatabase& geoipDb);

// Up to 1000 logged queries of one client address: columns rectime, type, domain.
TReportDataSet RunAddressQueriesQuery(SqliteDatabase& queryDb, const std::string& peerIp);

// The first range row that holds `address` strictly between its bounds.
std::optional<TCountry> LookupCountry(SqliteDatabase& geoipDb, int32_t address);

}  // namespace varnel
