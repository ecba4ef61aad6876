#include "dnsserver/internal/client_access.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "dnsserver/dns_server.h"

namespace varnel {

namespace {

int AddressSize(int family) {
  return family == AF_INET ? 4 : 16;
}

// Clears the bits of bytes past prefixLength.
void ClearHostBits(uint8_t* bytes, int size, int prefixLength) {
  for (int bit = prefixLength; bit < size * 8; ++bit) {
    bytes[bit / 8] &= static_cast<uint8_t>(~(0x80u >> (bit % 8)));
  }
}

// The number of leading one bits of a netmask.
int PrefixOfNetmask(const uint8_t* mask, int size) {
  int prefix = 0;
  for (int i = 0; i < size; ++i) {
    for (int bit = 7; bit >= 0; --bit) {
      if ((mask[i] >> bit & 1) == 0) {
        return prefix;
      }
      ++prefix;
    }
  }
  return prefix;
}

int64_t SteadyNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int64_t Nanoseconds(std::chrono::steady_clock::duration duration) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(duration).count();
}

const TclNetwork kLoopbackNetworks[] = {*ParseNetwork("127.0.0.0/8"), *ParseNetwork("::1/128")};

}  // namespace

bool TclNetwork::Contains(int addressFamily, const uint8_t* address) const {
  if (addressFamily != family) {
    return false;
  }
  const int whole = prefixLength / 8;
  if (std::memcmp(bytes, address, static_cast<size_t>(whole)) != 0) {
    return false;
  }
  const int rest = prefixLength % 8;
  if (rest == 0) {
    return true;
  }
  const auto mask = static_cast<uint8_t>(0xFF00u >> rest);
  return (address[whole] & mask) == bytes[whole];
}

std::string TclNetwork::Text() const {
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(family, bytes, text, sizeof(text));
  return std::string(text) + "/" + std::to_string(prefixLength);
}

bool TclNetwork::operator==(const TclNetwork& other) const {
  return family == other.family && prefixLength == other.prefixLength &&
         std::memcmp(bytes, other.bytes, sizeof(bytes)) == 0;
}

std::optional<TclNetwork> ParseNetwork(const std::string& text) {
  const size_t slash = text.find('/');
  const std::string address = text.substr(0, slash);
  TclNetwork network;
  if (::inet_pton(AF_INET, address.c_str(), network.bytes) == 1) {
    network.family = AF_INET;
  } else if (::inet_pton(AF_INET6, address.c_str(), network.bytes) == 1) {
    network.family = AF_INET6;
  } else {
    return std::nullopt;
  }
  const int bits = AddressSize(network.family) * 8;
  network.prefixLength = bits;
  if (slash != std::string::npos) {
    const std::string prefix = text.substr(slash + 1);
    if (prefix.empty() || prefix.size() > 3 ||
        !std::all_of(prefix.begin(), prefix.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    network.prefixLength = std::stoi(prefix);
    if (network.prefixLength > bits) {
      return std::nullopt;
    }
  }
  ClearHostBits(network.bytes, AddressSize(network.family), network.prefixLength);
  return network;
}

std::vector<TclNetwork> InterfaceNetworks() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    throw std::system_error(errno, std::generic_category(), "Cannot read the network interfaces");
  }
  std::vector<TclNetwork> networks;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_netmask == nullptr ||
        (entry->ifa_flags & IFF_UP) == 0) {
      continue;
    }
    TclNetwork network;
    const uint8_t* mask = nullptr;
    if (entry->ifa_addr->sa_family == AF_INET) {
      network.family = AF_INET;
      std::memcpy(network.bytes, &reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr,
                  4);
      mask = reinterpret_cast<const uint8_t*>(
          &reinterpret_cast<const sockaddr_in*>(entry->ifa_netmask)->sin_addr);
    } else if (entry->ifa_addr->sa_family == AF_INET6) {
      network.family = AF_INET6;
      std::memcpy(network.bytes, &reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr,
                  16);
      mask = reinterpret_cast<const uint8_t*>(
          &reinterpret_cast<const sockaddr_in6*>(entry->ifa_netmask)->sin6_addr);
    } else {
      continue;
    }
    network.prefixLength = PrefixOfNetmask(mask, AddressSize(network.family));
    ClearHostBits(network.bytes, AddressSize(network.family), network.prefixLength);
    if (std::find(networks.begin(), networks.end(), network) == networks.end()) {
      networks.push_back(network);
    }
  }
  ::freeifaddrs(list);
  return networks;
}

TclClientAddress::TclClientAddress(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) {
    family = AF_INET;
    std::memcpy(bytes, &reinterpret_cast<const sockaddr_in&>(address).sin_addr, 4);
  } else if (address.ss_family == AF_INET6) {
    const in6_addr& v6 = reinterpret_cast<const sockaddr_in6&>(address).sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      family = AF_INET;
      std::memcpy(bytes, v6.s6_addr + 12, 4);
    } else {
      family = AF_INET6;
      std::memcpy(bytes, v6.s6_addr, 16);
    }
  }
}

