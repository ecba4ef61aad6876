#include "dnsmessage/dns_record.h"

#include "dnsmessage/dns_error.h"
#include "dnsmessage/internal/wire.h"

namespace varnel {

namespace {

// Wire limits of RFC 1035 that the builder enforces.
constexpr size_t kMaxLabelLength = 63;
constexpr size_t kMaxNameLength = 255;
// Compression pointers followed while reading one name; a loop ends here.
constexpr int kMaxPointers = 128;

}  // namespace

void TclDnsRecord::Assign(const TclDnsRecord& source) {
  if (&source == this) {
    return;
  }
  name_ = source.name_;
  recordType_ = source.recordType_;
  recordClass_ = source.recordClass_;
  ttl_ = source.ttl_;
  dataLength_ = source.dataLength_;
}

std::unique_ptr<TclDnsRecord> TclDnsRecord::Create() const {
  return std::make_unique<TclDnsRecord>();
}

std::unique_ptr<TclDnsRecord> TclDnsRecord::Clone() const {
  std::unique_ptr<TclDnsRecord> copy = Create();
  copy->Assign(*this);
  return copy;
}

void TclDnsRecord::BuildQuery(TclByteArray& destination, int& index) const {
  WriteDomainName(name_, destination, index);
  wire::Write16(destination, index, static_cast<uint32_t>(recordType_));
  wire::Write16(destination, index, static_cast<uint32_t>(RecordClassToWire(recordClass_)));
}

void TclDnsRecord::ParseQuery(const TclByteArray& source, int& index) {
  name_ = ReadDomainName(source, index);
  recordType_ = wire::Read16(source, index);
  recordClass_ = WireToRecordClass(wire::Read16(source, index));
}

void TclDnsRecord::Build(TclByteArray& destination, int& index) {
  BuildQuery(destination, index);
  wire::Write32(destination, index, ttl_);
  const int lengthIndex = index;
  wire::Write16(destination, index, 0);
  const int dataStart = index;
  BuildData(destination, index);
  dataLength_ = index - dataStart;
  int placeholder = lengthIndex;
  wire::Write16(destination, placeholder, static_cast<uint32_t>(dataLength_));
}

void TclDnsRecord::Parse(const TclByteArray& source, int& index) {
  ParseQuery(source, index);
  ttl_ = wire::Read32(source, index);
  dataLength_ = wire::Read16(source, index);
  const int dataStart = index;
  wire::Require(source, dataStart, dataLength_);
  index = dataStart + dataLength_;
  // The type reads with its own index; unread RDATA bytes are skipped.
  int dataIndex = dataStart;
  ParseData(source, dataIndex);
  if (dataIndex > dataStart + dataLength_) {
    throw EclDnsError::InvalidSize();
  }
}

void TclDnsRecord::BuildData(TclByteArray&, int&) const {}

void TclDnsRecord::ParseData(const TclByteArray&, int&) {}

void TclDnsRecord::WriteDomainName(const std::string& name, TclByteArray& destination, int& index) {
  // One trailing dot adds nothing; "" and "." are the root.
  std::string_view rest = name;
  if (!rest.empty() && rest.back() == '.') {
    rest.remove_suffix(1);
  }
  TclByteArray encoded;
  encoded.reserve(rest.size() + 2);
  while (!rest.empty()) {
    const size_t dot = rest.find('.');
    const std::string_view label = rest.substr(0, dot);
    // An empty label would end the name early on the wire and garble the rest.
    if (label.empty() || label.size() > kMaxLabelLength) {
      throw EclDnsError(DnsErrorServerFailure);
    }
    encoded.push_back(static_cast<uint8_t>(label.size()));
    encoded.insert(encoded.end(), label.begin(), label.end());
    rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
    if (dot != std::string_view::npos && rest.empty()) {
      throw EclDnsError(DnsErrorServerFailure);  // "a..": a second trailing dot
    }
  }
  encoded.push_back(0);
  if (encoded.size() > kMaxNameLength) {
    throw EclDnsError(DnsErrorServerFailure);
  }
  wire::WriteBytes(destination, index, encoded.data(), static_cast<int>(encoded.size()));
}

std::string TclDnsRecord::ReadDomainName(const TclByteArray& source, int& index) {
  const int size = static_cast<int>(source.size());
  std::string result;
  int returnIndex = -1;
  int position = index;
  int pointers = 0;
  wire::Require(source, position, 1);
  while (true) {
    uint8_t byte = source[position];
    while ((byte & 0xC0) == 0xC0) {
      wire::Require(source, position, 2);
      if (returnIndex < 0) {
        returnIndex = position + 2;
      }
      if (++pointers > kMaxPointers) {
        throw EclDnsError::InvalidSize();
      }
      position = ((byte & 0x3F) << 8) | source[position + 1];
      if (position >= size) {
        throw EclDnsError::InvalidSize();
      }
      byte = source[position];
    }
    // Length 0 to 191: the reserved prefixes 01 and 10 are read as plain lengths.
    const int length = byte;
    wire::Require(source, position + 1, length);
    result.append(reinterpret_cast<const char*>(source.data()) + position + 1,
                  static_cast<size_t>(length));
    result.push_back('.');
    if (length != 0) {
      position += 1 + length;
    }
    if (position >= size || source[position] == 0) {
      break;
    }
  }
  result.pop_back();
  index = returnIndex >= 0 ? returnIndex : position + 1;
  return result;
}

void TclDnsRecord::WriteCharacterString(const std::string& text, TclByteArray& destination,
                                        int& index) {
  const int length = (!text.empty() && text.size() <= 255) ? static_cast<int>(text.size()) : 0;
  wire::Write8(destination, index, static_cast<uint32_t>(length));
  wire::WriteBytes(destination, index, reinterpret_cast<const uint8_t*>(text.data()), length);
}

std::string TclDnsRecord::ReadCharacterString(const TclByteArray& source, int& index) const {
  const int length = wire::Read8(source, index);
  if (length == 0) {
    return std::string();
  }
  if (length + 1 > dataLength_) {
    throw EclDnsError::InvalidSize();
  }
  wire::Require(source, index, length);
  const char* start = reinterpret_cast<const char*>(source.data()) + index;
  index += length;
  std::string text(start, static_cast<size_t>(length));
  const size_t zero = text.find('\0');
  if (zero != std::string::npos) {
    text.resize(zero);
  }
  return text;
}

}  // namespace varnel
