#include "manager/ip4_address.h"

#include <gtest/gtest.h>

namespace varnel {
namespace {

struct Ip4Case {
  const char* text;
  int32_t number;
};

TEST(StringToIP4Addr, GivesTheSignedNumber) {
  const Ip4Case cases[] = {
      {"10.0.0.1", 167772161},
      {"192.168.1.1", -1062731519},
      {"0.0.0.0", 0},
      {"127.255.255.255", 2147483647},
      {"128.0.0.0", -2147483647 - 1},
      {"255.255.255.255", -1},
      // Blanks and control characters separate parts too; leading ones are skipped.
      {"  10.0.0.1", 167772161},
      {"10 0 0 1", 167772161},
      {"10.0.0.1\r\n", 167772161},
      {"10 . 0 .\t0 . 1 ", 167772161},
      // Only the low 8 bits of each part count.
      {"10.0.0.257", 167772161},
      {"-1.0.0.0", -16777216},
  };
  for (const auto& c : cases)
    EXPECT_EQ(StringToIP4Addr(c.text), c.number) << c.text;
}

TEST(StringToIP4Addr, RefusesOtherThanFourParts) {
  // A "." at the very end adds an empty part.
  for (const char* text : {"", "10.0.0", "10.0.0.1.5", "10.0.0.1.", "....", "fe80::1"}) {
    try {
      StringToIP4Addr(text);
      ADD_FAILURE() << "accepted " << text;
    } catch (const EIP4AddressError& error) {
      EXPECT_STREQ(error.what(), "Invalid IP4 Address string") << text;
    }
  }
}

TEST(StringToIP4Addr, NamesAPartThatIsNotAnInteger) {
  struct BadPart {
    const char* text;
    const char* message;
  };
  const BadPart cases[] = {
      {"10.x.0.1", "'x' is not a valid integer value"},
      // Two "." in a row enclose an empty part; a final "." adds one.
      {"10..0.1", "'' is not a valid integer value"},
      {"10.0.1.", "'' is not a valid integer value"},
      {"...", "'' is not a valid integer value"},
  };
  for (const auto& c : cases) {
    try {
      StringToIP4Addr(c.text);
      ADD_FAILURE() << "accepted " << c.text;
    } catch (const EIP4AddressError& error) {
      EXPECT_STREQ(error.what(), c.message) << c.text;
    }
  }
  EXPECT_THROW(StringToIP4Addr("10.0.0.99999999999"), EIP4AddressError);
}

TEST(ToIP4, ShiftsTheFourBytes) {
  EXPECT_EQ(ToIP4(192, 168, 1, 1), -1062731519);
  EXPECT_EQ(ToIP4(10, 0, 0, 1), 167772161);
  EXPECT_EQ(ToIP4(1, 2, 3, 4), 0x01020304);
}

}  // namespace
}  // namespace varnel
