// Feeds arbitrary bytes to the DNS message parser. Malformed input must end in EclDnsError,
// never in a crash, a hang or a leak; whatever parses and builds again must parse again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "dnsmessage/dns_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace varnel;
  TclDnsMessage message;
  try {
    message.Parse(data, size);
  } catch (const EclDnsError& error) {
    if (error.ErrorCode() < 0) {
      return 0;  // malformed: the partly read message is dropped
    }
    // A nonzero RCODE is raised after a complete parse; the message is whole.
  }

  TclByteArray wire;
  try {
    message.Build(wire);
  } catch (const EclDnsError& error) {
    if (error.ErrorCode() != DnsErrorServerFailure) {
      std::abort();
    }
    return 0;  // a field the wire form cannot carry (long label, bad address text, ...)
  }

  TclDnsMessage again;
  try {
    again.Parse(wire);
  } catch (const EclDnsError& error) {
    if (error.ErrorCode() < 0) {
      std::abort();  // our own output must always be well formed
    }
  }
  if (again.Queries().Count() != message.Queries().Count() ||
      again.Answers().Count() != message.Answers().Count() ||
      again.NameServers().Count() != message.NameServers().Count() ||
      again.AdditionalRecords().Count() != message.AdditionalRecords().Count()) {
    std::abort();
  }
  return 0;
}
