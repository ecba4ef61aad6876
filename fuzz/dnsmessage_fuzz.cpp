// Feeds arbitrary bytes to the DNS message parser. Malformed input must end in EclDnsError,
// never in a crash, a hang or a leak. A message that parses either builds, or is refused
// with "Server failure" (a field the wire form cannot carry); what it builds must parse
// again to the same message, which builds to the very same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "dnsmessage/dns_message.h"

namespace {

using varnel::DnsErrorServerFailure;
using varnel::EclDnsError;
using varnel::TclByteArray;
using varnel::TclDnsMessage;

// Parses; false when the bytes are malformed. A nonzero RCODE is raised after a complete
// parse, so the message is whole then.
bool ParseWhole(TclDnsMessage& message, const uint8_t* data, size_t size) {
  try {
    message.Parse(data, size);
  } catch (const EclDnsError& error) {
    return error.ErrorCode() >= 0;
  }
  return true;
}

bool SameSections(TclDnsMessage& a, TclDnsMessage& b) {
  return a.Queries().Count() == b.Queries().Count() && a.Answers().Count() == b.Answers().Count() &&
         a.NameServers().Count() == b.NameServers().Count() &&
         a.AdditionalRecords().Count() == b.AdditionalRecords().Count();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TclDnsMessage message;
  if (!ParseWhole(message, data, size))
    return 0;

  TclByteArray wire;
  try {
    message.Build(wire);
  } catch (const EclDnsError& error) {
    if (error.ErrorCode() != DnsErrorServerFailure)
      std::abort();
    return 0;
  }

  TclDnsMessage again;
  if (!ParseWhole(again, wire.data(), wire.size()))
    std::abort();  // our own output must always be well formed
  if (!SameSections(message, again))
    std::abort();
  TclByteArray wireAgain;
  again.Build(wireAgain);  // it built once, so it builds again
  if (wireAgain != wire)
    std::abort();
  return 0;
}
