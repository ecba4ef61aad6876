// The reply check on wire data: identifier and question section, names without regard to
// ASCII letter case, malformed data that must never match, question-less error replies; and
// the OPT record's wire form.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/socket_error.h"
#include "resolver/internal/edns.h"
#include "resolver/internal/reply_matching.h"
#include "tests/resolver/fake_dns_server.h"

namespace varnel {
namespace {

using resolver_internal::AppendOptRecord;
using resolver_internal::ExtendedResponseCode;
using resolver_internal::IsQuestionlessReply;
using resolver_internal::kResponseCodeBadVersion;
using resolver_internal::ReplyMatchesQuery;
using resolver_internal::SplitUpstreamEntry;
using test::Bytes;

// Builds a reply-shaped message: a 12-byte header with the identifier in big-endian order, flag
// bytes 0x81 0x80 (the top bit of byte 2 is QR, so these are replies), the low byte of the
// question count set to questionCount, and zero answer, authority and additional counts. The
// question bytes follow unchanged. Example: id 0xBEEF starts the message with BE EF. A
// questionCount above 255 would not fit the one byte it is written into.
Bytes Message(uint16_t id, const Bytes& question, int questionCount = 1) {
  Bytes out = {static_cast<uint8_t>(id >> 8),
               static_cast<uint8_t>(id),
               0x81,
               0x80,
               0,
               static_cast<uint8_t>(questionCount),
               0,
               0,
               0,
               0,
               0,
               0};
  // The question always starts at offset 12. The compression pointers in these tests are computed
  // from that offset.
  out.insert(out.end(), question.begin(), question.end());
  return out;
}

// The name's wire encoding is followed by type and class, each as a big-endian 16-bit value. The
// defaults 1 and 1 are A and IN, so the default question is an A query in the IN class.
Bytes Question(const std::string& name, uint16_t type = 1, uint16_t recordClass = 1) {
  Bytes out = test::EncodeName(name);
  out.insert(out.end(),
             {static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type),
              static_cast<uint8_t>(recordClass >> 8), static_cast<uint8_t>(recordClass)});
  return out;
}

// The query spells its name in mixed case. Each case differs from it in one respect only, so a
// result of false can be traced to that one difference.
TEST(ReplyMatching, IdentifierAndQuestionDecide) {
  const Bytes query = Message(0xBEEF, Question("www.Example.test"));
  struct Case {
    const char* what;
    Bytes reply;
    bool matches;
  };
  // The pointer 0xC0 0x0C targets offset 12, which is where this name itself starts. Following it
  // would loop forever unless the matcher detects the loop.
  const Bytes selfPointer = {0xC0, 0x0C, 0, 1, 0, 1};  // a name pointing at itself
  const Bytes reserved = {0x41, 'a', 0, 0, 1, 0, 1};   // label type 01
  // In the dot case, a single 12-byte label holds "example.test", which is not the same as the two
  // labels "example" and "test". The "header only" case is four bytes, shorter than the 12-byte
  // header. The "question count without question" case claims one question but carries none.
  const Case cases[] = {
      {"same", Message(0xBEEF, Question("www.Example.test")), true},
      {"other letter case", Message(0xBEEF, Question("WWW.EXAMPLE.TEST")), true},
      {"other identifier", Message(0xBEEE, Question("www.example.test")), false},
      {"other name", Message(0xBEEF, Question("www.example.tesu")), false},
      {"dot inside a label is not a separator",
       Message(0xBEEF, Bytes{3,   'w', 'w', 'w', 12,  'e', 'x', 'a', 'm', 'p', 'l',
                             'e', '.', 't', 'e', 's', 't', 0,   0,   1,   0,   1}),
       false},
      {"other type", Message(0xBEEF, Question("www.example.test", 28)), false},
      {"other class", Message(0xBEEF, Question("www.example.test", 1, 255)), false},
      {"no question", Message(0xBEEF, {}, 0), false},
      {"question count without question", Message(0xBEEF, {}, 1), false},
      {"cut inside the question", Message(0xBEEF, Bytes{3, 'w', 'w'}), false},
      {"pointer loop", Message(0xBEEF, selfPointer), false},
      {"reserved label type", Message(0xBEEF, reserved), false},
      {"header only", Bytes{0xBE, 0xEF, 0x81, 0x80}, false},
  };
  for (const auto& c : cases) {
    // The query is passed as a whole vector, but the reply is passed as a pointer and a size. The
    // matcher therefore sees exactly the bytes each case provides and cannot read past the end of
    // a cut reply.
    EXPECT_EQ(ReplyMatchesQuery(query, c.reply.data(), c.reply.size()), c.matches) << c.what;
  }
}

TEST(ReplyMatching, CompressedQuestionNamesAreFollowed) {
  // Two questions, the second one "mail.example.test" written with a pointer to the first.
  Bytes twoQuestions = Question("www.example.test");
  // The pointer 0xC0 16 targets offset 16: header 12 bytes, then the 4 bytes 3 'w' 'w' 'w'. That
  // is where "example.test" begins, so this name reads as "mail.example.test". Type 0 15 is MX and
  // class 0 1 is IN.
  const Bytes mail = {4, 'm', 'a', 'i', 'l', 0xC0, 16, 0, 15, 0, 1};
  twoQuestions.insert(twoQuestions.end(), mail.begin(), mail.end());
  Bytes plain = Question("www.example.test");
  const Bytes plainMail = Question("mail.example.test", 15);
  plain.insert(plain.end(), plainMail.begin(), plainMail.end());

  // The query writes both names out in full. The reply matches only if its pointer is followed to
  // the same names, types and classes.
  const Bytes query = Message(7, plain, 2);
  const Bytes reply = Message(7, twoQuestions, 2);
  EXPECT_TRUE(ReplyMatchesQuery(query, reply.data(), reply.size()));
}

TEST(ReplyMatching, QuestionlessRepliesNeedTheIdentifierAndQr) {
  const Bytes query = Message(0xBEEF, Question("www.example.test"));
  // A questionless message with the same identifier. Its QR bit is cleared on the next line.
  Bytes asQuery = Message(0xBEEF, {}, 0);
  asQuery[2] = 0x01;  // QR clear: an echo of a query, not a reply
  struct Case {
    const char* what;
    Bytes reply;
    bool questionless;
  };
  // "header cut short" has six bytes, fewer than the 12 of a header, so it must be rejected before
  // any field is read.
  const Case cases[] = {
      {"identifier, QR, no question", Message(0xBEEF, {}, 0), true},
      {"with its question", Message(0xBEEF, Question("www.example.test")), false},
      {"other identifier", Message(0xBEEE, {}, 0), false},
      {"QR clear", asQuery, false},
      {"header cut short", Bytes{0xBE, 0xEF, 0x81, 0x80, 0, 0}, false},
  };
  for (const auto& c : cases) {
    // The expected value depends on the identifier, on QR and on the absence of a question, each
    // checked on its own by one case.
    EXPECT_EQ(IsQuestionlessReply(query, c.reply.data(), c.reply.size()), c.questionless) << c.what;
  }
}

TEST(Edns, OurOptRecordAndTheExtendedResponseCode) {
  Bytes query = Message(1, Question("www.example.test"));
  const size_t plainSize = query.size();
  // The OPT record is 11 bytes: an empty root name, type 0 41, a class field of 0x04D0 = 1232 (the
  // advertised payload size), four zero TTL bytes (extended code, version, flags) and a zero data
  // length.
  AppendOptRecord(query);
  ASSERT_EQ(query.size(), plainSize + 11);
  // Byte 11 is the low byte of ARCOUNT. The append counts the new record there.
  EXPECT_EQ(query[11], 1) << "ARCOUNT";
  EXPECT_EQ(Bytes(query.begin() + static_cast<long>(plainSize), query.end()),
            (Bytes{0, 0, 41, 0x04, 0xD0, 0, 0, 0, 0, 0, 0}));

  // The header's four bits, extended by the OPT record's upper eight.
  Bytes reply = Message(1, Question("www.example.test"));
  reply[3] = 0x81;  // FORMERR
  // The header's low four bits alone give 1. No OPT record is present to extend them.
  EXPECT_EQ(ExtendedResponseCode(reply.data(), reply.size()), 1);
  reply[3] = 0x80;
  // ARCOUNT is set to 1 so the appended OPT record is counted. Its first TTL byte, 1, supplies the
  // upper eight bits of the code: 1 << 4 | 0 = 16, the BADVERS value.
  reply[11] = 1;
  const Bytes badVersion = {0, 0, 41, 0x04, 0xD0, 1, 0, 0, 0, 0, 0};
  reply.insert(reply.end(), badVersion.begin(), badVersion.end());
  EXPECT_EQ(ExtendedResponseCode(reply.data(), reply.size()), kResponseCodeBadVersion);
  // Cut inside the OPT record: only the header's code is known.
  reply.resize(reply.size() - 8);
  // 8 of the 11 OPT bytes are removed, so only the header's code 0 remains.
  EXPECT_EQ(ExtendedResponseCode(reply.data(), reply.size()), 0);
  // Only 6 bytes: not even the header's code can be read, and the result is 0.
  EXPECT_EQ(ExtendedResponseCode(reply.data(), 6), 0);
}

TEST(UpstreamEntry, PortSuffix) {
  // With no "#" suffix, the default port given as the second argument is used.
  EXPECT_EQ(SplitUpstreamEntry("192.0.2.1", 53).port, 53);
  EXPECT_EQ(SplitUpstreamEntry("192.0.2.1#5353", 53).host, "192.0.2.1");
  EXPECT_EQ(SplitUpstreamEntry("192.0.2.1#5353", 53).port, 5353);
  // The colons of an IPv6 address are not taken as a port separator; only "#" is.
  EXPECT_EQ(SplitUpstreamEntry("2001:db8::1#65535", 53).host, "2001:db8::1");
  EXPECT_EQ(SplitUpstreamEntry("2001:db8::1#65535", 53).port, 65535);
  EXPECT_EQ(SplitUpstreamEntry("dns.example.test", 5300).port, 5300);
  // An empty suffix, port 0, a port above 65535, non-digit text and a number too long for any
  // integer all raise EclSocketError.
  for (const char* bad : {"192.0.2.1#", "192.0.2.1#0", "192.0.2.1#65536", "192.0.2.1#1e3",
                          "192.0.2.1#99999999999999999999"}) {
    EXPECT_THROW(SplitUpstreamEntry(bad, 53), EclSocketError) << bad;
  }
}

}  // namespace
}  // namespace varnel
