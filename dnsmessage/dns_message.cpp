#include "dnsmessage/dns_message.h"

#include <algorithm>
#include <string>
#include <utility>

#include "dnsmessage/internal/wire.h"

namespace varnel {

namespace {

// Messages up to the classic UDP size build without growing the buffer.
constexpr size_t kInitialBuildSize = 512;
// The smallest question (root name, type, class) and resource record (and TTL, RDLENGTH):
// a section's storage is reserved for no more entries than the bytes left can hold.
constexpr size_t kMinQuestionSize = 5;
constexpr size_t kMinRecordSize = 11;
// A record as CreateRecordByType makes it for a type code that has a class of its own, or
// none: a kept question record of that class is made equal to it before it is used again.
const TclDnsRecord* BlankRecord(int recordType) {
  static const TclDnsARecord a;
  static const TclDnsNSRecord ns;
  static const TclDnsCNAMERecord cname;
  static const TclDnsSOARecord soa;
  static const TclDnsPTRRecord ptr;
  static const TclDnsMXRecord mx;
  static const TclDnsTXTRecord txt;
  static const TclDnsAAAARecord aaaa;
  switch (recordType) {
    case DnsTypeA:
      return &a;
    case DnsTypeNS:
      return &ns;
    case DnsTypeCNAME:
      return &cname;
    case DnsTypeSOA:
      return &soa;
    case DnsTypePTR:
      return &ptr;
    case DnsTypeMX:
      return &mx;
    case DnsTypeTXT:
      return &txt;
    case DnsTypeAAAA:
      return &aaaa;
    default:
      return nullptr;
  }
}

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

void TclDnsMessage::Reset() {
  header_.Reset();
  KeepQuestionRecord();
  answers_.Clear();
  nameServers_.Clear();
  additionalRecords_.Clear();
}

void TclDnsMessage::Build(TclByteArray& out) {
  header_.SetQueryCount(queries_.Count());
  header_.SetAnswerCount(answers_.Count());
  header_.SetNameServerCount(nameServers_.Count());
  header_.SetAdditionalCount(additionalRecords_.Count());

  // Written straight into `out`, which is given room for a classic UDP message at once (so
  // the writes rarely grow it) and cut to what was written at the end; a record that cannot
  // be encoded takes back everything appended.
  const size_t start = out.size();
  out.resize(start + kInitialBuildSize);
  int index = static_cast<int>(start);
  try {
    header_.Build(out, index);
    for (const TclDnsRecord& query : queries_) {
      query.BuildQuery(out, index);
    }
    for (TclDnsRecordList* section : {&answers_, &nameServers_, &additionalRecords_}) {
      section->Build(out, index);
    }
  } catch (...) {
    out.resize(start);
    throw;
  }
  out.resize(static_cast<size_t>(index));
}

bool TclDnsMessage::ReadQuestionKey(const uint8_t* data, size_t size, std::string& key) {
  constexpr size_t kHeaderSize = 12;
  if (size < kHeaderSize) {
    return false;
  }
  const int count = data[4] << 8 | data[5];
  size_t index = kHeaderSize;
  try {
    for (int i = 0; i < count; ++i) {
      index = static_cast<size_t>(
          TclDnsRecord::AppendDomainNameKey(data, size, static_cast<int>(index), key));
      if (index + 4 > size) {
        return false;
      }
      key.append(reinterpret_cast<const char*>(data + index), 4);
      index += 4;
    }
  } catch (const EclDnsError&) {
    return false;
  }
  return true;
}

void TclDnsMessage::Parse(const uint8_t* data, size_t size) {
  Parse(TclByteArray(data, data + size));
}

void TclDnsMessage::Parse(const TclByteArray& in) {
  // The header's Parse clears it (new ID) only when it is cut short.
  KeepQuestionRecord();
  answers_.Clear();
  nameServers_.Clear();
  additionalRecords_.Clear();
  int index = 0;
  header_.Parse(in, index);
  // Each entry's name, type and class are read once, then the record of that type is made.
  // A question is added once they have been read; a resource record is added before the
  // rest of its fields are read, so a failed one stays as the section's last item.
  const size_t remaining = in.size() - static_cast<size_t>(index);
  queries_.Reserve(static_cast<int>(
      std::min<size_t>(static_cast<size_t>(header_.QueryCount()), remaining / kMinQuestionSize)));
  for (int i = 0; i < header_.QueryCount(); ++i) {
    queries_.Add(ReadQuestion(in, index));
  }
  const std::pair<int, TclDnsRecordList*> sections[] = {
      {header_.AnswerCount(), &answers_},
      {header_.NameServerCount(), &nameServers_},
      {header_.AdditionalCount(), &additionalRecords_},
  };
  for (const auto& [count, section] : sections) {
    section->Reserve(
        static_cast<int>(std::min<size_t>(static_cast<size_t>(count), remaining / kMinRecordSize)));
    for (int i = 0; i < count; ++i) {
      TclDnsRecord& added = section->Items(section->Add(ReadEntry(in, index)));
      added.ParseAfterQuery(in, index);
    }
  }
  CheckResponseCode(header_.ResponseCode());
}

std::unique_ptr<TclDnsRecord> TclDnsMessage::ReadEntry(const TclByteArray& source,
                                                       int& index) const {
  std::string name = TclDnsRecord::ReadDomainName(source, index);
  const int recordType = wire::Read16(source, index);
  const TclDnsRecordClass recordClass = WireToRecordClass(wire::Read16(source, index));
  std::unique_ptr<TclDnsRecord> record = CreateRecordByType(recordType);
  record->SetQueryFields(std::move(name), recordType, recordClass);
  return record;
}

std::unique_ptr<TclDnsRecord> TclDnsMessage::ReadQuestion(const TclByteArray& source, int& index) {
  // Only where the record classes are CreateRecordByType's own (no subclass picks others).
  if (!keptQuestion_ || typeid(*this) != typeid(TclDnsMessage)) {
    return ReadEntry(source, index);
  }
  char name[TclDnsRecord::kMaxNameTextLength];
  const size_t nameLength = TclDnsRecord::ReadDomainNameText(source, index, name);
  const int recordType = wire::Read16(source, index);
  const TclDnsRecordClass recordClass = WireToRecordClass(wire::Read16(source, index));
  std::unique_ptr<TclDnsRecord> record;
  if (const TclDnsRecord* blank = BlankRecord(recordType)) {
    record = TakeKeptRecord(typeid(*blank));
    if (record) {
      record->Assign(*blank);
    }
  }
  if (!record) {
    record = CreateRecordByType(recordType);
  }
  record->SetQueryFields(name, nameLength, recordType, recordClass);
  return record;
}

std::unique_ptr<TclDnsRecord> TclDnsMessage::CopyQuestion(const TclDnsRecord& question) {
  std::unique_ptr<TclDnsRecord> copy = TakeKeptRecord(typeid(question));
  if (!copy) {
    return question.Clone();
  }
  // Assign copies every field of the record's class, as Clone does into a new object.
  copy->Assign(question);
  return copy;
}

void TclDnsMessage::KeepQuestionRecord() {
  // The latest question's record: the next message most likely asks for the same type.
  if (std::unique_ptr<TclDnsRecord> first = queries_.TakeFirstOwned()) {
    keptQuestion_ = std::move(first);
  }
  queries_.Clear();
}

std::unique_ptr<TclDnsRecord> TclDnsMessage::TakeKeptRecord(const std::type_info& type) {
  if (!keptQuestion_) {
    return nullptr;
  }
  const TclDnsRecord& kept = *keptQuestion_;
  if (typeid(kept) == type) {
    return std::move(keptQuestion_);
  }
  return nullptr;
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
