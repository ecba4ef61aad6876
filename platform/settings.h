#pragma once
// The server settings: text values under text keys in the table `settings` of the settings
// database "varnel.dll", shared by the service and the manager. A missing, empty or
// unreadable value reads as "-1"; booleans are stored as "-1" (true) and "0" (false).

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/program_names.h"
#include "platform/sqlite_db.h"

namespace varnel {

// The six keys the manager edits.
inline constexpr const char* kPortNumberKey = "DNS_Server_Port_Number";
inline constexpr const char* kBindAddressKey = "DNS_Server_Bind_Adr";
inline constexpr const char* kUseRecursiveKey = "DNS_Server_Use_Recursive";
inline constexpr const char* kUseCachingKey = "DNS_Server_Use_Caching";
inline constexpr const char* kDnsServersKey = "DNS_Server_DNS_Servers";
inline constexpr const char* kSaveToDbKey = "DNS_Server_SavetoDB";
// Two more keys, read by the service only (the manager neither shows nor writes them): the
// clients answered, a list of networks with the value rules of the server list ("local" for
// loopback and the directly connected networks, the default); the identical UDP responses per
// second to one client network before the rest go truncated (0: no limit; default 20).
inline constexpr const char* kAllowedClientsKey = "DNS_Server_Allowed_Clients";
inline constexpr const char* kRateLimitKey = "DNS_Server_Rate_Limit";
// Two more read by the service only: the bounds of the cache folder, files and bytes of
// their content (value rules: ConfigTextToBound).
inline constexpr const char* kCacheMaxEntriesKey = "DNS_Server_Cache_Max_Entries";
inline constexpr const char* kCacheMaxBytesKey = "DNS_Server_Cache_Max_Bytes";

// The value every failed, missing or empty read gives.
inline constexpr const char* kMissingConfigValue = "-1";

// Reads the value of `key` (trimmed first). Returns "-1" when there is no row, the value is
// empty or NULL, or anything fails (no table, locked database, ...); never throws. A value
// found is returned as stored, not trimmed.
std::string get_val_from_config(SqliteDatabase& db, const std::string& key);

// Stores `value` (trimmed) under `key` (trimmed): updates every row of the key, or inserts one
// row when there is none. Failures are silent; the stored value then stays as it was.
void write_to_config(SqliteDatabase& db, const std::string& key, const std::string& value);

// A setting's text that cannot be converted to what its reader needs; the message names it.
class ConfigConversionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Removes every leading and trailing character whose code is 32 or less.
std::string TrimConfigText(const std::string& text);

// Boolean text: a decimal number (sign and fraction allowed: "-1", "0", "2", "0.5") is true
// when not zero; otherwise "true"/"false" in any letter case. Anything else throws
// ConfigConversionError ("'yes' is not a valid boolean value").
bool ConfigTextToBool(const std::string& text);

// Port text: a whole base-10 integer with optional sign, no blanks, within the range of int.
// Anything else throws ConfigConversionError ("'x' is not a valid integer value"). No range
// check against 1..65535 here; the server's start refuses such ports.
int ConfigTextToPort(const std::string& text);

// Bound text: a whole base-10 number above zero, with an optional "+", no blanks, at most
// 2^63 - 1. Anything else (the missing value "-1", 0, a negative number, a fraction, text, a
// number too large) gives `fallback`: a bound that cannot be read keeps the default.
uint64_t ConfigTextToBound(const std::string& text, uint64_t fallback);

// Server list text: items separated by commas and by runs of blanks and control characters;
// an item starting with a double quote runs to the matching quote ("" stands for one quote)
// and may hold commas and blanks; a comma at the very end adds one empty item.
std::vector<std::string> SplitServerList(const std::string& text);

}  // namespace varnel
