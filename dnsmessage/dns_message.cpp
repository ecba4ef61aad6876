#include "dnsmessage/dns_message.h"

#include <utility>

#include "dnsmessage/internal/wire.h"

namespace varnel {

namespace {

// Messages up to the classic UDP size build without growing the buffer.
constexpr size_t kInitialBuildSize = 512;

}  // namespace

void TclDnsMessage::Assign(const TclDnsMessage& source) {
  if (&source == this) {
    return;
  }
  Clear();
  header_.Assign(source.header_);
  queries_.Assign(source.queries_);
  answers_.Assign(source.answers_);
  nameServers_.Assign(source.nameServers_);
  additionalRecords_.Assign(source.additionalRecords_);
}

void TclDnsMessage::Clear() {
  header_.Clear();
  queries_.Clear();
  answers_.Clear();
  nameServers_.Clear();
  additionalRecords_.Clear();
}

void TclDnsMessage::Build(TclByteArray& out) {
  header_.SetQueryCount(queries_.Count());
  header_.SetAnswerCount(answers_.Count());
  header_.SetNameServerCount(nameServers_.Count());
  header_.SetAdditionalCount(additionalRecords_.Count());

  TclByteArray buffer;
  buffer.reserve(kInitialBuildSize);
  int index = 0;
  header_.Build(buffer, index);
  for (const TclDnsRecord& query : queries_) {
    query.BuildQuery(buffer, index);
  }
  for (TclDnsRecordList* section : {&answers_, &nameServers_, &additionalRecords_}) {
    for (TclDnsRecord& record : *section) {
      record.Build(buffer, index);
    }
  }
  out.insert(out.end(), buffer.begin(), buffer.begin() + index);
}

void TclDnsMessage::Parse(const uint8_t* data, size_t size) {
  Parse(TclByteArray(data, data + size));
}

void TclDnsMessage::Parse(const TclByteArray& in) {
  Clear();
  int index = 0;
  header_.Parse(in, index);
  // A question is added once its name, type and class have been read; a resource record is
  // added before its own fields are read, so a failed one stays as the section's last item.
  for (int i = 0; i < header_.QueryCount(); ++i) {
    std::unique_ptr<TclDnsRecord> query = CreateRecord(in, index);
    TclDnsRecord& added = queries_.Items(queries_.Add(std::move(query)));
    added.ParseQuery(in, index);
  }
  const std::pair<int, TclDnsRecordList*> sections[] = {
      {header_.AnswerCount(), &answers_},
      {header_.NameServerCount(), &nameServers_},
      {header_.AdditionalCount(), &additionalRecords_},
  };
  for (const auto& [count, section] : sections) {
    for (int i = 0; i < count; ++i) {
      std::unique_ptr<TclDnsRecord> record = CreateRecord(in, index);
      TclDnsRecord& added = section->Items(section->Add(std::move(record)));
      added.Parse(in, index);
    }
  }
  CheckResponseCode(header_.ResponseCode());
}

std::unique_ptr<TclDnsRecord> TclDnsMessage::CreateRecordByType(int recordType) const {
  return varnel::CreateRecordByType(recordType);
}

std::unique_ptr<TclDnsRecord> TclDnsMessage::CreateRecord(const TclByteArray& source,
                                                          int index) const {
  TclDnsRecord probe;
  probe.ParseQuery(source, index);
  return CreateRecordByType(probe.RecordType());
}

void TclDnsMessage::CheckResponseCode(int errorCode) {
  if (errorCode != 0) {
    throw EclDnsError(errorCode);
  }
}

}  // namespace varnel
