#pragma once
// Reads, writes and lists zone files: one record line per record of the zone, nothing else.
// A zone's file name is derived from its name (see GetZoneFileName).

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "dnsmessage/dns_record_list.h"
#include "zonefiles/line_syntax.h"

namespace varnel {

class TclDnsZoneManager {
 public:
  // Works on a record list of its own, created on first use.
  TclDnsZoneManager();
  // Works on the caller's list, which it does not own.
  explicit TclDnsZoneManager(TclDnsRecordList& records);
  ~TclDnsZoneManager();
  TclDnsZoneManager(const TclDnsZoneManager&) = delete;
  TclDnsZoneManager& operator=(const TclDnsZoneManager&) = delete;

  // Folder of the zone files; may be relative; empty means the current folder.
  const std::string& ZonePath() const { return zonePath_; }
  void SetZonePath(const std::string& value) { zonePath_ = value; }
  // The supplied list, or the manager's own one.
  TclDnsRecordList& Records();

  // The file name of a zone: ASCII letters folded to lower case, "." written as "_", "_" as
  // "__", and the bytes that a file name cannot hold or that would leave the folder ('/',
  // NUL) and the escape character '%' as '%' and two lower-case hex digits; then ".txt".
  // An empty name raises EclDnsServerError "No such name".
  static std::string GetZoneFileName(const std::string& zoneName);
  // GetZoneFileName appended to `fileName`.
  static void AppendZoneFileName(const std::string& zoneName, std::string& fileName);
  // Room for a prefix of up to 32 bytes and the zone file name of any name that can have one.
  static constexpr size_t kFileNameBufferSize = 32 + 3 * 255 + 8;
  // GetZoneFileName written into `buffer` after the `prefix` bytes already there (at most
  // 32), without the heap: the whole file name from the buffer's start, or empty when it is
  // too long to exist (IsFileNameTooLong). An empty name raises "No such name".
  static std::string_view WriteZoneFileName(const std::string& zoneName,
                                            char (&buffer)[kFileNameBufferSize], size_t prefix);
  // The length of the name WriteZoneFileName writes without a prefix, found without writing
  // it; 0 when it is too long to exist. An empty name raises "No such name".
  static size_t ZoneFileNameLength(const std::string& zoneName);
  // The zone name of a file name: what stands before the first '.', with "__" read as "_",
  // "_" followed by a character as "." and that character, a "_" at the end dropped, and
  // "%" with two hex digits as that byte. An empty name raises "No such name".
  static std::string GetZoneName(const std::string& fileName);
  // True when a file of this name cannot exist in a folder (longer than the file system
  // allows).
  static bool IsFileNameTooLong(const std::string& fileName);

  // Clears the list, then adds the zone name of every visible regular file "*.txt" of the
  // zone folder, in the order the folder lists them. A missing folder gives an empty list.
  void ListZones(TclStringList& zoneNames) const;
  // Loads the zone's file when there is one, found without regard to ASCII letter case;
  // when there is none (also when its name is too long to exist), Records stay unchanged.
  void Load(const std::string& zoneName);
  // Empties Records, then appends a record for each line of the file, in file order. A line
  // that breaks the format raises "Server failure"; the records before it stay.
  void LoadFromFile(const std::string& fileName);
  // Nothing when Records are empty; else creates the zone folder (with its parents) and
  // writes the zone's file.
  void Save(const std::string& zoneName);
  // Nothing when Records are empty; else replaces the file with one line per record. A
  // record without a persister, or whose line would not read back unchanged (also a first
  // line that would read as a byte-order mark), raises "Server failure" and the file stays
  // as it was.
  void SaveToFile(const std::string& fileName);

  // The path of a zone's file in the zone folder: an existing file whose name matches
  // without regard to ASCII letter case when there is one, else the folded name. Empty when
  // the name is too long to exist.
  std::string ZoneFilePath(const std::string& zoneName) const;
  // The folder joined with a file name.
  static std::string JoinPath(const std::string& folder, const std::string& fileName);

 private:
  std::string zonePath_;
  TclDnsRecordList* records_ = nullptr;
  std::unique_ptr<TclDnsRecordList> ownRecords_;
};

}  // namespace varnel
