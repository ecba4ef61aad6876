#pragma once
// Pieces of the resolver's exchange that guard against forged replies (RFC 5452), and the
// "address#port" form of upstream entries.

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/byte_array.h"

namespace varnel::resolver_internal {

// Host and port of an upstream entry: "host#port" carries its own port, anything else gets
// `defaultPort`. Throws EclSocketError "Invalid port number" (-1) for a port that is not a
// whole decimal number in 1..65535.
struct UpstreamEndpoint {
  std::string host;
  int port = 0;
};
UpstreamEndpoint SplitUpstreamEntry(const std::string& entry, int defaultPort);

// A 16-bit identifier from the kernel's cryptographic random source (getrandom, read in
// batches of identifiers per thread, each used once).
uint16_t RandomMessageId();

// True when `reply` answers `query`: the same identifier and the same question section
// (names without regard to ASCII letter case, types and classes as on the wire). Short or
// malformed data never matches.
bool ReplyMatchesQuery(const TclByteArray& query, const uint8_t* reply, size_t replySize);

// True when `reply` is a response (QR set) with the query's identifier and no question
// section at all, as RFC 1035 allows for error replies (FORMERR, REFUSED, SERVFAIL).
bool IsQuestionlessReply(const TclByteArray& query, const uint8_t* reply, size_t replySize);

}  // namespace varnel::resolver_internal
