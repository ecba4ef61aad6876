#include "dnsserver/dns_command_list.h"

#include <stdexcept>
#include <string>

namespace varnel {

TclDnsCommandList::TclDnsCommandList(TclDnsServer& server) : server_(server) {}

void TclDnsCommandList::Add(std::unique_ptr<TclDnsCommandInfo> command) {
  command->SetServer(&server_);
  list_.push_back(std::move(command));
}

TclDnsCommandInfo* TclDnsCommandList::CommandByCode(int32_t code) const {
  for (const auto& command : list_) {
    if (command->Code() == code) {
      return command.get();
    }
  }
  return nullptr;
}

void TclDnsCommandList::Delete(int index) {
  Items(index);
  list_.erase(list_.begin() + index);
}

void TclDnsCommandList::Clear() {
  list_.clear();
}

TclDnsCommandInfo& TclDnsCommandList::Items(int index) const {
  if (index < 0 || index >= Count()) {
    throw std::out_of_range("List index out of bounds (" + std::to_string(index) + ")");
  }
  return *list_[static_cast<size_t>(index)];
}

}  // namespace varnel
