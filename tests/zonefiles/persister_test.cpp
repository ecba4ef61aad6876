/*
 * Tests the text form of DNS records and cache entries. TclDnsRecordPersisterFactory turns one
 * record into one space-separated line, "name TYPE ttl fields...", and reads it back.
 * TclDnsCachePersister writes a cache entry as a list of lines: the question type, the name, then
 * for each of the answer, name-server and additional sections a count line followed by that many
 * record lines. Malformed input is rejected with an error whose code is 2. OneOfEachType and
 * SampleEntry supply the records shared by several tests.
 */
#include <gtest/gtest.h>

#include <functional>

#include "dnsmessage/dns_record_list.h"
#include "dnsmessage/dns_records.h"
#include "dnsserver/dns_cache_entry.h"
#include "dnsserver/dns_server_error.h"
#include "test_support.h"
#include "zonefiles/cache_persister.h"
#include "zonefiles/record_persister_factory.h"

namespace varnel {
namespace {

using testing::Describe;

using testing::ErrorCodeOf;

// Returns nine records covering eight types, with two TXT records. Later tests pick them by index:
// 0 is A, 1 is NS, 3 is SOA, 5 is MX, 6 is the first TXT and 8 is AAAA. Several fields hold the
// largest value their range allows.
std::vector<std::unique_ptr<TclDnsRecord>> OneOfEachType() {
  std::vector<std::unique_ptr<TclDnsRecord>> records;
  records.push_back(testing::MakeA("a.b", "10.1.2.3", 300));
  auto ns = std::make_unique<TclDnsNSRecord>();
  ns->SetName("b");
  ns->SetNameServer("ns1.b");
  // The largest unsigned 32-bit TTL checks that the value survives the round trip without turning
  // negative or being cut.
  ns->SetTTL(4294967295u);
  records.push_back(std::move(ns));
  auto cname = std::make_unique<TclDnsCNAMERecord>();
  cname->SetName("www.b");
  cname->SetPrimaryName("a.b");
  records.push_back(std::move(cname));
  auto soa = std::make_unique<TclDnsSOARecord>();
  soa->SetName("b");
  soa->SetPrimaryNameServer("ns1.b");
  soa->SetResponsibleMailbox("hostmaster.b");
  soa->SetSerialNumber(2026121301u);
  soa->SetRefreshInterval(3600);
  soa->SetRetryInterval(600);
  soa->SetExpirationLimit(4294967295u);
  // A zero field checks that zero is still written as a number and read back.
  soa->SetMinimumTTL(0);
  records.push_back(std::move(soa));
  auto ptr = std::make_unique<TclDnsPTRRecord>();
  ptr->SetName("3.2.1.10.in-addr.arpa");
  ptr->SetDomainName("a.b");
  records.push_back(std::move(ptr));
  auto mx = std::make_unique<TclDnsMXRecord>();
  mx->SetName("b");
  // 65535 is the largest 16-bit preference.
  mx->SetPreference(65535);
  mx->SetMailServer("mail.b");
  records.push_back(std::move(mx));
  records.push_back(testing::MakeTxt("a.b", "two words and \xE9", 60));
  records.push_back(testing::MakeTxt("", "", 1));  // root owner and empty text: both quoted
  auto aaaa = std::make_unique<TclDnsAAAARecord>();
  aaaa->SetName("a.b");
  aaaa->SetIPv6Address("2001:DB8::1");
  records.push_back(std::move(aaaa));
  return records;
}

// Saves each record, loads the line back, and compares both the described content and the dynamic
// type, so loading must build the matching subclass. The line is printed when a check fails.
TEST(RecordPersister, EveryTypeRoundTripsThroughALine) {
  TclDnsRecordPersisterFactory factory;
  for (const auto& record : OneOfEachType()) {
    std::string line = factory.SaveRecord(*record);
    auto loaded = factory.LoadRecord(line);
    EXPECT_EQ(Describe(*loaded), Describe(*record)) << line;
    EXPECT_EQ(typeid(*loaded), typeid(*record)) << line;
  }
}

TEST(RecordPersister, WrittenLines) {
  TclDnsRecordPersisterFactory factory;
  // TXT text is written inside double quotes, and the empty string is written as a pair of quotes.
  EXPECT_EQ(factory.SaveRecord(*testing::MakeA("a.b", "10.1.2.3", 300)), "a.b A 300 10.1.2.3");
  EXPECT_EQ(factory.SaveRecord(*testing::MakeTxt("a.b", "two words", 300)),
            "a.b TXT 300 \"two words\"");
  EXPECT_EQ(factory.SaveRecord(*testing::MakeTxt("a.b", "", 300)), "a.b TXT 300 \"\"");
  auto records = OneOfEachType();
  // The SOA and MX records were given no TTL, so their lines show 0 as the TTL.
  EXPECT_EQ(factory.SaveRecord(*records[3]),
            "b SOA 0 ns1.b hostmaster.b 2026121301 3600 600 4294967295 0");
  EXPECT_EQ(factory.SaveRecord(*records[5]), "b MX 0 65535 mail.b");
}

// Pairs an input line with the Describe text expected after loading it.
struct ReadCase {
  const char* line;
  const char* described;
};

// The cases show that type names match in any letter case or as decimal codes. A TTL of -1 reads
// as 4294967295 and 2^32 reads as 0. Text that is not a number reads as 0 for the TTL and the SOA
// interval. Fields past those the type needs are ignored. Runs of spaces outside quotes separate
// fields, but spaces inside quotes are kept.
TEST(RecordPersister, ReadingRules) {
  const ReadCase cases[] = {
      {"a.b mx 10 5 m.b", "[a.b] type=15 ttl=10 class=0 MX 5 [m.b]"},  // any letter case
      {"a.b 15 10 5 m.b", "[a.b] type=15 ttl=10 class=0 MX 5 [m.b]"},  // decimal code
      {"a.b Cname 10 c.b", "[a.b] type=5 ttl=10 class=0 CNAME[c.b]"},
      {"a.b A -1 1.2.3.4", "[a.b] type=1 ttl=4294967295 class=0 A[1.2.3.4]"},
      {"a.b A 4294967296 1.2.3.4", "[a.b] type=1 ttl=0 class=0 A[1.2.3.4]"},  // low 32 bits
      {"a.b A abc 1.2.3.4", "[a.b] type=1 ttl=0 class=0 A[1.2.3.4]"},
      {"a.b MX 1 pref m.b", "[a.b] type=15 ttl=1 class=0 MX 1 [m.b]"},
      {"a.b MX 1 -7 m.b", "[a.b] type=15 ttl=1 class=0 MX -7 [m.b]"},
      {"a.b A 1 1.2.3.4 extra fields", "[a.b] type=1 ttl=1 class=0 A[1.2.3.4]"},
      {"a.b SOA 1 ns m -1 x 3 4 5", "[a.b] type=6 ttl=1 class=0 SOA[ns][m] 4294967295 0 3 4 5"},
      {"\"\" TXT 7 \"\"", "[] type=16 ttl=7 class=0 TXT[]"},
      {"  a.b   TXT 7   \"spaced  text\"  ", "[a.b] type=16 ttl=7 class=0 TXT[spaced  text]"},
  };
  TclDnsRecordPersisterFactory factory;
  for (const auto& c : cases) {
    EXPECT_EQ(Describe(*factory.LoadRecord(c.line)), c.described) << c.line;
  }
}

// Each line here must make LoadRecord throw with code 2. Lines starting with ';' or '#' are not
// skipped, so they fail like any other line.
TEST(RecordPersister, FormatFailuresAreServerFailure) {
  const char* lines[] = {
      "",  // an empty line has no fields
      "   ",
      "; this is a comment",  // its second word is no type name
      "# comment here ok",
      "a.b",
      "a.b A",      // fewer than 3 fields
      "a.b A 300",  // fewer than the type needs
      "a.b MX 300 10",
      "a.b SOA 300 ns m 1 2 3 4",  // 9 fields
      "a.b HINFO 300 x y",         // not one of the eight
      "a.b 99 300 x",
  };
  TclDnsRecordPersisterFactory factory;
  for (const char* line : lines) {
    EXPECT_EQ(ErrorCodeOf([&] { factory.LoadRecord(line); }), 2) << "[" << line << "]";
  }
  // Checks the thrown type and its message as well as the code.
  try {
    factory.LoadRecord("x");
    FAIL();
  } catch (const EclDnsServerError& error) {
    EXPECT_STREQ(error.what(), "Server failure");
  }
}

// Type 99 has no persister, so SaveRecord throws with code 2 and CanSaveRecord is false. A TXT
// string containing a double quote or a line break is also refused, since its line could not be
// read back as the same record.
TEST(RecordPersister, RecordWithoutAPersisterIsRefused) {
  TclDnsRecordPersisterFactory factory;
  TclDnsRecord plain;
  plain.SetName("a.b");
  plain.SetRecordType(99);
  EXPECT_EQ(ErrorCodeOf([&] { factory.SaveRecord(plain); }), 2);
  EXPECT_FALSE(factory.CanSaveRecord(plain));
  EXPECT_TRUE(factory.CanSaveRecord(*testing::MakeTxt("a.b", "plain text")));
  EXPECT_FALSE(factory.CanSaveRecord(*testing::MakeTxt("a.b", "with \" quote")));
  EXPECT_FALSE(factory.CanSaveRecord(*testing::MakeTxt("a.b", "with\nnewline")));
  // A persister given a record of another class refuses instead of misreading it.
  TclDnsARecordPersister aPersister;
  TclStringList fields;
  // Passes a TXT record to the A persister so it throws with code 2 rather than misreading the
  // record.
  EXPECT_EQ(ErrorCodeOf([&] { aPersister.SaveRecord(*testing::MakeTxt("a", "t"), fields); }), 2);
  // None of these codes names a supported type, including zero and negative values, so each makes
  // CreatePersister throw with code 2.
  for (int code : {0, 3, 33, 255, -1}) {
    EXPECT_EQ(ErrorCodeOf([&] { factory.CreatePersister(code); }), 2) << code;
  }
}

// Builds an MX-question entry from the shared records: answers MX and TXT, name server NS, and
// additional A and AAAA. That gives 2, 1 and 2 records per section. The mixed-case name checks
// that case is kept.
std::unique_ptr<TclDnsCacheEntry> SampleEntry() {
  auto entry = std::make_unique<TclDnsCacheEntry>();
  entry->SetName("Mail.Example.com");
  entry->SetRecordType(15);
  auto records = OneOfEachType();
  entry->Answers().Add(std::move(records[5]));
  entry->Answers().Add(std::move(records[6]));
  entry->NameServers().Add(std::move(records[1]));
  entry->AdditionalRecords().Add(std::move(records[0]));
  entry->AdditionalRecords().Add(std::move(records[8]));
  return entry;
}

// Joins the Describe text of each record, one per line, so two lists compare equal only with the
// same records in the same order.
std::string DescribeList(const TclDnsRecordList& records) {
  std::string text;
  for (const TclDnsRecord& record : records) {
    text += Describe(record) + "\n";
  }
  return text;
}

TEST(CachePersister, EntryRoundTripsThroughLines) {
  auto entry = SampleEntry();
  TclDnsCachePersister persister;
  // Starting with a stale line shows that Save replaces the list's contents instead of appending
  // to them.
  TclStringList lines = {"stale content"};
  persister.Save(*entry, lines);
  // Two header lines plus three count lines plus five record lines give 10. The counts sit at
  // indexes 2, 5 and 7.
  ASSERT_EQ(lines.size(), 2u + 3u + 5u);
  EXPECT_EQ(lines[0], "MX");
  EXPECT_EQ(lines[1], "Mail.Example.com");
  EXPECT_EQ(lines[2], "2");
  EXPECT_EQ(lines[5], "1");
  EXPECT_EQ(lines[7], "2");
  auto loaded = persister.Load(lines);
  EXPECT_EQ(loaded->Name(), entry->Name());
  EXPECT_EQ(loaded->RecordType(), 15);
  EXPECT_EQ(DescribeList(loaded->Answers()), DescribeList(entry->Answers()));
  EXPECT_EQ(DescribeList(loaded->NameServers()), DescribeList(entry->NameServers()));
  EXPECT_EQ(DescribeList(loaded->AdditionalRecords()), DescribeList(entry->AdditionalRecords()));
}

TEST(CachePersister, ReadingRules) {
  TclDnsCachePersister persister;
  // Lines left over after the third section are ignored.
  auto empty = persister.Load({"A", "a.b", "0", "0", "0", "ignored after the sections"});
  EXPECT_EQ(empty->RecordType(), 1);
  EXPECT_EQ(
      empty->Answers().Count() + empty->NameServers().Count() + empty->AdditionalRecords().Count(),
      0);
  // Only exact upper-case names and decimal codes name the question's type.
  EXPECT_EQ(persister.Load({"mx", "a.b", "0", "0", "0"})->RecordType(), 0);
  EXPECT_EQ(persister.Load({"15", "a.b", "0", "0", "0"})->RecordType(), 15);
  // A count of letters or below zero reads no record lines.
  auto odd = persister.Load({"A", "a.b", "x", "-3", "1", "a.b A 5 1.2.3.4"});
  EXPECT_EQ(odd->AdditionalRecords().Count(), 1);

  // Each list must throw with code 2. The cases are a missing header or count line, a count larger
  // than the lines left, and an empty record line.
  const TclStringList broken[] = {
      {},
      {"A"},
      {"A", "a.b"},  // no count line
      {"A", "a.b", "0", "0"},
      {"A", "a.b", "2", "a.b A 5 1.2.3.4", "0", "0"},  // count larger than the lines left
      {"A", "a.b", "1", "", "0", "0"},                 // a blank record line
  };
  for (const auto& lines : broken) {
    EXPECT_EQ(ErrorCodeOf([&] { persister.Load(lines); }), 2) << lines.size();
  }
}

// CanSave tells the entries whose lines would not load back; SaveIfLoadable refuses exactly
// those and writes the others' lines as Save does.
TEST(CachePersister, UnstorableEntriesAreRecognised) {
  TclDnsCachePersister persister;
  auto quoted = SampleEntry();
  quoted->AdditionalRecords().Add(testing::MakeTxt("a.b", "an \"upstream\" quote"));
  auto unknown = SampleEntry();
  auto plain = std::make_unique<TclDnsRecord>();
  plain->SetRecordType(99);
  unknown->NameServers().Add(std::move(plain));
  auto badName = SampleEntry();
  // A CR LF in the name would split the written name across lines.
  badName->SetName("a\r\nb");
  // Holds a reference, so the entries built above must outlive the cases array.
  struct Case {
    const char* what;
    const TclDnsCacheEntry& entry;
    bool storable;
  };
  const auto sample = SampleEntry();
  const Case cases[] = {
      {"every record type with a persister", *sample, true},
      {"a TXT string with a double quote", *quoted, false},
      {"a record without a persister", *unknown, false},
      {"a name with a line break", *badName, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(persister.CanSave(c.entry), c.storable);
    TclStringList lines = {"stale content"};
    ASSERT_EQ(persister.SaveIfLoadable(c.entry, lines), c.storable);
    // When the entry is storable, SaveIfLoadable's lines must equal what Save writes into an empty
    // list.
    if (c.storable) {
      TclStringList saved;
      persister.Save(c.entry, saved);
      EXPECT_EQ(lines, saved);
    }
  }
}

}  // namespace
}  // namespace varnel
