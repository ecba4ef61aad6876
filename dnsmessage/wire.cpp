#include "dnsmessage/internal/wire.h"

#include <charconv>

#include "dnsmessage/dns_error.h"

namespace varnel::wire {

void ThrowInvalidSize() {
  throw EclDnsError::InvalidSize();
}

bool ParseInt(std::string_view text, int& value) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') {
      return false;
    }
  }
  if (text.empty()) {
    return false;
  }
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  return ec == std::errc() && ptr == end;
}

}  // namespace varnel::wire