bool TclClientAddress::IsLoopback() const {
  // 127.0.0.0/8 and ::1/128 (kLoopbackNetworks), tested directly: every answer asks.
  if (family == AF_INET) {
    return bytes[0] == 127;
  }
  static constexpr uint8_t kIpv6Loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return family == AF_INET6 && std::memcmp(bytes, kIpv6Loopback, sizeof(kIpv6Loopback)) == 0;
}

TclClientAccess::TclClientAccess(const std::vector<std::string>& items, InterfaceSource source)
    : source_(std::move(source)),
      refusedRefresh_(Nanoseconds(std::chrono::seconds(1))),
      answeredRefresh_(Nanoseconds(std::chrono::minutes(1))) {
  for (const std::string& item : items) {
    if (item.empty()) {
      continue;
    }
    if (item == kLocalClients) {
      local_ = true;
    } else if (auto network = ParseNetwork(item)) {
      if (std::find(listed_.begin(), listed_.end(), *network) == listed_.end()) {
        listed_.push_back(*network);
      }
    } else {
      throw std::invalid_argument("'" + item + "' is not a network");
    }
  }
  if (!local_ && listed_.empty()) {
    throw std::invalid_argument("no network is given");
  }
  if (local_) {
    RefreshLocalNetworks();
  }
}

TclClientAccess::~TclClientAccess() = default;

void TclClientAccess::SetRefreshIntervals(std::chrono::steady_clock::duration refused,
                                          std::chrono::steady_clock::duration answered) {
  refusedRefresh_ = Nanoseconds(refused);
  answeredRefresh_ = Nanoseconds(answered);
}

bool TclClientAccess::InLocalNetworks(const TclClientAddress& client) const {
  const LocalNetworks* table = localNetworks_.load(std::memory_order_acquire);
  return table != nullptr && std::any_of(table->networks.begin(), table->networks.end(),
                                         [&](const TclNetwork& network) {
                                           return network.Contains(client.family, client.bytes);
                                         });
}

bool TclClientAccess::Allows(const sockaddr_storage& address) {
  const TclClientAddress client(address);
  if (client.family == AF_UNSPEC) {
    // No sender address: a caller in this process (a test, a benchmark), never a datagram or
    // a TCP connection, which always carry one.
    return true;
  }
  for (const TclNetwork& network : listed_) {
    if (network.Contains(client.family, client.bytes)) {
      return true;
    }
  }
  if (!local_) {
    return false;
  }
  if (client.IsLoopback()) {
    return true;
  }
  const int64_t age = SteadyNow() - localReadAt_.load(std::memory_order_relaxed);
  if (InLocalNetworks(client)) {
    if (age > answeredRefresh_.load(std::memory_order_relaxed)) {
      RefreshLocalNetworks();
      return InLocalNetworks(client);
    }
    return true;
  }
  if (age > refusedRefresh_.load(std::memory_order_relaxed)) {
    RefreshLocalNetworks();
    return InLocalNetworks(client);
  }
  return false;
}

void TclClientAccess::RefreshLocalNetworks() {
  std::unique_lock lock(refreshMutex_, std::try_to_lock);
  if (!lock.owns_lock()) {
    return;
  }
  // Stamped first: while the interfaces cannot be read, they are tried again only as often as
  // when they can.
  localReadAt_.store(SteadyNow(), std::memory_order_relaxed);
  std::vector<TclNetwork> networks;
  try {
    networks = source_();
  } catch (const std::exception&) {
    // Loopback is still answered, and the networks read before stay.
    if (!published_.empty()) {
      return;
    }
  }
  const LocalNetworks* current = localNetworks_.load(std::memory_order_relaxed);
  if (current != nullptr && current->networks == networks) {
    return;
  }
  published_.push_back(std::make_unique<LocalNetworks>(LocalNetworks{std::move(networks)}));
  localNetworks_.store(published_.back().get(), std::memory_order_release);
}

std::string TclClientAccess::Text() const {
  std::string text;
  if (local_) {
    std::vector<TclNetwork> networks(std::begin(kLoopbackNetworks), std::end(kLoopbackNetworks));
    if (const LocalNetworks* table = localNetworks_.load(std::memory_order_acquire)) {
      for (const TclNetwork& network : table->networks) {
        if (std::find(networks.begin(), networks.end(), network) == networks.end()) {
          networks.push_back(network);
        }
      }
    }
    text = "local networks (";
    for (size_t i = 0; i < networks.size(); ++i) {
      text += (i == 0 ? "" : ", ") + networks[i].Text();
    }
    text += ")";
  }
  for (const TclNetwork& network : listed_) {
    text += (text.empty() ? "" : ", ") + network.Text();
  }
  return text;
}

}  // namespace varnel
