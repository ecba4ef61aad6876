#include "dnsmessage/internal/wire.h"

#include <charconv>
#include <cstring>

#include "dnsmessage/dns_error.h"

namespace varnel::wire {

void WriteBytes(TclByteArray& destination, int& index, const uint8_t* data, int size) {
  if (size <= 0) {
    return;
  }
  const size_t end = static_cast<size_t>(index) + static_cast<size_t>(size);
  if (destination.size() < end) {
    destination.resize(end);
  }
  std::memcpy(destination.data() + index, data, static_cast<size_t>(size));
  index += size;
}

void Write8(TclByteArray& destination, int& index, uint32_t value) {
  const uint8_t byte = static_cast<uint8_t>(value);
  WriteBytes(destination, index, &byte, 1);
}

void Write16(TclByteArray& destination, int& index, uint32_t value) {
  const uint8_t bytes[2] = {static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
  WriteBytes(destination, index, bytes, 2);
}

void Write32(TclByteArray& destination, int& index, uint32_t value) {
  const uint8_t bytes[4] = {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
                            static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
  WriteBytes(destination, index, bytes, 4);
}

void Require(const TclByteArray& source, int index, int size) {
  if (index < 0 || size < 0 ||
      static_cast<size_t>(index) + static_cast<size_t>(size) > source.size()) {
    throw EclDnsError::InvalidSize();
  }
}

uint8_t Read8(const TclByteArray& source, int& index) {
  Require(source, index, 1);
  return source[index++];
}

uint16_t Read16(const TclByteArray& source, int& index) {
  Require(source, index, 2);
  const uint16_t value = static_cast<uint16_t>((source[index] << 8) | source[index + 1]);
  index += 2;
  return value;
}

uint32_t Read32(const TclByteArray& source, int& index) {
  Require(source, index, 4);
  const uint32_t value = (uint32_t{source[index]} << 24) | (uint32_t{source[index + 1]} << 16) |
                         (uint32_t{source[index + 2]} << 8) | uint32_t{source[index + 3]};
  index += 4;
  return value;
}

bool ParseInt(std::string_view text, int& value) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') {
      return false;
    }
  }
  if (text.empty()) {
    return false;
  }
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  return ec == std::errc() && ptr == end;
}

}  // namespace varnel::wire
