// Interoperability with dnspython: its messages (compressed names, all eight types and one
// type without a class) parse into the right objects, and messages we build read correctly
// in dnspython.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "dnsmessage/dns_message.h"
#include "tests/dnsmessage/wire_helpers.h"

namespace varnel {
namespace {

using test::Bytes;
using test::Hex;

// Runs the peer script with `arguments` and returns its standard output.
std::string RunPeer(const std::string& arguments) {
  // Interpreter and script path are each wrapped in single quotes, but `arguments` is appended as
  // given, so callers passing paths quote them themselves.
  const std::string command = std::string("'") + VARNEL_PYTHON + "' '" + VARNEL_SOURCE_DIR +
                              "/tests/dnsmessage/dnspython_peer.py' " + arguments;
  // pclose is the deleter, so the pipe is closed on every return path, including the early one
  // below.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) {
    // ADD_FAILURE instead of ASSERT because the helper returns a value; the test goes on with
    // empty output, which its own checks then reject.
    ADD_FAILURE() << "cannot run " << command;
    return std::string();
  }
  std::string output;
  char buffer[4096];
  size_t read = 0;
  // Reads in 4096-byte chunks until fread returns 0 at end of output, appending exactly the bytes
  // read.
  while ((read = fread(buffer, 1, sizeof buffer, pipe.get())) > 0) {
    output.append(buffer, read);
  }
  return output;
}

// Casts a record to its concrete class and throws, naming the record's type, when the class
// differs, so a wrong type fails the test instead of dereferencing null.
template <typename Record>
const Record& As(const TclDnsRecord& record) {
  auto* typed = dynamic_cast<const Record*>(&record);
  if (typed == nullptr) {
    throw std::runtime_error("record of another class: " + RecordTypeToText(record.RecordType()));
  }
  return *typed;
}

// The peer's "make" output is hex that Bytes turns into a wire message; more than 12 bytes means
// there is something after the header.
TEST(DnspythonInterop, ParsesCompressedResponseFromDnspython) {
  const TclByteArray wire = Bytes(RunPeer("make"));
  ASSERT_GT(wire.size(), 12u);
  TclDnsMessage message;
  message.Parse(wire);

  const TclDnsMessageHeader& header = message.Header();
  EXPECT_EQ(header.ID(), 0x1234);
  EXPECT_FALSE(header.IsQuery());
  EXPECT_TRUE(header.IsAuthoritativeAnswer());
  EXPECT_TRUE(header.IsRecursionDesired());
  EXPECT_TRUE(header.IsRecursionAvailable());
  ASSERT_EQ(message.Queries().Count(), 1);
  EXPECT_EQ(message.Queries().Items(0).Name(), "www.example.com");
  EXPECT_EQ(message.Queries().Items(0).RecordType(), DnsTypeA);

  const TclDnsRecordList& answers = message.Answers();
  ASSERT_EQ(answers.Count(), 6);
  EXPECT_EQ(answers.Items(0).Name(), "www.example.com");
  EXPECT_EQ(answers.Items(0).TTL(), 300u);
  EXPECT_EQ(As<TclDnsCNAMERecord>(answers.Items(0)).PrimaryName(), "host.example.com");
  EXPECT_EQ(answers.Items(1).Name(), "host.example.com");
  EXPECT_EQ(As<TclDnsARecord>(answers.Items(1)).IPAddress(), "192.0.2.1");
  // The address comes back in upper case with only the first of its two zero runs shortened to
  // "::".
  EXPECT_EQ(As<TclDnsAAAARecord>(answers.Items(2)).IPv6Address(), "2001:DB8::1:0:0:1");
  const auto& mx = As<TclDnsMXRecord>(answers.Items(3));
  EXPECT_EQ(mx.Name(), "example.com");
  EXPECT_EQ(mx.Preference(), 10);
  EXPECT_EQ(mx.MailServer(), "mail.example.com");
  EXPECT_EQ(As<TclDnsTXTRecord>(answers.Items(4)).Text(), "hello world");
  EXPECT_EQ(answers.Items(5).Name(), "1.2.0.192.in-addr.arpa");
  EXPECT_EQ(As<TclDnsPTRRecord>(answers.Items(5)).DomainName(), "host.example.com");

  ASSERT_EQ(message.NameServers().Count(), 2);
  EXPECT_EQ(As<TclDnsNSRecord>(message.NameServers().Items(0)).NameServer(), "ns1.example.com");
  const auto& soa = As<TclDnsSOARecord>(message.NameServers().Items(1));
  EXPECT_EQ(soa.PrimaryNameServer(), "ns1.example.com");
  EXPECT_EQ(soa.ResponsibleMailbox(), "hostmaster.example.com");
  EXPECT_EQ(soa.SerialNumber(), 2024010101u);
  EXPECT_EQ(soa.RefreshInterval(), 7200u);
  EXPECT_EQ(soa.RetryInterval(), 3600u);
  EXPECT_EQ(soa.ExpirationLimit(), 1209600u);
  EXPECT_EQ(soa.MinimumTTL(), 300u);

  ASSERT_EQ(message.AdditionalRecords().Count(), 2);
  // Type 33 has no class of its own, so it is kept as a plain TclDnsRecord; typeid checks the
  // exact class, not a subclass.
  const TclDnsRecord& srv = message.AdditionalRecords().Items(0);
  EXPECT_EQ(typeid(srv), typeid(TclDnsRecord));
  EXPECT_EQ(srv.RecordType(), 33);
  EXPECT_EQ(srv.Name(), "_sip._udp.example.com");
  EXPECT_EQ(As<TclDnsARecord>(message.AdditionalRecords().Items(1)).IPAddress(), "192.0.2.53");

  // We write every name in full, so our form of the same records is longer.
  TclByteArray rebuilt;
  // Rebuilding must succeed on a message parsed from another implementation's compressed wire
  // form.
  message.Build(rebuilt);
  EXPECT_GT(rebuilt.size(), wire.size());
}

// Builds one record of every class, plus a TXT in class CH, and compares dnspython's
// line-per-record rendering of our wire bytes.
TEST(DnspythonInterop, DnspythonReadsWhatWeBuild) {
  TclDnsMessage message;
  message.Header().SetID(777);
  message.Header().SetIsQuery(false);
  message.Header().SetIsAuthoritativeAnswer(true);
  message.Header().SetIsRecursionDesired(true);
  // Response code 3 shows as NXDOMAIN in dnspython's header line.
  message.Header().SetResponseCode(3);
  auto query = std::make_unique<TclDnsRecord>();
  // Mixed case in the question name is written as given: dnspython reads back "Example.org.".
  query->SetName("Example.org");
  query->SetRecordType(DnsTypeA);
  message.Queries().Add(std::move(query));

  auto add = [](TclDnsRecordList& list, const std::string& name, std::unique_ptr<TclDnsRecord> r) {
    r->SetName(name);
    r->SetTTL(120);
    list.Add(std::move(r));
  };
  auto a = std::make_unique<TclDnsARecord>();
  a->SetIPAddress("10.1.2.3");
  add(message.Answers(), "example.org", std::move(a));
  auto aaaa = std::make_unique<TclDnsAAAARecord>();
  aaaa->SetIPv6Address("FE80::1:0:0:1");
  add(message.Answers(), "example.org", std::move(aaaa));
  auto cname = std::make_unique<TclDnsCNAMERecord>();
  cname->SetPrimaryName("example.org");
  // An owner name given with a trailing dot comes out with a single dot, so the dot is not written
  // as an extra empty label.
  add(message.Answers(), "www.example.org.", std::move(cname));
  auto mx = std::make_unique<TclDnsMXRecord>();
  mx->SetPreference(5);
  mx->SetMailServer("mx.example.org");
  add(message.Answers(), "example.org", std::move(mx));
  auto txt = std::make_unique<TclDnsTXTRecord>();
  // Embedded quotes are escaped only in dnspython's presentation form; on the wire the text is
  // sent as is.
  txt->SetText("hello \"world\"");
  add(message.Answers(), "example.org", std::move(txt));
  auto ptr = std::make_unique<TclDnsPTRRecord>();
  ptr->SetDomainName("example.org");
  add(message.Answers(), "3.2.1.10.in-addr.arpa", std::move(ptr));
  auto ns = std::make_unique<TclDnsNSRecord>();
  ns->SetNameServer("ns.example.org");
  add(message.NameServers(), "example.org", std::move(ns));
  auto soa = std::make_unique<TclDnsSOARecord>();
  soa->SetPrimaryNameServer("ns.example.org");
  soa->SetResponsibleMailbox("root.example.org");
  // A serial above 2^31 checks that the 32-bit field is written unsigned.
  soa->SetSerialNumber(4000000000u);
  soa->SetRefreshInterval(1);
  soa->SetRetryInterval(2);
  soa->SetExpirationLimit(3);
  soa->SetMinimumTTL(4);
  add(message.AdditionalRecords(), "example.org", std::move(soa));
  auto chaos = std::make_unique<TclDnsTXTRecord>();
  chaos->SetRecordClass(rcChaos);
  chaos->SetText("v1");
  add(message.AdditionalRecords(), "version.bind", std::move(chaos));

  TclByteArray wire;
  message.Build(wire);
  // The built wire is passed as hex on the command line for the peer's "read" mode.
  EXPECT_EQ(RunPeer("read " + Hex(wire)),
            "header|777|QR AA RD|QUERY|NXDOMAIN\n"
            "question|Example.org.|IN|A\n"
            "answer|example.org.|120|IN|A|10.1.2.3\n"
            "answer|example.org.|120|IN|AAAA|fe80::1:0:0:1\n"
            "answer|www.example.org.|120|IN|CNAME|example.org.\n"
            "answer|example.org.|120|IN|MX|5 mx.example.org.\n"
            "answer|example.org.|120|IN|TXT|\"hello \\\"world\\\"\"\n"
            "answer|3.2.1.10.in-addr.arpa.|120|IN|PTR|example.org.\n"
            "authority|example.org.|120|IN|NS|ns.example.org.\n"
            "additional|example.org.|120|IN|SOA|ns.example.org. root.example.org. 4000000000 1 2 3 "
            "4\n"
            "additional|version.bind.|120|CH|TXT|\"v1\"\n");
}

// Random responses from dnspython (all eight types, random rcodes, Latin-1 text, compressed
// names) are parsed, built again by us, and must read in dnspython exactly as the originals.
TEST(DnspythonInterop, RandomResponsesSurviveOurParseAndBuild) {
  // The process id in the directory name keeps concurrent runs from sharing files.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("varnel-dnsmessage-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::filesystem::path theirs = dir / "dnspython.hex";
  const std::filesystem::path ours = dir / "ours.hex";
  { std::ofstream(theirs) << RunPeer("random 2026 300"); }
  std::ifstream input(theirs);
  std::ofstream output(ours);
  std::string line;
  int count = 0;
  while (std::getline(input, line)) {
    // Blank lines, such as one left by a final newline, are not messages.
    if (line.empty()) {
      continue;
    }
    TclDnsMessage message;
    try {
      message.Parse(Bytes(line));
    } catch (const EclDnsError& error) {
      ASSERT_GT(error.ErrorCode(), 0) << "message " << count << ": " << error.what();
      ASSERT_EQ(error.ErrorCode(), message.Header().ResponseCode());
    }
    TclByteArray wire;
    message.Build(wire);
    output << Hex(wire) << "\n";
    ++count;
  }
  // Closing flushes our file before the peer opens it.
  output.close();
  EXPECT_EQ(count, 300);
  // The peer reads both files and prints "same" with the count only when every message of ours
  // reads as its original.
  EXPECT_EQ(RunPeer("same '" + theirs.string() + "' '" + ours.string() + "'"), "same 300\n");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace varnel
