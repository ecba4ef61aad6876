// Whole messages: building, parsing, compression, response codes and partial parses.
#include <gtest/gtest.h>

#include <string>
#include <typeinfo>
#include <vector>

#include "dnsmessage/dns_message.h"
#include "tests/dnsmessage/wire_helpers.h"

namespace varnel {
namespace {

using test::Bytes;
using test::DnsErrorCode;
using test::Hex;

// Non-const form of the cast helper, so tests can read the concrete fields of parsed records.
template <typename Record>
Record& As(TclDnsRecord& record) {
  auto* typed = dynamic_cast<Record*>(&record);
  if (typed == nullptr) {
    throw std::runtime_error("record of another class");
  }
  return *typed;
}

TEST(Message, EmptyMessageIsTwelveHeaderBytes) {
  TclDnsMessage message;
  message.Header().SetID(0xBEEF);
  message.Header().SetQueryCount(7);  // replaced by the real count
  TclByteArray out = {0xAA};          // Build appends
  message.Build(out);
  // Flags 0x8000: a new header is not a query, so QR is set; the count set to 7 comes out as 0000
  // with no questions.
  EXPECT_EQ(Hex(out), "AABEEF80000000000000000000");
}

// Question www.x A; answer with a compressed owner name (C0 0C) and a compressed CNAME.
const char* const kCompressedResponse =
    "1234 8180 0001 0002 0000 0000"
    "03777777 0178 00 0001 0001"                  // offset 12: www.x
    "C00C 0005 0001 0000003C 0006 03616161 C010"  // CNAME aaa.x (x at offset 16)
    "C023 0001 0001 0000003C 0004 0A000001";      // A at aaa.x (offset 43)

TEST(Message, ParsesCompressedNames) {
  TclDnsMessage message;
  message.Parse(Bytes(kCompressedResponse));
  EXPECT_EQ(message.Header().ID(), 0x1234);
  EXPECT_FALSE(message.Header().IsQuery());
  ASSERT_EQ(message.Queries().Count(), 1);
  EXPECT_EQ(message.Queries().Items(0).Name(), "www.x");
  EXPECT_EQ(message.Queries().Items(0).RecordType(), DnsTypeA);
  ASSERT_EQ(message.Answers().Count(), 2);
  auto& cname = As<TclDnsCNAMERecord>(message.Answers().Items(0));
  EXPECT_EQ(cname.Name(), "www.x");
  EXPECT_EQ(cname.PrimaryName(), "aaa.x");
  EXPECT_EQ(cname.TTL(), 60u);
  auto& a = As<TclDnsARecord>(message.Answers().Items(1));
  EXPECT_EQ(a.Name(), "aaa.x");
  EXPECT_EQ(a.IPAddress(), "10.0.0.1");
}

// Without pointers the CNAME data aaa.x takes 3+aaa, 1+x and the root byte, 7 bytes, so its length
// goes from 0006 to 0007; the TTL 0x3C is kept.
TEST(Message, RebuildWritesNamesInFull) {
  TclDnsMessage message;
  message.Parse(Bytes(kCompressedResponse));
  TclByteArray out;
  message.Build(out);
  EXPECT_EQ(Hex(out),
            "123481800001000200000000"
            "0377777701780000010001"
            "03777777017800000500010000003C0007036161610178"
            "00"
            "036161610178000001000100"
            "00003C00040A000001");
}

// Three extra bytes after the last record change nothing; this uses the pointer-and-length form of
// Parse.
TEST(Message, TrailingBytesAreIgnored) {
  TclByteArray wire = Bytes(kCompressedResponse);
  wire.insert(wire.end(), {0xFF, 0xFF, 0xFF});
  TclDnsMessage message;
  message.Parse(wire.data(), wire.size());
  EXPECT_EQ(message.Answers().Count(), 2);
}

// Texts are fixed per code; 9, which has no own text, reads as "Unspecified error".
TEST(Message, ResponseCodeIsRaisedAfterCompleteParse) {
  const struct {
    int rcode;
    const char* text;
  } cases[] = {{1, "Format error"},    {2, "Server failure"}, {3, "No such name"},
               {4, "Not implemented"}, {5, "Refused"},        {9, "Unspecified error"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rcode);
    TclByteArray wire = Bytes(kCompressedResponse);
    // Byte 3 is the low flags byte; 0x80 keeps the RA bit of the original 0x8180 and the rcode
    // takes the low bits.
    wire[3] = static_cast<uint8_t>(0x80 | c.rcode);
    TclDnsMessage message;
    try {
      message.Parse(wire);
      ADD_FAILURE() << "no exception";
    } catch (const EclDnsError& error) {
      EXPECT_EQ(error.ErrorCode(), c.rcode);
      EXPECT_STREQ(error.what(), c.text);
    }
    // The error is raised only after every section is parsed, so the counts are complete.
    EXPECT_EQ(message.Queries().Count(), 1);
    EXPECT_EQ(message.Answers().Count(), 2);
    EXPECT_EQ(message.Header().ResponseCode(), c.rcode);
  }
}

TEST(Message, MalformedMessageKeepsWhatWasRead) {
  // Two answers announced, the second stops after its TTL: the first stays whole, the second
  // stays as the section's last, partly read item; the sections after it stay empty.
  TclDnsMessage message;
  const TclByteArray wire = Bytes(
      "0001 8000 0001 0002 0001 0000  0178 00 0001 0001"
      "C00C 0001 0001 00000001 0004 01020304"
      "C00C 0001 0001 00000002");
  try {
    message.Parse(wire);
    ADD_FAILURE() << "no exception";
  } catch (const EclDnsError& error) {
    EXPECT_EQ(error.ErrorCode(), -1);
    EXPECT_STREQ(error.what(), "The size of the datagram is invalid");
  }
  ASSERT_EQ(message.Answers().Count(), 2);
  EXPECT_EQ(As<TclDnsARecord>(message.Answers().Items(0)).IPAddress(), "1.2.3.4");
  // The TTL of the cut-off record is still read even though its data length and data are missing.
  EXPECT_EQ(message.Answers().Items(1).TTL(), 2u);
  EXPECT_EQ(message.NameServers().Count(), 0);
}

// The question stops inside its type field; unlike an answer, an unfinished question is not kept
// in its section.
TEST(Message, UnreadableQuestionIsNotAdded) {
  TclDnsMessage message;
  EXPECT_EQ(DnsErrorCode([&] { message.Parse(Bytes("0001 0100 0001 0000 0000 0000 0178 00 00")); }),
            -1);
  EXPECT_EQ(message.Queries().Count(), 0);
}

// Each of these wire faults (pointer 0xFF beyond the message, data length 0x10 with 4 bytes left,
// an A record with 2 data bytes, a missing announced record) is reported as -1, the code of a
// short datagram.
TEST(Message, PartsOfWireErrorsAreDatagramSizeErrors) {
  const struct {
    const char* label;
    const char* hex;
  } cases[] = {
      {"answer pointer beyond message", "0001 8000 0001 0001 0000 0000 0178 00 0001 0001 C0FF"},
      {"rdlength past end",
       "0001 8000 0001 0001 0000 0000 0178 00 0001 0001 C00C 0001 0001 00000001 0010 01020304"},
      {"A with rdlength 2",
       "0001 8000 0001 0001 0000 0000 0178 00 0001 0001 C00C 0001 0001 00000001 0002 0102"},
      {"announced answer missing", "0001 8000 0001 0001 0000 0000 0178 00 0001 0001"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TclDnsMessage message;
    EXPECT_EQ(DnsErrorCode([&] { message.Parse(Bytes(c.hex)); }), -1);
  }
}

// Owner is the root (single 00); type 0x0021 = 33 has its four data bytes skipped by their length,
// so the A record after it is read at the right offset.
TEST(Message, UnknownTypesAreParsedAsPlainRecords) {
  // An SRV record (33) in the additional section: its data is skipped.
  TclDnsMessage message;
  message.Parse(
      Bytes("0001 8000 0000 0000 0000 0002"
            "00 0021 0001 00000005 0004 DEADBEEF"
            "00 0001 0001 00000005 0004 7F000001"));
  ASSERT_EQ(message.AdditionalRecords().Count(), 2);
  const TclDnsRecord& srv = message.AdditionalRecords().Items(0);
  EXPECT_EQ(typeid(srv), typeid(TclDnsRecord));
  EXPECT_EQ(srv.RecordType(), 33);
  EXPECT_EQ(As<TclDnsARecord>(message.AdditionalRecords().Items(1)).IPAddress(), "127.0.0.1");
}

// Twenty records of 100 text bytes each must exceed 2000 bytes when built; parsing back finds the
// last, letter 'a'+19 = 't', whole.
TEST(Message, LongMessageBuildsCompletely) {
  TclDnsMessage message;
  for (int i = 0; i < 20; ++i) {
    auto txt = std::make_unique<TclDnsTXTRecord>();
    txt->SetName("t" + std::to_string(i) + ".example");
    txt->SetText(std::string(100, static_cast<char>('a' + i)));
    message.Answers().Add(std::move(txt));
  }
  TclByteArray out;
  message.Build(out);
  EXPECT_GT(out.size(), 2000u);
  TclDnsMessage parsed;
  parsed.Parse(out);
  ASSERT_EQ(parsed.Answers().Count(), 20);
  EXPECT_EQ(As<TclDnsTXTRecord>(parsed.Answers().Items(19)).Text(), std::string(100, 't'));
  EXPECT_EQ(parsed.Answers().Items(19).Name(), "t19.example");
}

// An empty TXT text makes Build throw with code 2 after the good A record, and the output buffer
// keeps only its earlier bytes.
TEST(Message, FailedBuildAppendsNothing) {
  TclDnsMessage message;
  auto good = std::make_unique<TclDnsARecord>();
  good->SetIPAddress("1.2.3.4");
  message.Answers().Add(std::move(good));
  message.Answers().Add(std::make_unique<TclDnsTXTRecord>());  // empty text
  TclByteArray out = {1, 2, 3};
  EXPECT_EQ(DnsErrorCode([&] { message.Build(out); }), 2);
  EXPECT_EQ(out, (TclByteArray{1, 2, 3}));
}

// Every record class built, parsed back and compared field by field, then rebuilt.
TEST(Message, AllTypesRoundTrip) {
  TclDnsMessage message;
  message.Header().SetID(42);
  message.Header().SetIsQuery(false);
  message.Header().SetIsAuthoritativeAnswer(true);
  auto query = std::make_unique<TclDnsRecord>();
  query->SetName("example.org");
  query->SetRecordType(DnsTypeMX);
  message.Queries().Add(std::move(query));

  auto add = [&](TclDnsRecordList& list, std::unique_ptr<TclDnsRecord> record) {
    record->SetName("example.org");
    record->SetTTL(3600);
    list.Add(std::move(record));
  };
  auto a = std::make_unique<TclDnsARecord>();
  a->SetIPAddress("192.0.2.1");
  add(message.Answers(), std::move(a));
  auto aaaa = std::make_unique<TclDnsAAAARecord>();
  aaaa->SetIPv6Address("2001:DB8::5");
  add(message.Answers(), std::move(aaaa));
  auto mx = std::make_unique<TclDnsMXRecord>();
  mx->SetPreference(20);
  mx->SetMailServer("mail.example.org");
  add(message.Answers(), std::move(mx));
  auto txt = std::make_unique<TclDnsTXTRecord>();
  txt->SetText("v=spf1 -all");
  add(message.Answers(), std::move(txt));
  auto cname = std::make_unique<TclDnsCNAMERecord>();
  cname->SetPrimaryName("alias.example.org");
  add(message.Answers(), std::move(cname));
  auto ptr = std::make_unique<TclDnsPTRRecord>();
  ptr->SetDomainName("host.example.org");
  add(message.Answers(), std::move(ptr));
  auto ns = std::make_unique<TclDnsNSRecord>();
  ns->SetNameServer("ns1.example.org");
  add(message.NameServers(), std::move(ns));
  auto soa = std::make_unique<TclDnsSOARecord>();
  soa->SetPrimaryNameServer("ns1.example.org");
  soa->SetResponsibleMailbox("admin.example.org");
  soa->SetSerialNumber(2024);
  add(message.AdditionalRecords(), std::move(soa));

  TclByteArray out;
  message.Build(out);
  TclDnsMessage parsed;
  parsed.Parse(out);
  EXPECT_EQ(parsed.Header().ID(), 42);
  EXPECT_TRUE(parsed.Header().IsAuthoritativeAnswer());
  EXPECT_EQ(parsed.Queries().Items(0).RecordType(), DnsTypeMX);
  ASSERT_EQ(parsed.Answers().Count(), 6);
  EXPECT_EQ(As<TclDnsARecord>(parsed.Answers().Items(0)).IPAddress(), "192.0.2.1");
  EXPECT_EQ(As<TclDnsAAAARecord>(parsed.Answers().Items(1)).IPv6Address(), "2001:DB8::5");
  EXPECT_EQ(As<TclDnsMXRecord>(parsed.Answers().Items(2)).MailServer(), "mail.example.org");
  EXPECT_EQ(As<TclDnsTXTRecord>(parsed.Answers().Items(3)).Text(), "v=spf1 -all");
  EXPECT_EQ(As<TclDnsCNAMERecord>(parsed.Answers().Items(4)).PrimaryName(), "alias.example.org");
  EXPECT_EQ(As<TclDnsPTRRecord>(parsed.Answers().Items(5)).DomainName(), "host.example.org");
  EXPECT_EQ(As<TclDnsNSRecord>(parsed.NameServers().Items(0)).NameServer(), "ns1.example.org");
  EXPECT_EQ(As<TclDnsSOARecord>(parsed.AdditionalRecords().Items(0)).SerialNumber(), 2024u);
  for (const TclDnsRecord& record : parsed.Answers()) {
    EXPECT_EQ(record.Name(), "example.org");
    EXPECT_EQ(record.TTL(), 3600u);
  }

  // Rebuilding the parsed message gives the same bytes.
  TclByteArray again;
  // Since names are written in full both times, the second build matches the first byte for byte.
  parsed.Build(again);
  EXPECT_EQ(Hex(again), Hex(out));
}

// The source is destroyed before the copy is read, so any record shared with it instead of copied
// would be dangling.
TEST(Message, AssignMakesIndependentDeepCopy) {
  auto source = std::make_unique<TclDnsMessage>();
  source->Parse(Bytes(kCompressedResponse));
  TclDnsMessage copy;
  copy.Answers().Add(std::make_unique<TclDnsRecord>());  // replaced by Assign
  copy.Assign(*source);
  copy.Assign(copy);  // assigning to itself changes nothing
  source.reset();
  EXPECT_EQ(copy.Header().ID(), 0x1234);
  ASSERT_EQ(copy.Answers().Count(), 2);
  EXPECT_EQ(As<TclDnsCNAMERecord>(copy.Answers().Items(0)).PrimaryName(), "aaa.x");
  EXPECT_EQ(copy.Queries().Items(0).Name(), "www.x");
}

// Every field a question record shows, the class's own fields included, as one text.
std::string QuestionFields(const TclDnsRecord& record) {
  std::string text = std::string(typeid(record).name()) + "|" + record.Name() + "|" +
                     std::to_string(record.RecordType()) + "|" +
                     std::to_string(static_cast<int>(record.RecordClass())) + "|" +
                     std::to_string(record.TTL()) + "|" + std::to_string(record.DataLength());
  if (const auto* a = dynamic_cast<const TclDnsARecord*>(&record)) {
    text += "|" + a->IPAddress();
  }
  if (const auto* mx = dynamic_cast<const TclDnsMXRecord*>(&record)) {
    text += "|" + std::to_string(mx->Preference()) + "|" + mx->MailServer();
  }
  return text;
}

// Changes every field of the records that the test reads, as a handler could.
void Scribble(TclDnsRecord& record) {
  record.SetTTL(77);
  record.SetDataLength(9);
  if (auto* a = dynamic_cast<TclDnsARecord*>(&record)) {
    a->SetIPAddress("192.0.2.9");
  }
  if (auto* mx = dynamic_cast<TclDnsMXRecord*>(&record)) {
    mx->SetPreference(5);
    mx->SetMailServer("mx.scribbled.test");
  }
  record.Freeze();
}

// A message object used again (Reset or a second Parse) keeps its question record for the
// next question, and a response copies the query's question into its own kept one: each
// question read or copied this way is the record a new message or Clone gives, whatever the
// earlier question was and whatever was done to its record.
TEST(Message, QuestionRecordsKeptForTheNextMessageAreAsNew) {
  const std::vector<std::string> queries = {
      "0001 0100 0001 0000 0000 0000 03777777 076578616d706c65 0474657374 00 0001 0001",
      "0002 0100 0001 0000 0000 0000 01 61 00 0001 0001",                        // a, A again
      "0003 0100 0001 0000 0000 0000 076578616d706c65 0474657374 00 000F 0001",  // MX
      "0004 0100 0001 0000 0000 0000 04 6d61696c 0474657374 00 0001 0003",       // A, class CH
      "0005 0100 0001 0000 0000 0000 01 62 00 0063 0001",                        // unknown type 99
      "0006 0100 0001 0000 0000 0000 00 0001 0001",                              // the root, A
      "0007 0100 0002 0000 0000 0000 01 63 00 0001 0001 01 64 00 000F 0001",     // two questions
  };
  for (const bool reset : {true, false}) {
    SCOPED_TRACE(reset ? "Reset before Parse" : "Parse again");
    TclDnsMessage reused;
    TclDnsMessage response;
    for (const std::string& hex : queries) {
      SCOPED_TRACE(hex);
      // A new message parsing the same bytes is the reference every reused question is compared
      // with.
      TclDnsMessage fresh;
      fresh.Parse(Bytes(hex));
      if (reset) {
        reused.Reset();
        response.Reset();
      }
      reused.Parse(Bytes(hex));
      ASSERT_EQ(reused.Queries().Count(), fresh.Queries().Count());
      for (int i = 0; i < fresh.Queries().Count(); ++i) {
        EXPECT_EQ(QuestionFields(std::as_const(reused).Queries().Items(i)),
                  QuestionFields(std::as_const(fresh).Queries().Items(i)));
      }
      TclByteArray built;
      TclByteArray expected;
      // The reused message must also build the same bytes as the new one.
      reused.Build(built);
      fresh.Build(expected);
      EXPECT_EQ(Hex(built), Hex(expected));

      const TclDnsRecord& question = std::as_const(reused).Queries().Items(0);
      // Clearing first keeps the response at one question; only the first question is copied, even
      // for the two-question query.
      response.Queries().Clear();
      response.Queries().Add(response.CopyQuestion(question));
      // The copied question must match a Clone of the query's question in class and every field.
      EXPECT_EQ(QuestionFields(std::as_const(response).Queries().Items(0)),
                QuestionFields(*question.Clone()));
      // Whatever a handler does to the records is gone with the next message.
      Scribble(reused.Queries().Items(0));
      Scribble(response.Queries().Items(0));
    }
  }
}

// The response's flags 0x8180 have RD set, so Clear is seen resetting the header as well as
// emptying the sections.
TEST(Message, ClearEmptiesSections) {
  TclDnsMessage message;
  message.Parse(Bytes(kCompressedResponse));
  message.Clear();
  EXPECT_EQ(message.Queries().Count(), 0);
  EXPECT_EQ(message.Answers().Count(), 0);
  EXPECT_FALSE(message.Header().IsRecursionDesired());
}

}  // namespace
}  // namespace varnel
