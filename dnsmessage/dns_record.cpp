#include "dnsmessage/dns_record.h"

#include <cstring>
#include <string_view>
#include <utility>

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
  frozen_.reset();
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
  dataLength_ = Write(destination, index);
}

int TclDnsRecord::Write(TclByteArray& destination, int& index) const {
  if (frozen_) {
    wire::WriteBytes(destination, index, frozen_->bytes.data(),
                     static_cast<int>(frozen_->bytes.size()));
    return frozen_->dataLength;
  }
  BuildQuery(destination, index);
  wire::Write32(destination, index, ttl_);
  const int lengthIndex = index;
  wire::Write16(destination, index, 0);
  const int dataStart = index;
  BuildData(destination, index);
  const int dataLength = index - dataStart;
  int placeholder = lengthIndex;
  wire::Write16(destination, placeholder, static_cast<uint32_t>(dataLength));
  return dataLength;
}

void TclDnsRecord::Freeze() {
  auto frozen = std::make_unique<Frozen>();
  int index = 0;
  try {
    frozen->dataLength = Write(frozen->bytes, index);
  } catch (const EclDnsError&) {
    return;
  }
  frozen->bytes.resize(static_cast<size_t>(index));
  frozen_ = std::move(frozen);
}

void TclDnsRecord::Parse(const TclByteArray& source, int& index) {
  ParseQuery(source, index);
  ParseAfterQuery(source, index);
}

void TclDnsRecord::SetQueryFields(std::string&& name, int recordType,
                                  TclDnsRecordClass recordClass) {
  name_ = std::move(name);
  recordType_ = recordType;
  recordClass_ = recordClass;
}

void TclDnsRecord::SetQueryFields(const char* name, size_t nameLength, int recordType,
                                  TclDnsRecordClass recordClass) {
  name_.assign(name, nameLength);
  recordType_ = recordType;
  recordClass_ = recordClass;
}

void TclDnsRecord::ParseAfterQuery(const TclByteArray& source, int& index) {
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
  std::string_view text = name;
  if (!text.empty() && text.back() == '.') {
    text.remove_suffix(1);
  }
  if (text.empty()) {
    wire::Write8(destination, index, 0);
    return;
  }
  // Each label's length byte takes the place of the dot before it: the text's bytes plus
  // the first length byte and the final zero.
  const size_t wireLength = text.size() + 2;
  if (wireLength > kMaxNameLength) {
    throw EclDnsError(DnsErrorServerFailure);
  }
  const size_t sizeBefore = destination.size();
  uint8_t* out = wire::Room(destination, index, static_cast<int>(wireLength));
  // The text goes one byte on; each dot then becomes the length of the label after it.
  std::memcpy(out + 1, text.data(), text.size());
  size_t start = 0;  // the current label's first byte in the text
  while (true) {
    const size_t end = NextDot(text, start);
    const bool last = end == text.size();
    // An empty label (leading dot, two dots in a row, a second trailing dot) would end the
    // name early on the wire and garble the rest.
    const size_t length = end - start;
    if (length == 0 || length > kMaxLabelLength) {
      destination.resize(sizeBefore);
      throw EclDnsError(DnsErrorServerFailure);
    }
    out[start] = static_cast<uint8_t>(length);
    if (last) {
      break;
    }
    start = end + 1;
  }
  out[wireLength - 1] = 0;
  index += static_cast<int>(wireLength);
}

