#pragma once
// Picks the persister of a record type and converts between one record line and a record.

#include <memory>
#include <string>

#include "dnsmessage/dns_record.h"
#include "zonefiles/record_persister.h"

namespace varnel {

class TclDnsRecordPersisterFactory {
 public:
  virtual ~TclDnsRecordPersisterFactory() = default;

  // The persister of a type code (1, 2, 5, 6, 12, 15, 16, 28); any other code raises
  // EclDnsServerError "Server failure".
  virtual std::unique_ptr<TclDnsRecordPersister> CreatePersister(int recordType) const;
  // The persister chosen by the record object's class; a record of a class without one (a
  // plain TclDnsRecord) raises "Server failure".
  virtual std::unique_ptr<TclDnsRecordPersister> CreatePersister(const TclDnsRecord& record) const;

  // One line of text to a new record. The type name is read without regard to letter case,
  // and a decimal type code works too. Fewer than 3 fields raise "Server failure".
  std::unique_ptr<TclDnsRecord> LoadRecord(const std::string& source) const;
  // A record to one line of text.
  std::string SaveRecord(const TclDnsRecord& record) const;

  // True when the record has a persister and its line reads back as the same fields, so a
  // file holding it loads again.
  bool CanSaveRecord(const TclDnsRecord& record) const;
  // SaveRecord into `line` when CanSaveRecord; false otherwise (`line` then unspecified).
  bool SaveRecordIfLoadable(const TclDnsRecord& record, std::string& line) const;
};

}  // namespace varnel
