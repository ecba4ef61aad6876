// Domain names and character-strings on the wire, and the record framing around RDATA.
#include <gtest/gtest.h>

#include <string>
#include <typeinfo>

#include "dnsmessage/dns_message.h"
#include "tests/dnsmessage/wire_helpers.h"

namespace varnel {
namespace {

using test::Bytes;
using test::DnsErrorCode;
using test::Hex;

// Encodes `name` into an empty buffer from index 0 and returns its hex. The check confirms that
// WriteDomainName advances `index` by exactly the bytes it appended, which lets a caller chain
// further writes at `index`.
std::string WriteName(const std::string& name) {
  TclByteArray out;
  int index = 0;
  TclDnsRecord::WriteDomainName(name, out, index);
  EXPECT_EQ(index, static_cast<int>(out.size()));
  return Hex(out);
}

// Each label is written as a length byte followed by its bytes, and a zero byte ends the name. A
// trailing dot adds nothing, so "a.bc" and "a.bc." give the same six bytes. The empty name and "."
// both give the lone zero byte. Letter case and Latin-1 bytes are written exactly as given.
TEST(DomainName, WritesLabelsInFull) {
  const struct {
    std::string name;
    std::string wire;
  } cases[] = {
      {"a.bc",
       "01610262630"
       "0"},
      {"a.bc.", "016102626300"},
      {"", "00"},
      {".", "00"},
      {"www.Example.COM", "03777777074578616D706C6503434F4D00"},
      {"\xE9t\xE9", "03E974E900"},  // Latin-1 bytes pass unchanged
  };
  for (const auto& c : cases) {
    // Tags any failure with the name, so the failing case can be told apart.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WriteName(c.name), c.wire);
  }
}

// A label holds at most 63 bytes and the whole wire name at most 255. Refusal is reported as error
// code 2, while reading reports malformed input as -1.
TEST(DomainName, RefusesNamesTheWireCannotCarry) {
  const std::string label63(63, 'x');
  const std::string label64(64, 'x');
  // 3 labels of 63 plus one of 61: 3*64 + 62 + 1 = 255 bytes on the wire, the maximum.
  const std::string longest = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'y');
  // Hex doubles the byte count. A single 63-byte label takes 1 length byte, 63 bytes and the zero
  // byte, so 65 bytes or 130 hex characters.
  EXPECT_EQ(WriteName(label63).size(), 2u * 65);
  EXPECT_EQ(WriteName(longest).size(), 2u * 255);

  // The refused names are: one label too long; 256 wire bytes; and an empty label anywhere other
  // than a lone trailing dot, as in "a..b", ".a", "a.." and "..".
  const std::string refused[] = {label64, longest + "y", "a..b", ".a", "a..", ".."};
  for (const std::string& name : refused) {
    SCOPED_TRACE(name);
    TclByteArray out;
    int index = 0;
    EXPECT_EQ(DnsErrorCode([&] { TclDnsRecord::WriteDomainName(name, out, index); }), 2);
  }
}

std::string ReadName(const TclByteArray& wire, int& index) {
  // ReadDomainName reads at `index` and moves it past the name as it sits there, never past a
  // pointer's target.
  return TclDnsRecord::ReadDomainName(wire, index);
}

// A compressed name ends after its first pointer. From 6, label "x" (2 bytes) plus pointer C000 (2
// bytes) gives 10. From 10 the pointer alone gives 12.
TEST(DomainName, ReadsPlainAndCompressedNames) {
  // Offset 0: a.bc; offset 6: x + pointer to 0; offset 10: pointer to 6; offset 12: root.
  const TclByteArray wire = Bytes("0161 026263 00  0178 C000  C006  00");
  const struct {
    int start;
    std::string name;
    int next;
  } cases[] = {
      {0, "a.bc", 6},
      {6, "x.a.bc", 10},
      {10, "x.a.bc", 12},
      {12, "", 13},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start);
    int index = c.start;
    EXPECT_EQ(ReadName(wire, index), c.name);
    EXPECT_EQ(index, c.next);
  }
}

