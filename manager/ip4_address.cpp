#include "manager/ip4_address.h"

#include <limits>
#include <string_view>
#include <vector>

namespace varnel {

namespace {

bool IsBlank(char c) {
  return static_cast<unsigned char>(c) <= 32;
}

// Splits the text as a "."-delimited list: blanks and control characters also end a part,
// leading ones and those around a "." are skipped, two "." in a row enclose an empty part and a
// "." at the very end adds one. The text ends at a NUL character.
std::vector<std::string> SplitParts(const std::string& ip4Text) {
  std::string_view text(ip4Text.c_str());
  std::vector<std::string> parts;
  size_t i = 0;
  auto skipBlanks = [&] {
    while (i < text.size() && IsBlank(text[i]))
      ++i;
  };
  skipBlanks();
  while (i < text.size()) {
    size_t begin = i;
    while (i < text.size() && !IsBlank(text[i]) && text[i] != '.')
      ++i;
    parts.emplace_back(text.substr(begin, i - begin));
    skipBlanks();
    if (i < text.size() && text[i] == '.') {
      if (i + 1 == text.size())
        parts.emplace_back();
      ++i;
      skipBlanks();
    }
  }
  return parts;
}

int DigitValue(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// The integer forms the platform's conversion accepts: optional sign, then decimal digits, or
// hexadecimal digits after "$" or "0x"; the value must fit a signed 32-bit integer.
int32_t PartToInteger(const std::string& part) {
  auto fail = [&part]() -> EIP4AddressError {
    return EIP4AddressError("'" + part + "' is not a valid integer value");
  };
  size_t i = 0;
  bool negative = false;
  if (i < part.size() && (part[i] == '+' || part[i] == '-')) {
    negative = part[i] == '-';
    ++i;
  }
  int base = 10;
  if (i < part.size() && part[i] == '$') {
    base = 16;
    ++i;
  } else if (i + 1 < part.size() && part[i] == '0' && (part[i + 1] == 'x' || part[i + 1] == 'X')) {
    base = 16;
    i += 2;
  }
  if (i >= part.size())
    throw fail();
  int64_t value = 0;
  for (; i < part.size(); ++i) {
    int digit = DigitValue(part[i]);
    if (digit < 0 || digit >= base)
      throw fail();
    value = value * base + digit;
    if (value > int64_t{std::numeric_limits<int32_t>::max()} + 1)
      throw fail();
  }
  if (negative)
    value = -value;
  if (value > std::numeric_limits<int32_t>::max() || value < std::numeric_limits<int32_t>::min())
    throw fail();
  return static_cast<int32_t>(value);
}

}  // namespace

int32_t ToIP4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  uint32_t value = (uint32_t{a} << 24) | (uint32_t{b} << 16) | (uint32_t{c} << 8) | uint32_t{d};
  return static_cast<int32_t>(value);
}

int32_t StringToIP4Addr(const std::string& ip4Text) {
  std::vector<std::string> parts = SplitParts(ip4Text);
  if (parts.size() != 4)
    throw EIP4AddressError("Invalid IP4 Address string");
  uint8_t bytes[4];
  for (int k = 0; k < 4; ++k)
    bytes[k] = static_cast<uint8_t>(PartToInteger(parts[k]) & 0xFF);
  return ToIP4(bytes[0], bytes[1], bytes[2], bytes[3]);
}

}  // namespace varnel
