#pragma once
// Persisters turn one record line's fields into a record object and back, one class per
// record type. Fields: 0 owner name, 1 type name, 2 TTL, then the type's own fields.

#include <memory>

#include "dnsmessage/dns_record.h"
#include "zonefiles/line_syntax.h"

namespace varnel {

class TclDnsRecordPersister {
 public:
  virtual ~TclDnsRecordPersister() = default;

  // A new, empty record of the persister's type.
  virtual std::unique_ptr<TclDnsRecord> NewRecord() const = 0;
  // Builds a record from the fields of one line (Name from field 0, TTL from field 2; the
  // type classes check their field count first and read their fields from field 3 on).
  virtual std::unique_ptr<TclDnsRecord> LoadRecord(const TclStringList& parameters) const;
  // Appends Name, the type name and the TTL (the type classes then add their fields).
  virtual void SaveRecord(const TclDnsRecord& record, TclStringList& destination) const;

 protected:
  // Raises "Server failure" when the line has fewer than `count` fields.
  static void CheckFieldCount(const TclStringList& parameters, size_t count);
};

// Number rules of record lines: 32-bit unsigned values are read as a signed 64-bit decimal of
// which the low 32 bits count (text that is no number reads as 0); a signed 32-bit value that
// is no number reads as `fallback`.
uint32_t ReadUnsignedField(const std::string& field);
int32_t ReadSignedField(const std::string& field, int32_t fallback);

class TclDnsARecordPersister : public TclDnsRecordPersister {
 public:
  std::unique_ptr<TclDnsRecord> NewRecord() const override;
  std::unique_ptr<TclDnsRecord> LoadRecord(const TclStringList& parameters) const override;
  void SaveRecord(const TclDnsRecord& record, TclStringList& destination) const override;
};

class TclDnsNSRecordPersister : public TclDnsRecordPersister {
 public:
  std::unique_ptr<TclDnsRecord> NewRecord() const override;
  std::unique_ptr<TclDnsRecord> LoadRecord(const TclStringList& parameters) const override;
  void SaveRecord(const TclDnsRecord& record, TclStringList& destination) const override;
};

class TclDnsCNAMERecordPersister : public TclDnsRecordPersister {
 public:
  std::unique_ptr<TclDnsRecord> NewRecord() const override;
  std::unique_ptr<TclDnsRecord> LoadRecord(const TclStringList& parameters) const override;
  void SaveRecord(const TclDnsRecord& record, TclStringList& destination) const override;
};

class TclDnsSOARecordPersister : public TclDnsRecordPersister {
 public:
  std::unique_ptr<TclDnsRecord> NewRecord() const override;
  std::unique_ptr<TclDnsRecord> LoadRecord(const TclStringList& parameters) const override;
  void SaveRecord(const TclDnsRecord& record, TclStringList& destination) const override;
};

class TclDnsPTRRecordPersister : public TclDnsRecordPersister {
 public:
  std::unique_ptr<TclDnsRecord> NewRecord() const override;
  std::unique_ptr<TclDnsRecord> LoadRecord(const TclStringList& parameters) const override;
  void SaveRecord(const TclDnsRecord& record, TclStringList& destination) const override;
};

class TclDnsMXRecordPersister : public TclDnsRecordPersister {
 public:
  std::unique_ptr<TclDnsRecord> NewRecord() const override;
  std::unique_ptr<TclDnsRecord> LoadRecord(const TclStringList& parameters) const override;
  void SaveRecord(const TclDnsRecord& record, TclStringList& destination) const override;
};

class TclDnsTXTRecordPersister : public TclDnsRecordPersister {
 public:
  std::unique_ptr<TclDnsRecord> NewRecord() const override;
  std::unique_ptr<TclDnsRecord> LoadRecord(const TclStringList& parameters) const override;
  void SaveRecord(const TclDnsRecord& record, TclStringList& destination) const override;
};

class TclDnsAAAARecordPersister : public TclDnsRecordPersister {
 public:
  std::unique_ptr<TclDnsRecord> NewRecord() const override;
  std::unique_ptr<TclDnsRecord> LoadRecord(const TclStringList& parameters) const override;
  void SaveRecord(const TclDnsRecord& record, TclStringList& destination) const override;
};

}  // namespace varnel
