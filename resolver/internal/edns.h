#pragma once
// EDNS(0) on the resolver's upstream side (RFC 6891): the OPT record its queries carry, the
// extended response code of a reply, and removing the upstream's OPT record from a reply
// before anyone sees it.

#include <cstddef>
#include <cstdint>

#include "dnsmessage/dns_message.h"
#include "platform/byte_array.h"

namespace varnel::resolver_internal {

inline constexpr int kDnsTypeOpt = 41;
// The UDP payload size the resolver advertises: large enough for most answers, small enough
// to avoid IP fragmentation on common paths (the DNS flag day 2020 value).
inline constexpr int kEdnsPayloadSize = 1232;
// Extended response code "BADVERS": the server does not speak the EDNS version asked.
inline constexpr int kResponseCodeBadVersion = 16;

// Appends an OPT record (root owner, UDP payload `payloadSize`, extended code 0, version 0,
// DO clear, no options) to the built message `message` and counts it in its ARCOUNT.
void AppendOptRecord(TclByteArray& message, uint16_t payloadSize = kEdnsPayloadSize);

// The reply's response code: the header's four bits, extended by the upper eight bits of
// its OPT record when it has one. Malformed data past the header gives the header's code.
int ExtendedResponseCode(const uint8_t* data, size_t size);

// Removes every OPT record from the message's sections and keeps its header counts true.
void RemoveOptRecords(TclDnsMessage& message);

}  // namespace varnel::resolver_internal
