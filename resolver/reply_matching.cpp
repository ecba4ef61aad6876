/*
 * Splits "host#port" upstream entries, draws query identifiers from the kernel's random source,
 * and decides whether a received reply belongs to the query sent. Matching compares the two
 * identifier bytes first and only then the question keys built by TclDnsMessage::ReadQuestionKey.
 * The questionless check accepts error replies that carry no question at all. Identifiers come
 * from a per-thread batch of 64 that getrandom refills.
 */
#include "resolver/internal/reply_matching.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <iterator>

#include "dnsmessage/dns_message.h"
#include "platform/socket_error.h"

namespace varnel::resolver_internal {
namespace {

constexpr size_t kHeaderSize = 12;

[[noreturn]] void ThrowSystemError(int error) {
  throw EclSocketError(std::strerror(error), error);
}

std::string Trim(const std::string& text) {
  size_t first = 0;
  size_t last = text.size();
  // Any byte at or below space, control characters included, counts as blank at both ends.
  while (first < last && static_cast<unsigned char>(text[first]) <= ' ') {
    ++first;
  }
  while (last > first && static_cast<unsigned char>(text[last - 1]) <= ' ') {
    --last;
  }
  return text.substr(first, last - first);
}

}  // namespace

UpstreamEndpoint SplitUpstreamEntry(const std::string& entry, int defaultPort) {
  UpstreamEndpoint endpoint;
  size_t hash = entry.rfind('#');
  if (hash == std::string::npos) {
    endpoint.host = Trim(entry);
    endpoint.port = defaultPort;
    return endpoint;
  }
  endpoint.host = Trim(entry.substr(0, hash));
  const std::string portText = Trim(entry.substr(hash + 1));
  int port = 0;
  // At most five digits, so the value cannot pass 99999 before the range check; "", "0" and
  // "65536" are all refused.
  bool valid = !portText.empty() && portText.size() <= 5;
  for (size_t i = 0; valid && i < portText.size(); ++i) {
    const char c = portText[i];
    valid = c >= '0' && c <= '9';
    port = port * 10 + (c - '0');
  }
  if (!valid || port < 1 || port > 65535) {
    throw EclSocketError("Invalid port number", -1);
  }
  endpoint.port = port;
  return endpoint;
}

uint16_t RandomMessageId() {
  // The kernel's random bytes are fetched for many identifiers at once and each byte is
  // used once, so a resolution pays no system call for its identifier.
  thread_local uint16_t ids[64];
  thread_local size_t left = 0;
  // Loops until a full batch arrives: a short read or EINTR tries again, and any other error
  // throws.
  while (left == 0) {
    ssize_t got = getrandom(ids, sizeof ids, 0);
    if (got == static_cast<ssize_t>(sizeof ids)) {
      left = std::size(ids);
    } else if (got < 0 && errno != EINTR) {
      ThrowSystemError(errno);
    }
  }
  // Identifiers are taken from the end of the batch, and each slot is zeroed once it is handed
  // out.
  const uint16_t id = ids[--left];
  ids[left] = 0;
  return id;
}

bool ReplyMatchesQuery(const TclByteArray& query, const uint8_t* reply, size_t replySize) {
  // The identifier bytes are compared before any question parsing is done.
  if (query.size() < kHeaderSize || replySize < kHeaderSize || reply[0] != query[0] ||
      reply[1] != query[1]) {
    return false;
  }
  // The keys' storage is kept by the thread for its next reply.
  thread_local std::string asked;
  thread_local std::string answered;
  asked.clear();
  answered.clear();
  return TclDnsMessage::ReadQuestionKey(query.data(), query.size(), asked) &&
         TclDnsMessage::ReadQuestionKey(reply, replySize, answered) && asked == answered;
}

bool IsQuestionlessReply(const TclByteArray& query, const uint8_t* reply, size_t replySize) {
  // The high bit of byte 2 is QR; bytes 4 and 5 are the question count, which must be zero.
  return query.size() >= kHeaderSize && replySize >= kHeaderSize && reply[0] == query[0] &&
         reply[1] == query[1] && (reply[2] & 0x80) != 0 && reply[4] == 0 && reply[5] == 0;
}

}  // namespace varnel::resolver_internal
