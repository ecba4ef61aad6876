#pragma once
// IPv4 addresses as the signed 32-bit numbers the GeoIP table is keyed by.

#include <cstdint>
#include <stdexcept>
#include <string>

namespace varnel {

// A text that is not a dotted IPv4 address.
class EIP4AddressError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// (A << 24) + (B << 16) + (C << 8) + D as a signed 32-bit number: addresses from 128.0.0.0
// up are negative.
int32_t ToIP4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);

// Dotted IPv4 text to its signed number. Parts are separated by "." and by blanks and
// control characters (leading ones, and those beside a ".", are skipped); two "." in a row
// enclose an empty part and a final "." adds one. Each part is an integer of which only the
// low 8 bits count. Throws EIP4AddressError "Invalid IP4 Address string" when there are not
// exactly four parts, or "'x' is not a valid integer value" for a part that is not an integer.
int32_t StringToIP4Addr(const std::string& ip4Text);

}  // namespace varnel
