// The OPT pseudo-record in a message: the payload size in its class field, the TTL field's
// extended code, version and DO bit, options skipped on reading, none written.

#include <gtest/gtest.h>

#include "wire_helpers.h"

namespace varnel::test {
namespace {

// A query for "a" type A with one OPT record: payload, TTL field and RDATA given as hex.
TclByteArray QueryWithOpt(const std::string& payload, const std::string& ttl,
                          const std::string& rdata) {
  const size_t rdataLength = Bytes(rdata).size();
  char length[8];
  std::snprintf(length, sizeof length, "%04zX", rdataLength);
  return Bytes("1234 0100 0001 0000 0000 0001  01 61 00 0001 0001  00 0029 " + payload + " " + ttl +
               " " + length + " " + rdata);
}

TEST(OptRecord, ParsesPayloadFieldsAndSkipsOptions) {
  struct Case {
    const char* what;
    std::string payload, ttl, rdata;
    int udpPayload, extended, version;
    bool dnssecOk;
  };
  for (const Case& c : {
           Case{"plain", "04D0", "00000000", "", 1232, 0, 0, false},
           Case{"version 1, DO", "1000", "00018000", "", 4096, 0, 1, true},
           Case{"extended code, options", "0200", "01000000", "FDE9 0003 616263 000A 0002 0102",
                512, 1, 0, false},
       }) {
    SCOPED_TRACE(c.what);
    TclDnsMessage message;
    message.Parse(QueryWithOpt(c.payload, c.ttl, c.rdata));
    ASSERT_EQ(message.AdditionalRecords().Count(), 1);
    const auto* opt = dynamic_cast<const TclDnsOptRecord*>(&message.AdditionalRecords().Items(0));
    ASSERT_NE(opt, nullptr);
    EXPECT_EQ(opt->Name(), "");
    EXPECT_EQ(opt->RecordType(), DnsTypeOPT);
    EXPECT_EQ(opt->UdpPayloadSize(), c.udpPayload);
    EXPECT_EQ(opt->ExtendedResponseCode(), c.extended);
    EXPECT_EQ(opt->Version(), c.version);
    EXPECT_EQ(opt->IsDnssecOk(), c.dnssecOk);
    // A copy keeps the payload size.
    const auto copy = opt->Clone();
    EXPECT_EQ(dynamic_cast<const TclDnsOptRecord&>(*copy).UdpPayloadSize(), c.udpPayload);
  }
}

TEST(OptRecord, BuildsPayloadAndExtendedCodeWithoutOptions) {
  TclDnsMessage message;
  message.Header().SetID(0x1234);
  auto opt = std::make_unique<TclDnsOptRecord>();
  opt->SetUdpPayloadSize(1232);
  // BADVERS (16): the upper bits go to the OPT record, the header keeps the lower four.
  opt->SetFields(16, 0);
  message.AdditionalRecords().Add(std::move(opt));
  TclByteArray out;
  message.Build(out);
  ASSERT_EQ(out.size(), 12U + 11U);
  EXPECT_EQ(TclByteArray(out.end() - 11, out.end()), Bytes("00 0029 04D0 01000000 0000"));
  TclDnsMessage parsed;
  parsed.Parse(out);
  const auto& back = dynamic_cast<const TclDnsOptRecord&>(parsed.AdditionalRecords().Items(0));
  EXPECT_EQ(back.UdpPayloadSize(), 1232);
  EXPECT_EQ(back.ExtendedResponseCode(), 1);
  EXPECT_EQ(back.Version(), 0);
}

}  // namespace
}  // namespace varnel::test
