#pragma once
// One question entry or resource record: owner name, type, class, TTL and the framing on the
// wire. The record types override BuildData/ParseData for their RDATA.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "dnsmessage/dns_types.h"
#include "platform/byte_array.h"

namespace varnel {

class TclDnsRecord {
 public:
  TclDnsRecord() = default;
  virtual ~TclDnsRecord() = default;
  TclDnsRecord(const TclDnsRecord&) = delete;
  TclDnsRecord& operator=(const TclDnsRecord&) = delete;

  // Copies Name, RecordType, RecordClass, TTL and DataLength from any record; the type
  // classes also copy their own fields when the source is of their class.
  virtual void Assign(const TclDnsRecord& source);
  // A new object of this record's own class with all its fields.
  std::unique_ptr<TclDnsRecord> Clone() const;

  TclDnsRecordClass RecordClass() const { return recordClass_; }
  void SetRecordClass(TclDnsRecordClass value) { recordClass_ = value; }
  int RecordType() const { return recordType_; }
  void SetRecordType(int value) { recordType_ = value; }
  // Dotted text without a trailing dot; empty for the root.
  const std::string& Name() const { return name_; }
  void SetName(const std::string& value) { name_ = value; }
  uint32_t TTL() const { return ttl_; }
  void SetTTL(uint32_t value) { ttl_ = value; }
  // RDLENGTH read by the last Parse, or the RDATA bytes written by the last Build.
  int DataLength() const { return dataLength_; }
  void SetDataLength(int value) { dataLength_ = value; }

  // Question entry: name, type, class.
  void BuildQuery(TclByteArray& destination, int& index) const;
  void ParseQuery(const TclByteArray& source, int& index);
  // Resource record: question fields, TTL, RDLENGTH and RDATA. Parse raises the
  // datagram-size error when the RDATA passes the buffer or the type reads past RDLENGTH,
  // and skips RDATA bytes the type leaves unread.
  void Build(TclByteArray& destination, int& index);
  void Parse(const TclByteArray& source, int& index);
  // Build without noting DataLength (for a record others share); returns the RDATA bytes.
  int Write(TclByteArray& destination, int& index) const;
  // Keeps the record's wire form (as Write gives it), which Write then copies: for a record
  // that is never changed again, such as one of a zone kept in memory and shared read-only.
  // Assign forgets it; a copy (Clone) starts without it. A record that cannot be encoded
  // keeps nothing and fails each Write as before.
  void Freeze();

  // RDATA of the record's type; the plain record writes and reads nothing. BuildData raises
  // EclDnsError code 2 for a field it cannot encode.
  virtual void BuildData(TclByteArray& destination, int& index) const;
  virtual void ParseData(const TclByteArray& source, int& index);

  // Writes a dotted name in full (no compression). An empty name or "." is the root. A label
  // longer than 63 bytes, an empty label or a name longer than 255 bytes raises code 2.
  static void WriteDomainName(const std::string& name, TclByteArray& destination, int& index);
  // Reads a name, following compression pointers into the whole message in `source`. Only
  // names the writer can write back are read: a label longer than 63 bytes (the reserved
  // length prefixes 01 and 10), a name longer than 255 bytes on the wire, a label that would
  // leave an empty label in the dotted text (one starting or ending with '.', or holding
  // ".."), or more than 128 pointers stop the read at once with the datagram-size error.
  static std::string ReadDomainName(const TclByteArray& source, int& index);
  // Reads the name at `index` of data[0, size) as ReadDomainName does (the same checks, the
  // same errors) and appends it to `key` in wire form, label lengths kept and letters folded
  // to lower case: two names give the same key exactly when they are the same labels without
  // regard to ASCII letter case (a dot inside a label is no label break). Returns the index
  // after the name.
  static int AppendDomainNameKey(const uint8_t* data, size_t size, int index, std::string& key);
  // A length byte and up to 255 bytes; an empty text or one of 256 bytes or more is written
  // as the single byte 0.
  static void WriteCharacterString(const std::string& text, TclByteArray& destination, int& index);
  // Reads one character-string, cut at its first zero byte; a length that does not fit in
  // this record's DataLength raises the datagram-size error.
  std::string ReadCharacterString(const TclByteArray& source, int& index) const;

 protected:
  // Virtual constructor used by Clone: a new, empty object of the same class.
  virtual std::unique_ptr<TclDnsRecord> Create() const;

 private:
  // The message parser reads the question fields once, picks the record class by their
  // type, and lets the record read the rest.
  friend class TclDnsMessage;
  void SetQueryFields(std::string&& name, int recordType, TclDnsRecordClass recordClass);
  // The same with the name as text, kept in the name's own storage.
  void SetQueryFields(const char* name, size_t nameLength, int recordType,
                      TclDnsRecordClass recordClass);
  // ReadDomainName into `text` (room for kMaxNameTextLength characters); returns its length.
  static constexpr size_t kMaxNameTextLength = 256;
  static size_t ReadDomainNameText(const TclByteArray& source, int& index, char* text);
  // TTL, RDLENGTH and RDATA, after the question fields.
  void ParseAfterQuery(const TclByteArray& source, int& index);

  // The wire form kept by Freeze, and its RDATA bytes.
  struct Frozen {
    TclByteArray bytes;
    int dataLength = 0;
  };

  TclDnsRecordClass recordClass_ = rcInternet;
  int recordType_ = 0;
  std::string name_;
  uint32_t ttl_ = 0;
  int dataLength_ = 0;
  std::unique_ptr<const Frozen> frozen_;
};

}  // namespace varnel
