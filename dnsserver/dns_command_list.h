#pragma once
// The DNS server's record commands, owned in the order added and found by type code.

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "dnsserver/dns_command.h"

namespace varnel {

// The server's command objects in the order added; owns them.
class TclDnsCommandList {
 public:
  explicit TclDnsCommandList(TclDnsServer& server);
  TclDnsCommandList(const TclDnsCommandList&) = delete;
  TclDnsCommandList& operator=(const TclDnsCommandList&) = delete;

  // Appends the command and binds it to the list's server.
  void Add(std::unique_ptr<TclDnsCommandInfo> command);
  // The first command whose Code is code, or none.
  TclDnsCommandInfo* CommandByCode(int32_t code) const;
  void Delete(int index);
  void Clear();

  TclDnsCommandInfo& Items(int index) const;
  int Count() const { return static_cast<int>(list_.size()); }
  TclDnsServer& Server() const { return server_; }

 private:
  // Rebuilds byCode_ after the list changed.
  void IndexCodes();

  std::vector<std::unique_ptr<TclDnsCommandInfo>> list_;
  TclDnsServer& server_;
  // The first command of each code below kIndexedCodes, looked up with no search; codes
  // above it are searched in the list.
  static constexpr int32_t kIndexedCodes = 64;
  std::array<TclDnsCommandInfo*, kIndexedCodes> byCode_{};
};

}  // namespace varnel
