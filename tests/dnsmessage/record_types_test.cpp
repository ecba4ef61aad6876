// RDATA of the eight record types, the type-code names, and copying records.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "dnsmessage/dns_message.h"
#include "tests/dnsmessage/wire_helpers.h"

namespace varnel {
namespace {

using test::BuildRData;
using test::DnsErrorCode;
using test::Hex;
using test::ParseRecord;

// Empty parts between dots are skipped. Each number keeps its low eight bits, so 300 = 0x12C gives
// 0x2C. A leading '+' is accepted.
TEST(ARecord, BuildsFourBytesFromDottedText) {
  const struct {
    std::string text;
    std::string rdata;
  } cases[] = {
      {"10.1.2.3", "0A010203"},  {"10..1.2.3", "0A010203"}, {".10.1.2.3.", "0A010203"},
      {"255.0.0.1", "FF000001"}, {"300.1.2.3", "2C010203"},  // low eight bits
      {"+1.2.3.4", "01020304"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    TclDnsARecord record;
    record.SetIPAddress(c.text);
    EXPECT_EQ(Hex(BuildRData(record)), c.rdata);
    EXPECT_EQ(record.DataLength(), 4);
  }
  // SetIPAddress accepts any text, and the refusal (code 2) comes only when the record is built.
  // Text is refused when it has fewer or more than four numbers, a non-digit, only dots, or a
  // space.
  for (const std::string text : {"", "10.1.2", "10.1.2.x", "1.2.3.4.5", "...", "1.2.3. 4"}) {
    SCOPED_TRACE(text);
    TclDnsARecord record;
    record.SetIPAddress(text);
    EXPECT_EQ(DnsErrorCode([&] { BuildRData(record); }), 2);
  }
}

TEST(ARecord, ParsesDecimalWithoutLeadingZeros) {
  // Each byte is read as plain decimal, so 0x0A gives 10 and 0x00 gives 0.
  auto record = ParseRecord(DnsTypeA, "0A010203");
  EXPECT_EQ(static_cast<TclDnsARecord&>(*record).IPAddress(), "10.1.2.3");
  record = ParseRecord(DnsTypeA, "FF000A00");
  EXPECT_EQ(static_cast<TclDnsARecord&>(*record).IPAddress(), "255.0.10.0");
}

// The RDATA of NS, CNAME and PTR is a single domain name encoded the same way. An empty name is
// refused with code 2 here, although WriteDomainName alone writes "" as the zero byte.
TEST(NameRecords, BuildParseAndRefuseEmptyNames) {
  TclDnsNSRecord ns;
  TclDnsCNAMERecord cname;
  TclDnsPTRRecord ptr;
  ns.SetNameServer("ns.x");
  cname.SetPrimaryName("ns.x");
  ptr.SetDomainName("ns.x");
  for (TclDnsRecord* record : std::initializer_list<TclDnsRecord*>{&ns, &cname, &ptr}) {
    SCOPED_TRACE(record->RecordType());
    EXPECT_EQ(Hex(BuildRData(*record)), "026E73017800");
  }
  EXPECT_EQ(static_cast<TclDnsNSRecord&>(*ParseRecord(DnsTypeNS, "026E73017800")).NameServer(),
            "ns.x");
  EXPECT_EQ(
      static_cast<TclDnsCNAMERecord&>(*ParseRecord(DnsTypeCNAME, "026E73017800")).PrimaryName(),
      "ns.x");
  EXPECT_EQ(static_cast<TclDnsPTRRecord&>(*ParseRecord(DnsTypePTR, "026E73017800")).DomainName(),
            "ns.x");

  ns.SetNameServer("");
  cname.SetPrimaryName("");
  ptr.SetDomainName("");
  for (TclDnsRecord* record : std::initializer_list<TclDnsRecord*>{&ns, &cname, &ptr}) {
    SCOPED_TRACE(record->RecordType());
    EXPECT_EQ(DnsErrorCode([&] { BuildRData(*record); }), 2);
  }
}

// The preference is written as 16 bits, high byte first, before the name. FFFF reads back as
// 65535, not negative, and an empty mail server is refused.
TEST(MXRecord, PreferenceThenName) {
  TclDnsMXRecord record;
  record.SetPreference(10);
  record.SetMailServer("m.x");
  EXPECT_EQ(Hex(BuildRData(record)), "000A016D017800");

  auto parsed = ParseRecord(DnsTypeMX, "FFFF016D017800");
  auto& mx = static_cast<TclDnsMXRecord&>(*parsed);
  EXPECT_EQ(mx.Preference(), 65535);
  EXPECT_EQ(mx.MailServer(), "m.x");

  record.SetMailServer("");
  EXPECT_EQ(DnsErrorCode([&] { BuildRData(record); }), 2);
}

// The two names are left empty and are each written as a lone zero byte rather than refused. Five
// 32-bit numbers follow, high byte first: 2 + 5*4 = 22 bytes.
TEST(SOARecord, NamesThenFiveNumbers) {
  TclDnsSOARecord record;
  record.SetSerialNumber(0xFFFFFFFF);
  record.SetRefreshInterval(2);
  record.SetRetryInterval(3);
  record.SetExpirationLimit(4);
  record.SetMinimumTTL(5);
  EXPECT_EQ(Hex(BuildRData(record)), "0000FFFFFFFF00000002000000030000000400000005");
  EXPECT_EQ(record.DataLength(), 22);

  auto parsed = ParseRecord(DnsTypeSOA,
                            "026E73017800 01680178 00 FFFFFFFF 00000002 00000003 "
                            "00000004 00000005");
  auto& soa = static_cast<TclDnsSOARecord&>(*parsed);
  EXPECT_EQ(soa.PrimaryNameServer(), "ns.x");
  EXPECT_EQ(soa.ResponsibleMailbox(), "h.x");
  EXPECT_EQ(soa.SerialNumber(), 0xFFFFFFFFu);
  EXPECT_EQ(soa.RefreshInterval(), 2u);
  EXPECT_EQ(soa.RetryInterval(), 3u);
  EXPECT_EQ(soa.ExpirationLimit(), 4u);
  EXPECT_EQ(soa.MinimumTTL(), 5u);
}

// Text of 300 bytes is over the 255 limit and is written as the lone zero length byte, so
// DataLength is 1. Empty text is refused with code 2.
TEST(TXTRecord, OneCharacterString) {
  TclDnsTXTRecord record;
  record.SetText(std::string(300, 'z'));
  EXPECT_EQ(Hex(BuildRData(record)), "00");
  EXPECT_EQ(record.DataLength(), 1);
  record.SetText("");
  EXPECT_EQ(DnsErrorCode([&] { BuildRData(record); }), 2);

  const struct {
    const char* rdata;
    std::string text;
  } cases[] = {
      {"02616201 63", "ab"},  // only the first string is kept
      {"03610062", "a"},      // cut at the first zero byte
      {"00", ""},
      {"02E9E8", "\xE9\xE8"},  // Latin-1 bytes unchanged
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rdata);
    auto parsed = ParseRecord(DnsTypeTXT, c.rdata);
    EXPECT_EQ(static_cast<TclDnsTXTRecord&>(*parsed).Text(), c.text);
  }
}

// Groups are written in uppercase hex without leading zeros. The cases fix which zero runs become
// "::", and each text must build back to the same 16 bytes.
TEST(AAAARecord, ParsesIntoCompactUppercaseText) {
  const struct {
    const char* rdata;
    const char* text;
  } cases[] = {
      {"20010DB8000000000000000000000001", "2001:DB8::1"},
      {"00000000000000000000000000000001", "::1"},
      {"00010000000000000000000000000000", "1::"},
      {"00010000000200000000000000000003", "1:0:2:0:0:0:0:3"},
      {"FE800000000000000001000000000001", "FE80::1:0:0:1"},
      {"00000000000000000000000000000000", "::"},
      {"ABCD00120345FFFF0001000200030004", "ABCD:12:345:FFFF:1:2:3:4"},
      {"00010002000000000003000400050006", "1:2::3:4:5:6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = ParseRecord(DnsTypeAAAA, c.rdata);
    auto& record = static_cast<TclDnsAAAARecord&>(*parsed);
    EXPECT_EQ(record.IPv6Address(), c.text);
    // The text builds back to the same bytes.
    EXPECT_EQ(Hex(BuildRData(record)), c.rdata);
  }
}

// Lowercase hex and the full eight-group form are accepted. Text is refused when it is IPv4 text,
// empty, has two "::", a group over four digits or a non-hex digit.
TEST(AAAARecord, BuildsFromStandardTextAndRefusesOthers) {
  const struct {
    const char* text;
    const char* rdata;
  } cases[] = {
      {"2001:DB8::1", "20010DB8000000000000000000000001"},
      {"2001:db8:0:0:0:0:0:1", "20010DB8000000000000000000000001"},
      {"::", "00000000000000000000000000000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    TclDnsAAAARecord record;
    record.SetIPv6Address(c.text);
    EXPECT_EQ(Hex(BuildRData(record)), c.rdata);
  }
  for (const char* text : {"10.1.2.3", "", "2001:DB8::1::2", "12345::", "g::1"}) {
    SCOPED_TRACE(text);
    TclDnsAAAARecord record;
    record.SetIPv6Address(text);
    EXPECT_EQ(DnsErrorCode([&] { BuildRData(record); }), 2);
  }
}

TEST(RecordTypes, NamesAndCodes) {
  const struct {
    int code;
    const char* text;
  } known[] = {{1, "A"},    {2, "NS"},  {5, "CNAME"}, {6, "SOA"},
               {12, "PTR"}, {15, "MX"}, {16, "TXT"},  {28, "AAAA"}};
  for (const auto& c : known) {
    // The mapping must hold both ways, and the factory must return a record reporting the same
    // code.
    EXPECT_EQ(RecordTypeToText(c.code), c.text);
    EXPECT_EQ(TextToRecordType(c.text), c.code);
    EXPECT_EQ(CreateRecordByType(c.code)->RecordType(), c.code);
  }
  // Codes without a name are written as signed decimal.
  EXPECT_EQ(RecordTypeToText(99), "99");
  EXPECT_EQ(RecordTypeToText(-7), "-7");
  EXPECT_EQ(TextToRecordType("15"), 15);
  EXPECT_EQ(TextToRecordType("-3"), -3);
  // Names must match case exactly ("mx" fails). Anything not a known name or plain signed decimal
  // in range, including a leading space, gives 0.
  for (const char* text : {"mx", "", "1x", "x", "99999999999", " 15"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(TextToRecordType(text), 0);
  }
}

// Clone keeps the dynamic class and every base and subclass field, including the class, TTL and
// DataLength that were set.
TEST(RecordCopies, CloneKeepsClassAndEveryField) {
  TclDnsSOARecord soa;
  soa.SetName("z.x");
  soa.SetRecordClass(rcChaos);
  soa.SetTTL(77);
  soa.SetDataLength(22);
  soa.SetPrimaryNameServer("ns.x");
  soa.SetResponsibleMailbox("h.x");
  soa.SetSerialNumber(1);
  soa.SetRefreshInterval(2);
  soa.SetRetryInterval(3);
  soa.SetExpirationLimit(4);
  soa.SetMinimumTTL(5);
  std::unique_ptr<TclDnsRecord> clone = soa.Clone();
  auto* copy = dynamic_cast<TclDnsSOARecord*>(clone.get());
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->Name(), "z.x");
  EXPECT_EQ(copy->RecordClass(), rcChaos);
  EXPECT_EQ(copy->RecordType(), DnsTypeSOA);
  EXPECT_EQ(copy->TTL(), 77u);
  EXPECT_EQ(copy->DataLength(), 22);
  EXPECT_EQ(copy->PrimaryNameServer(), "ns.x");
  EXPECT_EQ(copy->ResponsibleMailbox(), "h.x");
  EXPECT_EQ(copy->SerialNumber(), 1u);
  EXPECT_EQ(copy->RefreshInterval(), 2u);
  EXPECT_EQ(copy->RetryInterval(), 3u);
  EXPECT_EQ(copy->ExpirationLimit(), 4u);
  EXPECT_EQ(copy->MinimumTTL(), 5u);

  TclDnsMXRecord mx;
  mx.SetPreference(5);
  mx.SetMailServer("m.x");
  auto mxCopy = mx.Clone();
  EXPECT_EQ(static_cast<TclDnsMXRecord&>(*mxCopy).Preference(), 5);
  EXPECT_EQ(static_cast<TclDnsMXRecord&>(*mxCopy).MailServer(), "m.x");
}

TEST(RecordCopies, AssignFromAnotherClassCopiesOnlyBaseFields) {
  TclDnsARecord a;
  a.SetIPAddress("1.2.3.4");
  TclDnsMXRecord mx;
  mx.SetName("m.x");
  mx.SetTTL(9);
  mx.SetMailServer("other");
  // Assign across classes copies only the base fields, record type included. `a` therefore reports
  // MX while keeping its A address.
  a.Assign(mx);
  EXPECT_EQ(a.Name(), "m.x");
  EXPECT_EQ(a.TTL(), 9u);
  EXPECT_EQ(a.RecordType(), DnsTypeMX);
  EXPECT_EQ(a.IPAddress(), "1.2.3.4");
}

// A frozen record (a zone's, shared read-only) writes the bytes it wrote when it was frozen,
// the same as an unfrozen one; copies start unfrozen, and one that cannot be encoded still
// fails each write.
TEST(RecordCopies, FrozenRecordsWriteWhatTheyWould) {
  std::vector<std::unique_ptr<TclDnsRecord>> records;
  auto a = std::make_unique<TclDnsARecord>();
  a->SetIPAddress("192.0.2.1");
  records.push_back(std::move(a));
  auto mx = std::make_unique<TclDnsMXRecord>();
  mx->SetPreference(10);
  mx->SetMailServer("mail.x.test");
  records.push_back(std::move(mx));
  auto soa = std::make_unique<TclDnsSOARecord>();
  soa->SetPrimaryNameServer("ns.x.test");
  soa->SetSerialNumber(7);
  records.push_back(std::move(soa));
  auto txt = std::make_unique<TclDnsTXTRecord>();
  txt->SetText("text");
  records.push_back(std::move(txt));
  auto aaaa = std::make_unique<TclDnsAAAARecord>();
  aaaa->SetIPv6Address("2001:db8::1");
  records.push_back(std::move(aaaa));
  // A base record of unknown type 99 covers writing a record with no RDATA.
  records.push_back(std::make_unique<TclDnsRecord>());
  records.back()->SetRecordType(99);
  for (auto& record : records) {
    SCOPED_TRACE(record->RecordType());
    record->SetName("Www.X.test");
    record->SetTTL(300);
    record->SetRecordClass(rcChaos);
    // Each buffer starts with three 0xEE bytes and index 3, so Write must append at `index`, leave
    // earlier bytes alone and return the length.
    TclByteArray plain(3, 0xEE);
    int plainIndex = 3;
    const int plainLength = record->Write(plain, plainIndex);
    // The record is frozen only after the first write. The frozen write must then match it byte
    // for byte and advance `index` the same way.
    record->Freeze();
    TclByteArray frozen(3, 0xEE);
    int frozenIndex = 3;
    EXPECT_EQ(record->Write(frozen, frozenIndex), plainLength);
    EXPECT_EQ(frozenIndex, plainIndex);
    EXPECT_EQ(frozen, plain);

    // The clone starts unfrozen, so its new TTL shows in the bytes.
    std::unique_ptr<TclDnsRecord> copy = record->Clone();
    copy->SetTTL(1);
    TclByteArray changed;
    int changedIndex = 0;
    copy->Write(changed, changedIndex);
    EXPECT_NE(changed, TclByteArray(plain.begin() + 3, plain.end()));
    // Assign gives a frozen record new fields and forgets the old wire form.
    record->Assign(*copy);
    TclByteArray assigned;
    int assignedIndex = 0;
    record->Write(assigned, assignedIndex);
    EXPECT_EQ(assigned, changed);
  }
  TclDnsARecord bad;
  bad.SetName("x.test");
  bad.SetIPAddress("not-an-address");
  // Freezing does not hide an encoding failure: each later write still fails with code 2.
  bad.Freeze();
  TclByteArray out;
  int index = 0;
  EXPECT_EQ(DnsErrorCode([&] { bad.Write(out, index); }), 2);
}

}  // namespace
}  // namespace varnel
