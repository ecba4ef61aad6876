#pragma once
// Big-endian integer access on a byte buffer with a running index. Writes grow the buffer;
// reads past its end raise the datagram-size error.

#include <cstdint>
#include <cstring>
#include <string_view>

#include "platform/byte_array.h"

namespace varnel::wire {

// Raises the datagram-size error (EclDnsError -1).
[[noreturn]] void ThrowInvalidSize();

// Grows the buffer so that `size` bytes fit at `index`, and returns where they go.
inline uint8_t* Room(TclByteArray& destination, int index, int size) {
  const size_t end = static_cast<size_t>(index) + static_cast<size_t>(size);
  if (destination.size() < end) {
    destination.resize(end);
  }
  return destination.data() + index;
}

inline void WriteBytes(TclByteArray& destination, int& index, const uint8_t* data, int size) {
  if (size <= 0) {
    return;
  }
  std::memcpy(Room(destination, index, size), data, static_cast<size_t>(size));
  index += size;
}

inline void Write8(TclByteArray& destination, int& index, uint32_t value) {
  *Room(destination, index, 1) = static_cast<uint8_t>(value);
  index += 1;
}

inline void Write16(TclByteArray& destination, int& index, uint32_t value) {
  uint8_t* out = Room(destination, index, 2);
  out[0] = static_cast<uint8_t>(value >> 8);
  out[1] = static_cast<uint8_t>(value);
  index += 2;
}

inline void Write32(TclByteArray& destination, int& index, uint32_t value) {
  uint8_t* out = Room(destination, index, 4);
  out[0] = static_cast<uint8_t>(value >> 24);
  out[1] = static_cast<uint8_t>(value >> 16);
  out[2] = static_cast<uint8_t>(value >> 8);
  out[3] = static_cast<uint8_t>(value);
  index += 4;
}

// Raises the datagram-size error unless `size` bytes are available at `index`.
inline void Require(const TclByteArray& source, int index, int size) {
  if (index < 0 || size < 0 ||
      static_cast<size_t>(index) + static_cast<size_t>(size) > source.size()) {
    ThrowInvalidSize();
  }
}

inline uint8_t Read8(const TclByteArray& source, int& index) {
  Require(source, index, 1);
  return source[static_cast<size_t>(index++)];
}

inline uint16_t Read16(const TclByteArray& source, int& index) {
  Require(source, index, 2);
  const uint8_t* in = source.data() + index;
  index += 2;
  return static_cast<uint16_t>((in[0] << 8) | in[1]);
}

inline uint32_t Read32(const TclByteArray& source, int& index) {
  Require(source, index, 4);
  const uint8_t* in = source.data() + index;
  index += 4;
  return (uint32_t{in[0]} << 24) | (uint32_t{in[1]} << 16) | (uint32_t{in[2]} << 8) |
         uint32_t{in[3]};
}

// A whole decimal integer with an optional sign that fits in 32 bits.
bool ParseInt(std::string_view text, int& value);

}  // namespace varnel::wire
