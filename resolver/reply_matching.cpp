#include "resolver/internal/reply_matching.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "platform/socket_error.h"

namespace varnel::resolver_internal {
namespace {

constexpr int kHeaderSize = 12;
// Compression pointers followed in one name before it counts as malformed.
constexpr int kMaxPointersPerName = 64;

[[noreturn]] void ThrowSystemError(int error) {
  throw EclSocketError(std::strerror(error), error);
}

std::string Trim(const std::string& text) {
  size_t first = 0;
  size_t last = text.size();
  while (first < last && static_cast<unsigned char>(text[first]) <= ' ') {
    ++first;
  }
  while (last > first && static_cast<unsigned char>(text[last - 1]) <= ' ') {
    --last;
  }
  return text.substr(first, last - first);
}

// Reads one name at `index` into lower-case labels ("www.example.com." form with length
// bytes kept, so label contents with dots cannot collide). Returns false when malformed.
bool ReadWireName(const uint8_t* data, size_t size, size_t& index, std::string& name) {
  size_t position = index;
  bool jumped = false;
  int pointers = 0;
  while (true) {
    if (position >= size) {
      return false;
    }
    uint8_t length = data[position];
    if ((length & 0xC0) == 0xC0) {
      if (position + 1 >= size || ++pointers > kMaxPointersPerName) {
        return false;
      }
      if (!jumped) {
        index = position + 2;
        jumped = true;
      }
      position = static_cast<size_t>(length & 0x3F) << 8 | data[position + 1];
      continue;
    }
    if ((length & 0xC0) != 0) {
      return false;  // reserved label types
    }
    name.push_back(static_cast<char>(length));
    if (length == 0) {
      if (!jumped) {
        index = position + 1;
      }
      return true;
    }
    if (position + 1 + length > size || name.size() > 255) {
      return false;
    }
    for (size_t i = 0; i < length; ++i) {
      char c = static_cast<char>(data[position + 1 + i]);
      name.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    position += 1 + length;
  }
}

// The question section as comparable text: for each entry its folded name, type and class.
bool ReadQuestionSection(const uint8_t* data, size_t size, std::string& questions) {
  if (size < kHeaderSize) {
    return false;
  }
  int count = data[4] << 8 | data[5];
  size_t index = kHeaderSize;
  for (int i = 0; i < count; ++i) {
    if (!ReadWireName(data, size, index, questions) || index + 4 > size) {
      return false;
    }
    questions.append(reinterpret_cast<const char*>(data + index), 4);
    index += 4;
  }
  return true;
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
  uint16_t id = 0;
  while (true) {
    ssize_t got = getrandom(&id, sizeof id, 0);
    if (got == static_cast<ssize_t>(sizeof id)) {
      return id;
    }
    if (got < 0 && errno != EINTR) {
      ThrowSystemError(errno);
    }
  }
}

bool ReplyMatchesQuery(const TclByteArray& query, const uint8_t* reply, size_t replySize) {
  if (query.size() < kHeaderSize || replySize < kHeaderSize || reply[0] != query[0] ||
      reply[1] != query[1]) {
    return false;
  }
  std::string asked;
  std::string answered;
  return ReadQuestionSection(query.data(), query.size(), asked) &&
         ReadQuestionSection(reply, replySize, answered) && asked == answered;
}

bool IsQuestionlessReply(const TclByteArray& query, const uint8_t* reply, size_t replySize) {
  return query.size() >= kHeaderSize && replySize >= kHeaderSize && reply[0] == query[0] &&
         reply[1] == query[1] && (reply[2] & 0x80) != 0 && reply[4] == 0 && reply[5] == 0;
}

}  // namespace varnel::resolver_internal
