/*
 * Checks the 12-byte DNS header alone: the flags word built from and parsed into its fields over
 * tables of cases, the three reserved bits dropped when a parsed message is rebuilt, short input
 * rejected as a datagram size error, and Clear resetting every field. Build and Parse both take a
 * running index and advance it past the header.
 */
#include <gtest/gtest.h>

#include "dnsmessage/dns_message.h"
#include "tests/dnsmessage/wire_helpers.h"

namespace varnel {
namespace {

using test::Bytes;
using test::DnsErrorCode;
using test::Hex;

// One table row per case: the field values and the flags word they build to or parse from.
struct FlagsCase {
  const char* label;
  bool isQuery;
  TclDnsOpCode opCode;
  bool aa, tc, rd, ra;
  int responseCode;
  uint16_t flags;
};

// Flags word bits: QR 0x8000, opcode 0x7800, AA 0x0400, TC 0x0200, RD 0x0100, RA 0x0080, rcode
// 0x000F. Example: response, RD, RA, rcode 3 gives 0x8000+0x0100+0x0080+3 = 0x8183; rcode 19 keeps
// only 19 & 0xF = 3.
TEST(Header, BuildsFlagsWord) {
  const FlagsCase cases[] = {
      {"response rd ra nxdomain", false, ocQuery, false, false, true, true, 3, 0x8183},
      {"plain query", true, ocQuery, false, false, false, false, 0, 0x0000},
      {"rcode 19 keeps low bits", true, ocQuery, false, false, false, false, 19, 0x0003},
      {"iquery", true, ocIQuery, false, false, false, false, 0, 0x0800},
      {"status", true, ocStatus, false, false, false, false, 0, 0x1000},
      {"aa tc", false, ocQuery, true, true, false, false, 0, 0x8600},
  };
  for (const FlagsCase& c : cases) {
    SCOPED_TRACE(c.label);
    TclDnsMessageHeader header;
    header.SetID(0x1234);
    header.SetIsQuery(c.isQuery);
    header.SetOpCode(c.opCode);
    header.SetIsAuthoritativeAnswer(c.aa);
    header.SetIsTruncated(c.tc);
    header.SetIsRecursionDesired(c.rd);
    header.SetIsRecursionAvailable(c.ra);
    header.SetResponseCode(c.responseCode);
    TclByteArray out;
    int index = 0;
    header.Build(out, index);
    // The index must end exactly after the 12 header bytes.
    ASSERT_EQ(index, 12);
    char expected[32];
    // Expected hex is the ID, the flags word and four zero 16-bit counts, since no sections were
    // set.
    std::snprintf(expected, sizeof expected, "1234%04X0000000000000000", c.flags);
    EXPECT_EQ(Hex(out), expected);
  }
}

// Opcodes without their own value map to existing ones: 3 (0x1800) reads as ocQuery and 5 (0x2800)
// as ocIQuery.
TEST(Header, ParsesFlagsWord) {
  const FlagsCase cases[] = {
      {"query rd", true, ocQuery, false, false, true, false, 0, 0x2100},
      {"response rd ra nxdomain", false, ocQuery, false, false, true, true, 3, 0x8183},
      {"opcode 1", true, ocIQuery, false, false, false, false, 0, 0x0800},
      {"opcode 2", true, ocStatus, false, false, false, false, 0, 0x1000},
      {"opcode 3 reads as query", true, ocQuery, false, false, false, false, 0, 0x1800},
      {"opcode 5 reads as iquery", true, ocIQuery, false, false, false, false, 0, 0x2800},
      {"aa tc rcode 15", false, ocQuery, true, true, false, false, 15, 0x860F},
  };
  for (const FlagsCase& c : cases) {
    SCOPED_TRACE(c.label);
    char hex[32];
    // Counts 1, 2, 3 and 255 follow the flags so each count field is checked in its place.
    std::snprintf(hex, sizeof hex, "ABCD%04X00010002000300FF", c.flags);
    TclDnsMessageHeader header;
    int index = 0;
    header.Parse(Bytes(hex), index);
    EXPECT_EQ(index, 12);
    EXPECT_EQ(header.ID(), 0xABCD);
    EXPECT_EQ(header.IsQuery(), c.isQuery);
    EXPECT_EQ(header.OpCode(), c.opCode);
    EXPECT_EQ(header.IsAuthoritativeAnswer(), c.aa);
    EXPECT_EQ(header.IsTruncated(), c.tc);
    EXPECT_EQ(header.IsRecursionDesired(), c.rd);
    EXPECT_EQ(header.IsRecursionAvailable(), c.ra);
    EXPECT_EQ(header.ResponseCode(), c.responseCode);
    EXPECT_EQ(header.QueryCount(), 1);
    EXPECT_EQ(header.AnswerCount(), 2);
    EXPECT_EQ(header.NameServerCount(), 3);
    EXPECT_EQ(header.AdditionalCount(), 255);
  }
}

// Flags 0x0170 are RD plus the three bits 0x0070 between RA and rcode; the rebuilt word is 0x0100.
TEST(Header, ZBitsAreDroppedOnRebuild) {
  TclDnsMessage message;
  message.Parse(Bytes("0001 0170 0000 0000 0000 0000"));
  TclByteArray out;
  message.Build(out);
  EXPECT_EQ(Hex(out), "000101000000000000000000");
}

// Eleven bytes and no bytes at all both fail with code -1.
TEST(Header, ShortHeaderIsDatagramSizeError) {
  TclDnsMessage message;
  EXPECT_EQ(DnsErrorCode([&] { message.Parse(Bytes("0001 0100 0000 0000 0000 00")); }), -1);
  EXPECT_EQ(DnsErrorCode([&] { message.Parse(TclByteArray{}); }), -1);
}

// The ID is set far above 16 bits to show Clear replaces it; only its range is checked since the
// new value cannot be predicted.
TEST(Header, ClearResetsFieldsAndDrawsSixteenBitID) {
  TclDnsMessageHeader header;
  header.SetID(0x7FFFFFFF);
  header.SetIsQuery(true);
  header.SetOpCode(ocStatus);
  header.SetIsRecursionDesired(true);
  header.SetResponseCode(5);
  header.SetAnswerCount(9);
  header.Clear();
  EXPECT_GE(header.ID(), 0);
  EXPECT_LE(header.ID(), 0xFFFF);
  EXPECT_FALSE(header.IsQuery());
  EXPECT_EQ(header.OpCode(), ocQuery);
  EXPECT_FALSE(header.IsRecursionDesired());
  EXPECT_EQ(header.ResponseCode(), 0);
  EXPECT_EQ(header.AnswerCount(), 0);
}

}  // namespace
}  // namespace varnel
