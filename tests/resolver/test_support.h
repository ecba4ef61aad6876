#pragma once
// Helpers shared by the resolver tests.

#include <memory>
#include <string>

#include "dnsmessage/dns_message.h"
#include "resolver/dns_query.h"

namespace varnel::test {

// A query message as a DNS client would send it: one IN question, RD set, a known ID.
inline std::unique_ptr<TclDnsMessage> MakeQuery(const std::string& name, int type = DnsTypeA,
                                                int id = 0x1234) {
  auto query = std::make_unique<TclDnsMessage>();
  query->Header().SetID(id);
  query->Header().SetIsQuery(true);
  query->Header().SetIsRecursionDesired(true);
  auto question = CreateRecordByType(type);
  question->SetName(name);
  query->Queries().Add(std::move(question));
  return query;
}

// A resolver set up as the server engine uses it for one upstream entry.
inline std::unique_ptr<TclDnsQuery> MakeResolver(const std::string& server) {
  auto resolver = std::make_unique<TclDnsQuery>();
  resolver->SetServer(server);
  resolver->SetUseRecursiveQueries(true);
  resolver->SetAutodetectServer(false);
  return resolver;
}

inline int RecordCount(const TclDnsMessage& message) {
  return message.Queries().Count() + message.Answers().Count() + message.NameServers().Count() +
         message.AdditionalRecords().Count();
}

inline std::string FirstAddress(const TclDnsMessage& message) {
  if (message.Answers().Count() == 0) {
    return "";
  }
  const auto* a = dynamic_cast<const TclDnsARecord*>(&message.Answers().Items(0));
  return a != nullptr ? a->IPAddress() : "";
}

}  // namespace varnel::test
