#include "dnsmessage/dns_record_list.h"

#include <stdexcept>
#include <string>

namespace varnel {

void TclDnsRecordList::Assign(const TclDnsRecordList& source) {
  if (&source == this) {
    return;
  }
  Storage copies;
  copies.reserve(source.items_.size());
  for (const auto& item : source.items_) {
    copies.push_back(item->Clone());
  }
  items_ = std::move(copies);
}

int TclDnsRecordList::Add(std::unique_ptr<TclDnsRecord> item) {
  items_.push_back(std::move(item));
  return Count() - 1;
}

void TclDnsRecordList::Insert(int index, std::unique_ptr<TclDnsRecord> item) {
  CheckIndex(index, Count() + 1);
  items_.insert(items_.begin() + index, std::move(item));
}

void TclDnsRecordList::Delete(int index) {
  CheckIndex(index, Count());
  items_.erase(items_.begin() + index);
}

std::unique_ptr<TclDnsRecord> TclDnsRecordList::Extract(int index) {
  CheckIndex(index, Count());
  std::unique_ptr<TclDnsRecord> item = std::move(items_[index]);
  items_.erase(items_.begin() + index);
  return item;
}

TclDnsRecord& TclDnsRecordList::Items(int index) {
  CheckIndex(index, Count());
  return *items_[index];
}

const TclDnsRecord& TclDnsRecordList::Items(int index) const {
  CheckIndex(index, Count());
  return *items_[index];
}

TclDnsRecord* TclDnsRecordList::ItemByName(const std::string& name) const {
  for (const auto& item : items_) {
    if (SameDnsName(item->Name(), name)) {
      return item.get();
    }
  }
  return nullptr;
}

TclDnsRecord* TclDnsRecordList::ItemByType(int recordType) const {
  for (const auto& item : items_) {
    if (item->RecordType() == recordType) {
      return item.get();
    }
  }
  return nullptr;
}

TclDnsRecord* TclDnsRecordList::FindItem(const std::string& name, int recordType) const {
  for (const auto& item : items_) {
    if (item->RecordType() == recordType && SameDnsName(item->Name(), name)) {
      return item.get();
    }
  }
  return nullptr;
}

void TclDnsRecordList::CheckIndex(int index, int limit) const {
  if (index < 0 || index >= limit) {
    throw std::out_of_range("List index out of bounds (" + std::to_string(index) + ")");
  }
}

}  // namespace varnel
