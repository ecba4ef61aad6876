#pragma once
// Which clients the DNS server answers: a list of networks, where the word "local" stands for
// loopback and the networks of the machine's own interfaces. Internal to dnsserver/.

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace varnel {

// One network: an address family, its address with the bits past the prefix cleared, and the
// prefix length.
struct TclNetwork {
  int family = 0;  // AF_INET or AF_INET6
  uint8_t bytes[16] = {};
  int prefixLength = 0;

  // address holds 4 bytes for AF_INET, 16 for AF_INET6.
  bool Contains(int addressFamily, const uint8_t* address) const;
  // "10.0.0.0/8", "2001:db8::/32".
  std::string Text() const;
  bool operator==(const TclNetwork& other) const;
};

// "10.0.0.0/8", "2001:db8::/32", or one address ("192.0.2.1" is 192.0.2.1/32); the bits past
// the prefix are cleared. Nothing for any other text.
std::optional<TclNetwork> ParseNetwork(const std::string& text);

// The networks of the machine's interfaces that are up (each address with its netmask), read
// with getifaddrs. Throws std::system_error when they cannot be read.
std::vector<TclNetwork> InterfaceNetworks();

// A client address reduced to what the checks compare: IPv4 (also when it came as an
// IPv4-mapped IPv6 address) or IPv6. Family AF_UNSPEC for anything else.
struct TclClientAddress {
  int family = 0;
  uint8_t bytes[16] = {};
  explicit TclClientAddress(const sockaddr_storage& address);
  bool IsLoopback() const;
};

class TclClientAccess {
 public:
  using InterfaceSource = std::function<std::vector<TclNetwork>()>;

  // items: networks as ParseNetwork reads them, or kLocalClients ("local"); empty items are
  // skipped. Throws std::invalid_argument naming the first item that is neither, or when no item is
  // left. The interface networks are read here when "local" is among the items.
  explicit TclClientAccess(const std::vector<std::string>& items,
                           InterfaceSource source = InterfaceNetworks);
  ~TclClientAccess();
  TclClientAccess(const TclClientAccess&) = delete;
  TclClientAccess& operator=(const TclClientAccess&) = delete;

  // True when the client is answered; a client without an address (AF_UNSPEC: a caller in
  // this process, not a peer) always is. Called concurrently from every receiver thread; takes
  // no lock. With "local": a client outside the known networks has them read again first
  // when they are older than a second (a new interface is seen at its first client), and an
  // answered one when they are older than a minute (a network that went away stops being
  // answered), each time by one thread while the others use what was read before.
  bool Allows(const sockaddr_storage& client);

  // "local networks (127.0.0.0/8, ::1/128, 10.0.2.0/24), 203.0.113.0/24".
  std::string Text() const;

  // How old the interface networks may be before a refused or an answered client has them read
  // again (tests shorten them).
  void SetRefreshIntervals(std::chrono::steady_clock::duration refused,
                           std::chrono::steady_clock::duration answered);

 private:
  struct LocalNetworks {
    std::vector<TclNetwork> networks;
  };
  bool InLocalNetworks(const TclClientAddress& client) const;
  // Reads the interface networks again unless another thread does; publishes them when they
  // changed.
  void RefreshLocalNetworks();

  std::vector<TclNetwork> listed_;
  bool local_ = false;
  InterfaceSource source_;
  std::atomic<const LocalNetworks*> localNetworks_{nullptr};
  std::atomic<int64_t> localReadAt_{0};  // steady clock, nanoseconds
  std::atomic<int64_t> refusedRefresh_;
  std::atomic<int64_t> answeredRefresh_;
  // Every table ever published stays until destruction: readers hold no reference, and tables
  // change only when the interfaces do.
  mutable std::mutex refreshMutex_;
  std::vector<std::unique_ptr<LocalNetworks>> published_;
};

}  // namespace varnel