TEST(DomainName, PointerToZeroByteKeepsTrailingDot) {
  // "a" followed by a pointer to the zero byte at offset 4.
  const TclByteArray wire = Bytes("0161 C004 00");
  int index = 0;
  EXPECT_EQ(ReadName(wire, index), "a.");
  EXPECT_EQ(index, 4);
}

// Every case must raise -1 rather than read out of bounds or loop. The cases are: a pointer to
// 0x10, past the buffer; a pointer to offset 4, equal to the size; a pointer missing its second
// byte; length 3 with two bytes left; a pointer to itself; two pointers aiming at each other; and
// an empty buffer.
TEST(DomainName, MalformedNamesAreDatagramSizeErrors) {
  const struct {
    const char* label;
    std::string hex;
  } cases[] = {
      {"pointer beyond end", "0161 C010"},
      {"pointer at end", "0161 C004"},
      {"pointer cut in half", "0161 C0"},
      {"label past end", "0361 62"},
      {"pointer to itself", "C000"},
      {"two pointers in a loop", "C002 C000"},
      {"nothing to read", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const TclByteArray wire = Bytes(c.hex);
    int index = 0;
    EXPECT_EQ(DnsErrorCode([&] { ReadName(wire, index); }), -1);
  }
}

// `count` labels of `length` bytes each, then the zero byte.
TclByteArray Labels(int count, int length, uint8_t fill = 'x') {
  TclByteArray wire;
  for (int i = 0; i < count; ++i) {
    wire.push_back(static_cast<uint8_t>(length));
    wire.insert(wire.end(), static_cast<size_t>(length), fill);
  }
  // The zero byte ends the name. A caller appending more labels must pop it first, as
  // threeLabelsAnd does.
  wire.push_back(0);
  return wire;
}

// The reader keeps the writer's limits: whatever it reads must write back in as many bytes. "03
// 612E62 00" reads as "a.b", which is written as 01 61 01 62 00, the same 5 bytes. Dots that would
// make an empty label when written are refused. Length bytes with top bits 01 or 10 (64, 191) are
// refused, not taken as pointers.
TEST(DomainName, ReadsOnlyNamesTheWriterCanWriteBack) {
  // 3 labels of 63 and one of 61: 255 bytes on the wire, the longest name; one of 62 more.
  const auto threeLabelsAnd = [](int lastLength) {
    TclByteArray wire = Labels(3, 63);
    // Drops the zero byte so the last label follows straight on.
    wire.pop_back();
    const TclByteArray last = Labels(1, lastLength, 'y');
    wire.insert(wire.end(), last.begin(), last.end());
    return wire;
  };
  // 3*(1+63) + (1+61) + 1 = 255 bytes. With 62 in the last label it is 256.
  const TclByteArray longest = threeLabelsAnd(61);
  const TclByteArray tooLong = threeLabelsAnd(62);

  const struct {
    const char* label;
    TclByteArray wire;
    bool readable;
  } cases[] = {
      {"label of 63 bytes", Labels(1, 63), true},
      {"name of 255 wire bytes", longest, true},
      {"label with a dot inside", Bytes("03 612E62 00"), true},
      {"Latin-1 label", Bytes("03 E974E9 00"), true},
      {"label of 64 bytes (prefix 01)", Labels(1, 64), false},
      {"label of 191 bytes (prefix 10)", Labels(1, 191), false},
      {"name of 256 wire bytes", tooLong, false},
      {"label starting with a dot", Bytes("02 2E61 00"), false},
      {"label ending with a dot", Bytes("02 612E 0162 00"), false},
      {"label holding two dots", Bytes("04 612E2E62 00"), false},
      {"label that is one dot", Bytes("01 2E 00"), false},
      // A label and a pointer back to it: the name grows by two bytes per turn and ends at
      // 255 bytes, long before the pointer bound.
      {"label looping through a pointer", Bytes("0161 C000"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    int index = 0;
    if (!c.readable) {
      // Unreadable input must fail before any write-back is tried.
      EXPECT_EQ(DnsErrorCode([&] { ReadName(c.wire, index); }), -1);
      continue;
    }
    const std::string name = ReadName(c.wire, index);
    // A readable name consumes the whole buffer. The write-back below then checks that it stays
    // inside the writer's limits.
    EXPECT_EQ(index, static_cast<int>(c.wire.size()));
    TclByteArray written;
    int writtenIndex = 0;
    TclDnsRecord::WriteDomainName(name, written, writtenIndex);
    EXPECT_EQ(written.size(), c.wire.size()) << "written back in as many bytes";
  }
}

// LowerAscii and UpperAscii change only A–Z and a–z. The neighbouring '@', '[', '`', '{' and
// Latin-1 bytes pass unchanged, whatever the locale.
TEST(DomainName, LetterCaseFoldsAsciiLettersOnly) {
  // The bytes around the letter ranges, and Latin-1 letters, which a locale's tolower
  // would fold.
  const std::string mixed = "@AZ[`az{\xC4\xE4\xDE\xFE-09_";
  EXPECT_EQ(LowerAscii(mixed), "@az[`az{\xC4\xE4\xDE\xFE-09_");
  EXPECT_EQ(UpperAscii(mixed), "@AZ[`AZ{\xC4\xE4\xDE\xFE-09_");
  // Names are compared eight bytes at a time and the rest byte by byte: each pair that differs
  // only in the case bit (0x20) of one byte, at the start, inside a word, at a word's end and
  // in the rest.
  const struct {
    std::string a;
    std::string b;
    bool same;
  } cases[] = {
      {"WWW.Example.TEST", "www.example.test", true},
      {"\xC4.test", "\xE4.test", false},
      {"@.test", "`.test", false},
      {"mail.example.test", "mail.example.test", true},
      {"Zmail.example.test", "zmail.example.test", true},
      {"@mail.example.test", "`mail.example.test", false},
      {"mail[example.test", "mail{example.test", false},
      {"mail.ex\xC4mple.test", "mail.ex\xE4mple.test", false},
      {"mail.exAmple.test", "mail.example.test", true},
      {"mail.exa-ple.test", "mail.exa\x0Dple.test", false},
      {"mail.example.tesT", "mail.example.test", true},
      {"mail.example.tes@", "mail.example.tes`", false},
      {"mail.example.tesu", "mail.example.test", false},
      {"abcdefgh", "ABCDEFGH", true},
      {"abcdefg[", "ABCDEFG{", false},
  };
  // Each pair is checked in both orders, so SameDnsName must be symmetric. "@" (0x40) and "`"
  // (0x60) differ only in bit 0x20 yet are not letters, so they must compare unequal. The same
  // holds for '-' (0x2D) and 0x0D.
  for (const auto& c : cases) {
    EXPECT_EQ(SameDnsName(c.a, c.b), c.same) << c.a << " / " << c.b;
    EXPECT_EQ(SameDnsName(c.b, c.a), c.same) << c.b << " / " << c.a;
  }
  // A trailing dot is not ignored: the two spellings compare unequal.
  EXPECT_FALSE(SameDnsName("example.test", "example.test."));
}

// One length byte precedes the text, and 255 is the longest. Text of 256 bytes is written as the
// lone length byte 0, one byte in all.
TEST(CharacterString, WritesLengthByteAndText) {
  const struct {
    std::string text;
    size_t size;
    uint8_t lengthByte;
  } cases[] = {
      {"ab", 3, 2},
      {"", 1, 0},
      {std::string(255, 't'), 256, 255},
      {std::string(256, 't'), 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.size());
    TclByteArray out;
    int index = 0;
    TclDnsRecord::WriteCharacterString(c.text, out, index);
    ASSERT_EQ(out.size(), c.size);
    EXPECT_EQ(out[0], c.lengthByte);
    EXPECT_EQ(index, static_cast<int>(c.size));
  }
}

// Classes 1, 3 and 4 round-trip. Any other value (2, 254, 255) parses as rcInternet and rebuilds
// as 1.
TEST(RecordFraming, ClassesMapBothWays) {
  const struct {
    int wireClass;
    TclDnsRecordClass parsed;
    int rebuilt;
  } cases[] = {{1, rcInternet, 1}, {3, rcChaos, 3},      {4, rcHesiod, 4},
               {2, rcInternet, 1}, {255, rcInternet, 1}, {254, rcInternet, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wireClass);
    // The bytes are the root name (00), type 0001, then the class. Parsing consumes all 5, and
    // out[4] is the class's low byte.
    TclByteArray wire = {0x00, 0x00, 0x01, 0x00, static_cast<uint8_t>(c.wireClass)};
    TclDnsRecord query;
    int index = 0;
    query.ParseQuery(wire, index);
    EXPECT_EQ(index, 5);
    EXPECT_EQ(query.RecordClass(), c.parsed);
    TclByteArray out;
    index = 0;
    query.BuildQuery(out, index);
    EXPECT_EQ(out[4], c.rebuilt);
  }
}

// An unknown type is created as the base TclDnsRecord, and its RDATA is skipped by rdlength. Index
// 15 is 11 bytes of framing plus 4 of data. Rebuilding writes no data and resets DataLength to 0.
TEST(RecordFraming, UnknownTypeIsSkippedAndRebuiltEmpty) {
  TclByteArray wire = test::RecordWire(99, "DEADBEEF");
  // The extra byte shows that parsing stops at rdlength, not at the end of the buffer.
  wire.push_back(0x77);  // the next field
  std::unique_ptr<TclDnsRecord> record = CreateRecordByType(99);
  int index = 0;
  record->Parse(wire, index);
  EXPECT_EQ(typeid(*record), typeid(TclDnsRecord));
  EXPECT_EQ(record->RecordType(), 99);
  EXPECT_EQ(record->DataLength(), 4);
  EXPECT_EQ(index, 15);
  EXPECT_EQ(Hex(test::BuildRData(*record)), "");
  EXPECT_EQ(record->DataLength(), 0);
}

// The A record reads four bytes, and the two FFFF bytes left within rdlength 6 are skipped. Index
// 17 is 11 bytes of framing plus 6.
TEST(RecordFraming, KnownTypeLeavesUnreadBytesSkipped) {
  TclByteArray wire = test::RecordWire(DnsTypeA, "0A010203 FFFF");
  int index = 0;
  TclDnsARecord record;
  record.Parse(wire, index);
  EXPECT_EQ(record.IPAddress(), "10.1.2.3");
  EXPECT_EQ(index, 17);
}

// Each case must raise -1, whether the data overruns the buffer or a field would need more than
// rdlength allows. An A record with rdlength 2 is refused even though later bytes could complete
// it.
TEST(RecordFraming, DataBeyondItsLengthOrTheBufferIsRefused) {
  const struct {
    const char* label;
    TclByteArray wire;
  } cases[] = {
      {"rdlength past end", test::RecordWire(99, "0102", 3)},
      {"A with rdlength 2, more bytes follow", test::RecordWire(DnsTypeA, "0A01 0203", 2)},
      {"A with rdlength 2 at the end", test::RecordWire(DnsTypeA, "0A01")},
      {"AAAA with rdlength 15", test::RecordWire(DnsTypeAAAA, std::string(30, '0'))},
      {"NS name runs past rdlength", test::RecordWire(DnsTypeNS, "0161 00 FF", 2)},
      {"TXT length byte 5 in rdlength 4", test::RecordWire(DnsTypeTXT, "05616263 6465", 4)},
      {"MX preference only", test::RecordWire(DnsTypeMX, "000A")},
      {"TTL missing", Bytes("00 0001 0001 0000")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The type sits in bytes 1–2 after the one-byte root name, so each case gets the record class
    // that parses it.
    std::unique_ptr<TclDnsRecord> record = CreateRecordByType((c.wire[1] << 8) | c.wire[2]);
    int index = 0;
    EXPECT_EQ(DnsErrorCode([&] { record->Parse(c.wire, index); }), -1);
  }
}

// Build writes the name, type 0001, class 0001 by default, the TTL, rdlength 0004 and then the
// address, and records 4 as DataLength.
TEST(RecordFraming, BuildWritesTtlAndDataLength) {
  TclDnsARecord record;
  record.SetName("a.bc");
  record.SetTTL(0x01020304);
  record.SetIPAddress("10.1.2.3");
  TclByteArray out;
  int index = 0;
  record.Build(out, index);
  EXPECT_EQ(Hex(out),
            "01610262630000010001010203040004"
            "0A010203");
  EXPECT_EQ(record.DataLength(), 4);
}

}  // namespace
}  // namespace varnel
