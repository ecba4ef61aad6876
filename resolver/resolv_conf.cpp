// The system's DNS servers, read from the resolver configuration file.

#include <fstream>
#include <string>
#include <vector>

#include "dnsmessage/dns_types.h"
#include "resolver/dns_query.h"

namespace varnel {
namespace {

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

// The parts of `text` separated by blanks and commas; an inline comment ends the list.
std::vector<std::string> SplitServers(const std::string& text) {
  std::vector<std::string> parts;
  std::string part;
  for (char c : text) {
    if (IsBlank(c) || c == ',') {
      if (!part.empty()) {
        parts.push_back(part);
        part.clear();
      }
      continue;
    }
    if (part.empty() && (c == '#' || c == ';')) {
      break;
    }
    part += c;
  }
  if (!part.empty()) {
    parts.push_back(part);
  }
  return parts;
}

}  // namespace

void TclDnsQuery::GetDerIdez(std::vector<std::string>& list, const std::string& resolvConfPath) {
  std::ifstream file(resolvConfPath);
  if (!file) {
    return;
  }
  static constexpr std::string_view kKeyword = "nameserver";
  std::string line;
  while (std::getline(file, line)) {
    // The keyword starts the line and is followed by a blank, as the C library reads it.
    if (line.compare(0, kKeyword.size(), kKeyword) != 0 || line.size() == kKeyword.size() ||
        !IsBlank(line[kKeyword.size()])) {
      continue;
    }
    for (const auto& server : SplitServers(line.substr(kKeyword.size()))) {
      bool known = false;
      for (const auto& item : list) {
        known = known || SameDnsName(item, server);
      }
      if (!known) {
        list.push_back(server);
      }
    }
  }
}

}  // namespace varnel
