/*
 * Keeps owned host records in a vector of unique pointers, looked up by position or by DNS name. A
 * mail-server subclass inserts each item by preference instead of appending it. The subclass's
 * private override of the base Add sends plain-list calls through the same sorted insert and
 * refuses other host types, which keeps the casts to TclMailServerInfo valid.
 */
#include "resolver/host_list.h"

#include <stdexcept>

#include "dnsmessage/dns_types.h"

namespace varnel {

TclHostInfo& TclHostList::Add(std::unique_ptr<TclHostInfo> item) {
  list_.push_back(std::move(item));
  return *list_.back();
}

TclHostInfo* TclHostList::ItemByName(const std::string& name) const {
  for (const auto& item : list_) {
    if (SameDnsName(item->Name(), name)) {
      return item.get();
    }
  }
  return nullptr;
}

TclHostInfo& TclHostList::Items(int index) const {
  if (index < 0 || index >= Count()) {
    throw std::out_of_range("List index out of bounds (" + std::to_string(index) + ")");
  }
  return *list_[index];
}

TclMailServerInfo& TclMailServerList::Add(std::unique_ptr<TclMailServerInfo> item) {
  auto position = list_.begin();
  // Stops at the first greater preference, so equal ones keep arrival order: inserting 20 into 10,
  // 20, 30 lands just before 30.
  while (position != list_.end() &&
         static_cast<const TclMailServerInfo&>(**position).Preference() <= item->Preference()) {
    ++position;
  }
  return static_cast<TclMailServerInfo&>(**list_.insert(position, std::move(item)));
}

TclMailServerInfo& TclMailServerList::Items(int index) const {
  return static_cast<TclMailServerInfo&>(TclHostList::Items(index));
}

TclHostInfo& TclMailServerList::Add(std::unique_ptr<TclHostInfo> item) {
  auto* mailServer = dynamic_cast<TclMailServerInfo*>(item.get());
  if (mailServer == nullptr) {
    throw std::invalid_argument("TclMailServerList holds only TclMailServerInfo items");
  }
  return Add(std::unique_ptr<TclMailServerInfo>(static_cast<TclMailServerInfo*>(item.release())));
}

}  // namespace varnel
