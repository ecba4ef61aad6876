#pragma once
// Big-endian integer access on a byte buffer with a running index. Writes grow the buffer;
// reads past its end raise the datagram-size error.

#include <cstdint>
#include <string_view>

#include "dnsmessage/byte_array.h"

namespace varnel::wire {

void WriteBytes(TclByteArray& destination, int& index, const uint8_t* data, int size);
void Write8(TclByteArray& destination, int& index, uint32_t value);
void Write16(TclByteArray& destination, int& index, uint32_t value);
void Write32(TclByteArray& destination, int& index, uint32_t value);

// Raises the datagram-size error unless `size` bytes are available at `index`.
void Require(const TclByteArray& source, int index, int size);
uint8_t Read8(const TclByteArray& source, int& index);
uint16_t Read16(const TclByteArray& source, int& index);
uint32_t Read32(const TclByteArray& source, int& index);

// A whole decimal integer with an optional sign that fits in 32 bits.
bool ParseInt(std::string_view text, int& value);

}  // namespace varnel::wire