namespace {

// Raises the datagram-size error unless `count` bytes are available at `index` of `size`.
inline void RequireBytes(size_t size, int index, int count) {
  if (index < 0 || static_cast<size_t>(index) + static_cast<size_t>(count) > size) {
    wire::ThrowInvalidSize();
  }
}

// Reads the name at `index` of data[0, size), following compression pointers, and calls
// onLabel(label, length) for each step: every label, and a zero length where a pointer leads
// to a zero byte. Only names the writer can write back are read: a label longer than 63 bytes
// (the reserved length prefixes 01 and 10), a name longer than 255 bytes on the wire, a label
// that would leave an empty label in the dotted text (one starting or ending with '.', or
// holding ".."), or more than 128 pointers stop the read at once with the datagram-size
// error. Returns the index after the name where it stands in the data.
template <typename OnLabel>
int WalkDomainName(const uint8_t* data, size_t size, int index, OnLabel&& onLabel) {
  size_t wireLength = 1;  // the final zero byte
  int returnIndex = -1;
  int position = index;
  int pointers = 0;
  RequireBytes(size, position, 1);
  while (true) {
    uint8_t byte = data[position];
    while ((byte & 0xC0) == 0xC0) {
      RequireBytes(size, position, 2);
      if (returnIndex < 0) {
        returnIndex = position + 2;
      }
      if (++pointers > kMaxPointers) {
        wire::ThrowInvalidSize();
      }
      position = ((byte & 0x3F) << 8) | data[position + 1];
      if (static_cast<size_t>(position) >= size) {
        wire::ThrowInvalidSize();
      }
      byte = data[position];
    }
    // 64 to 191 (the reserved prefixes 01 and 10) is no label length the writer knows.
    const int length = byte;
    if (length > static_cast<int>(kMaxLabelLength)) {
      wire::ThrowInvalidSize();
    }
    RequireBytes(size, position + 1, length);
    const char* label = reinterpret_cast<const char*>(data) + position + 1;
    if (length != 0) {
      wireLength += 1 + static_cast<size_t>(length);
      if (wireLength > kMaxNameLength) {
        wire::ThrowInvalidSize();
      }
      // A dot at either end of the label, or two in a row, would be an empty label in the
      // dotted text. Most labels hold no dot at all.
      if (NextDot(std::string_view(label, static_cast<size_t>(length)), 0) !=
              static_cast<size_t>(length) &&
          (label[0] == '.' || label[length - 1] == '.' ||
           std::string_view(label, static_cast<size_t>(length)).find("..") !=
               std::string_view::npos)) {
        wire::ThrowInvalidSize();
      }
      position += 1 + length;
    }
    onLabel(label, static_cast<size_t>(length));
    if (static_cast<size_t>(position) >= size || data[position] == 0) {
      break;
    }
  }
  return returnIndex >= 0 ? returnIndex : position + 1;
}

}  // namespace

std::string TclDnsRecord::ReadDomainName(const TclByteArray& source, int& index) {
  char text[kMaxNameTextLength];
  const size_t length = ReadDomainNameText(source, index, text);
  return std::string(text, length);
}

size_t TclDnsRecord::ReadDomainNameText(const TclByteArray& source, int& index, char* text) {
  // The dotted text: at most 255 wire bytes give at most 254 characters, and one more for
  // the dot of a final pointer that leads to a zero byte.
  static_assert(kMaxNameTextLength >= kMaxNameLength + 1);
  size_t textLength = 0;
  index =
      WalkDomainName(source.data(), source.size(), index, [&](const char* label, size_t length) {
        std::memcpy(text + textLength, label, length);
        textLength += length;
        text[textLength++] = '.';
      });
  // Without its one trailing dot.
  return textLength - 1;
}

int TclDnsRecord::AppendDomainNameKey(const uint8_t* data, size_t size, int index,
                                      std::string& key) {
  index = WalkDomainName(data, size, index, [&](const char* label, size_t length) {
    if (length == 0) {
      return;
    }
    key.push_back(static_cast<char>(length));
    for (size_t i = 0; i < length; ++i) {
      key.push_back(LowerAscii(label[i]));
    }
  });
  key.push_back('\0');
  return index;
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
  // Cut at the first zero byte.
  const void* zero = std::memchr(start, 0, static_cast<size_t>(length));
  const size_t kept = zero == nullptr ? static_cast<size_t>(length)
                                      : static_cast<size_t>(static_cast<const char*>(zero) - start);
  return std::string(start, kept);
}

}  // namespace varnel
