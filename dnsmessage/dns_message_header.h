#pragma once
// The 12-byte header of a DNS message.

#include <cstdint>

#include "dnsmessage/dns_types.h"
#include "platform/byte_array.h"

namespace varnel {

class TclDnsMessageHeader {
 public:
  // A new header is cleared, so it already has a fresh ID.
  TclDnsMessageHeader() { Clear(); }

  // Resets every field; ID becomes the low 16 bits of a millisecond tick counter.
  void Clear();
  // Resets every field, ID 0 (no clock read).
  void Reset();
  void Assign(const TclDnsMessageHeader& source) { *this = source; }
  // Writes the 12 header bytes at `index` (the buffer grows as needed).
  void Build(TclByteArray& destination, int& index) const;
  // Clears, then reads the 12 header bytes; the datagram-size error when they are missing.
  void Parse(const TclByteArray& source, int& index);

  int ID() const { return id_; }
  void SetID(int value) { id_ = value; }
  // True for a query (QR bit clear).
  bool IsQuery() const { return isQuery_; }
  void SetIsQuery(bool value) { isQuery_ = value; }
  TclDnsOpCode OpCode() const { return opCode_; }
  void SetOpCode(TclDnsOpCode value) { opCode_ = value; }
  bool IsAuthoritativeAnswer() const { return isAuthoritativeAnswer_; }
  void SetIsAuthoritativeAnswer(bool value) { isAuthoritativeAnswer_ = value; }
  bool IsTruncated() const { return isTruncated_; }
  void SetIsTruncated(bool value) { isTruncated_ = value; }
  bool IsRecursionDesired() const { return isRecursionDesired_; }
  void SetIsRecursionDesired(bool value) { isRecursionDesired_ = value; }
  bool IsRecursionAvailable() const { return isRecursionAvailable_; }
  void SetIsRecursionAvailable(bool value) { isRecursionAvailable_ = value; }
  // RCODE; only the low four bits reach the wire.
  int ResponseCode() const { return responseCode_; }
  void SetResponseCode(int value) { responseCode_ = value; }
  int QueryCount() const { return queryCount_; }
  void SetQueryCount(int value) { queryCount_ = value; }
  int AnswerCount() const { return answerCount_; }
  void SetAnswerCount(int value) { answerCount_ = value; }
  int NameServerCount() const { return nameServerCount_; }
  void SetNameServerCount(int value) { nameServerCount_ = value; }
  int AdditionalCount() const { return additionalCount_; }
  void SetAdditionalCount(int value) { additionalCount_ = value; }

 private:
  // Sets the flag fields from the wire's flags word.
  void ReadFlags(uint32_t flags);

  int id_ = 0;
  bool isQuery_ = false;
  TclDnsOpCode opCode_ = ocQuery;
  bool isAuthoritativeAnswer_ = false;
  bool isTruncated_ = false;
  bool isRecursionDesired_ = false;
  bool isRecursionAvailable_ = false;
  int responseCode_ = 0;
  int queryCount_ = 0;
  int answerCount_ = 0;
  int nameServerCount_ = 0;
  int additionalCount_ = 0;
};

}  // namespace varnel
