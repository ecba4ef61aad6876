#include "dnsmessage/dns_message_header.h"

#include <chrono>

#include "dnsmessage/internal/wire.h"

namespace varnel {

namespace {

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
  const auto ticks = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now().time_since_epoch());
  id_ = static_cast<int>(ticks.count() & 0xFFFF);
}

void TclDnsMessageHeader::Build(TclByteArray& destination, int& index) const {
  uint32_t flags = 0;
  if (!isQuery_) {
    flags |= kQueryResponse;
  }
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
  flags |= static_cast<uint32_t>(responseCode_) & kResponseCode;
  wire::Write16(destination, index, static_cast<uint32_t>(id_));
  wire::Write16(destination, index, flags);
  wire::Write16(destination, index, static_cast<uint32_t>(queryCount_));
  wire::Write16(destination, index, static_cast<uint32_t>(answerCount_));
  wire::Write16(destination, index, static_cast<uint32_t>(nameServerCount_));
  wire::Write16(destination, index, static_cast<uint32_t>(additionalCount_));
}

void TclDnsMessageHeader::Parse(const TclByteArray& source, int& index) {
  Clear();
  id_ = wire::Read16(source, index);
  const uint32_t flags = wire::Read16(source, index);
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
  queryCount_ = wire::Read16(source, index);
  answerCount_ = wire::Read16(source, index);
  nameServerCount_ = wire::Read16(source, index);
  additionalCount_ = wire::Read16(source, index);
}

}  // namespace varnel
