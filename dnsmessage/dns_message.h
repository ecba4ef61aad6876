#pragma once
// One DNS message: header, question section and the three resource-record sections, with
// its wire form (RFC 1035; names written in full, read with compression pointers).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <typeinfo>

#include "dnsmessage/dns_error.h"
#include "dnsmessage/dns_message_header.h"
#include "dnsmessage/dns_record.h"
#include "dnsmessage/dns_record_list.h"
#include "dnsmessage/dns_records.h"
#include "dnsmessage/dns_types.h"
#include "platform/byte_array.h"

namespace varnel {

class TclDnsMessage {
 public:
  TclDnsMessage() = default;
  virtual ~TclDnsMessage() = default;
  TclDnsMessage(const TclDnsMessage&) = delete;
  TclDnsMessage& operator=(const TclDnsMessage&) = delete;
  TclDnsMessage(TclDnsMessage&&) = default;
  TclDnsMessage& operator=(TclDnsMessage&&) = default;

  TclDnsMessageHeader& Header() { return header_; }
  const TclDnsMessageHeader& Header() const { return header_; }
  TclDnsRecordList& Queries() { return queries_; }
  const TclDnsRecordList& Queries() const { return queries_; }
  TclDnsRecordList& Answers() { return answers_; }
  const TclDnsRecordList& Answers() const { return answers_; }
  TclDnsRecordList& NameServers() { return nameServers_; }
  const TclDnsRecordList& NameServers() const { return nameServers_; }
  TclDnsRecordList& AdditionalRecords() { return additionalRecords_; }
  const TclDnsRecordList& AdditionalRecords() const { return additionalRecords_; }

  // Clears this message, then copies the source's header and deep copies of its records.
  void Assign(const TclDnsMessage& source);
  // Clears the header (new ID) and empties the four sections.
  void Clear();
  // Resets the header (ID 0, no clock read) and empties the four sections, keeping their
  // storage (and the question records, which the next Parse or CopyQuestion fills again):
  // for a message object used again for another message.
  void Reset();
  // A copy of `question` for this message's question section, equal to question.Clone():
  // made in a question record this message kept from an earlier message when one of that
  // class is at hand, so a message object used again allocates none.
  std::unique_ptr<TclDnsRecord> CopyQuestion(const TclDnsRecord& question);

  // Sets the header's four counts from the sections and appends the whole wire form to
  // `out`. When a record cannot be encoded (EclDnsError code 2) nothing is appended.
  void Build(TclByteArray& out);
  // Clears, then reads a whole message. Malformed data raises EclDnsError -1 and keeps what
  // was read before; a nonzero RCODE raises EclDnsError with that code after a full parse.
  void Parse(const TclByteArray& in);
  void Parse(const uint8_t* data, size_t size);

  // The question section of the whole message in data[0, size) as comparable text: for each
  // entry its name as TclDnsRecord::AppendDomainNameKey gives it, then its type and class as
  // on the wire. Two messages ask the same questions exactly when their keys are equal. False
  // for data shorter than a header or a question that cannot be read.
  static bool ReadQuestionKey(const uint8_t* data, size_t size, std::string& key);

 protected:
  // The record object for a type code (CreateRecordByType by default).
  virtual std::unique_ptr<TclDnsRecord> CreateRecordByType(int recordType) const;
  // The record for the entry starting at `index`, chosen by its type; `index` is not moved.
  std::unique_ptr<TclDnsRecord> CreateRecord(const TclByteArray& source, int index) const;
  // Raises EclDnsError with `errorCode` when it is not 0.
  static void CheckResponseCode(int errorCode);

 private:
  // Reads an entry's name, type and class and returns the record of that type holding them.
  std::unique_ptr<TclDnsRecord> ReadEntry(const TclByteArray& source, int& index) const;
  // ReadEntry for the question section, in a kept question record where one fits.
  std::unique_ptr<TclDnsRecord> ReadQuestion(const TclByteArray& source, int& index);
  // Empties the question section, keeping its first record (when its own) for the next message.
  void KeepQuestionRecord();
  // The kept record when it is of exactly that class, or none.
  std::unique_ptr<TclDnsRecord> TakeKeptRecord(const std::type_info& type);

  TclDnsMessageHeader header_;
  TclDnsRecordList queries_;
  TclDnsRecordList answers_;
  TclDnsRecordList nameServers_;
  TclDnsRecordList additionalRecords_;
  std::unique_ptr<TclDnsRecord> keptQuestion_;
};

}  // namespace varnel
