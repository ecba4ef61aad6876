#include "dnsserver/dns_command_list.h"

#include <stdexcept>
#include <string>

namespace varnel {

TclDnsCommandList::TclDnsCommandList(TclDnsServer& server) : server_(server) {}

void TclDnsCommandList::Add(std::unique_ptr<TclDnsCommandInfo> command) {
  command->SetServer(&server_);
  list_.push_back(std::move(command));
  IndexCodes();
}

TclDnsCommandInfo* TclDnsCommandList::CommandByCode(int32_t code) const {
  if (code >= 0 && code < kIndexedCodes) {
    return byCode_[static_cast<size_t>(code)];
  }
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
  IndexCodes();
}

void TclDnsCommandList::Clear() {
  list_.clear();
  IndexCodes();
}

void TclDnsCommandList::IndexCodes() {
  byCode_.fill(nullptr);
  // Backwards, so that the first command of a code is the one that stays.
  for (auto it = list_.rbegin(); it != list_.rend(); ++it) {
    const int32_t code = (*it)->Code();
    if (code >= 0 && code < kIndexedCodes) {
      byCode_[static_cast<size_t>(code)] = it->get();
    }
  }
}

TclDnsCommandInfo& TclDnsCommandList::Items(int index) const {
  if (index < 0 || index >= Count()) {
    throw std::out_of_range("List index out of bounds (" + std::to_string(index) + ")");
  }
  return *list_[static_cast<size_t>(index)];
}

}  // namespace varnel
