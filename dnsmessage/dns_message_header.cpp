/*
 * Converts the 12-byte DNS message header between its fields and wire form. Build packs the fields
 * into six 16-bit words, each written high byte first: ID, flags, then the question, answer,
 * name-server and additional counts. Parse reads the same six words back in that order and hands
 * the flags word to ReadFlags. Clear and Reset set the same defaults and differ only in the ID:
 * Reset gives 0, Clear the low 16 bits of a steady-clock millisecond count.
 */
#include "dnsmessage/dns_message_header.h"

#include <chrono>

#include "dnsmessage/internal/wire.h"

namespace varnel {

namespace {

// Masks in the flags word: QR is bit 15, opcode bits 11 and 12, AA 10, TC 9, RD 8, RA 7, RCODE the
// low four bits.
constexpr uint32_t kQueryResponse = 0x8000;
constexpr uint32_t kOpCodeIQuery = 0x0800;
constexpr uint32_t kOpCodeStatus = 0x1000;
constexpr uint32_t kAuthoritative = 0x0400;
constexpr uint32_t kTruncated = 0x0200;
constexpr uint32_t kRecursionDesired = 0x0100;
constexpr uint32_t kRecursionAvailable = 0x0080;
constexpr uint32_t kResponseCode = 0x000F;

}  // namespace

void TclDnsMessageHeader::Clear() {
  Reset();
  const auto ticks = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now().time_since_epoch());
  // For example 70000 ms gives 70000 & 0xFFFF = 4464.
  id_ = static_cast<int>(ticks.count() & 0xFFFF);
}

void TclDnsMessageHeader::Reset() {
  id_ = 0;
  isQuery_ = false;
  opCode_ = ocQuery;
  isAuthoritativeAnswer_ = false;
  isTruncated_ = false;
  isRecursionDesired_ = false;
  isRecursionAvailable_ = false;
  responseCode_ = 0;
  queryCount_ = 0;
  answerCount_ = 0;
  nameServerCount_ = 0;
  additionalCount_ = 0;
}

void TclDnsMessageHeader::Build(TclByteArray& destination, int& index) const {
  uint32_t flags = 0;
  // A set QR bit marks a response, so it is written only when isQuery_ is false.
  if (!isQuery_) {
    flags |= kQueryResponse;
  }
  // Any other opcode value is written as 00, a standard query.
  if (opCode_ == ocIQuery) {
    flags |= kOpCodeIQuery;
  } else if (opCode_ == ocStatus) {
    flags |= kOpCodeStatus;
  }
  if (isAuthoritativeAnswer_) {
    flags |= kAuthoritative;
  }
  if (isTruncated_) {
    flags |= kTruncated;
  }
  if (isRecursionDesired_) {
    flags |= kRecursionDesired;
  }
  if (isRecursionAvailable_) {
    flags |= kRecursionAvailable;
  }
  // Values above 15 lose their high bits: 17 is written as 1.
  flags |= static_cast<uint32_t>(responseCode_) & kResponseCode;
  const uint32_t words[6] = {static_cast<uint32_t>(id_),
                             flags,
                             static_cast<uint32_t>(queryCount_),
                             static_cast<uint32_t>(answerCount_),
                             static_cast<uint32_t>(nameServerCount_),
                             static_cast<uint32_t>(additionalCount_)};
  uint8_t* out = wire::Room(destination, index, 12);
  // Counts and IDs above 65535 keep only their low 16 bits.
  for (const uint32_t word : words) {
    *out++ = static_cast<uint8_t>(word >> 8);
    *out++ = static_cast<uint8_t>(word);
  }
  index += 12;
}

void TclDnsMessageHeader::Parse(const TclByteArray& source, int& index) {
  // A whole header sets every field; only one cut short needs Clear (and its clock read) for
  // the fields it cannot read.
  if (index < 0 || static_cast<size_t>(index) + 12 > source.size()) {
    Clear();
  }
  id_ = wire::Read16(source, index);
  ReadFlags(wire::Read16(source, index));
  queryCount_ = wire::Read16(source, index);
  answerCount_ = wire::Read16(source, index);
  nameServerCount_ = wire::Read16(source, index);
  additionalCount_ = wire::Read16(source, index);
}

void TclDnsMessageHeader::ReadFlags(uint32_t flags) {
  isQuery_ = (flags & kQueryResponse) == 0;
  // Only opcode bits 11 and 12 are looked at: 01 iquery, 10 status, 00 and 11 query.
  switch (flags & (kOpCodeIQuery | kOpCodeStatus)) {
    case kOpCodeIQuery:
      opCode_ = ocIQuery;
      break;
    case kOpCodeStatus:
      opCode_ = ocStatus;
      break;
    default:
      opCode_ = ocQuery;
      break;
  }
  isAuthoritativeAnswer_ = (flags & kAuthoritative) != 0;
  isTruncated_ = (flags & kTruncated) != 0;
  isRecursionDesired_ = (flags & kRecursionDesired) != 0;
  isRecursionAvailable_ = (flags & kRecursionAvailable) != 0;
  responseCode_ = static_cast<int>(flags & kResponseCode);
}

}  // namespace varnel
