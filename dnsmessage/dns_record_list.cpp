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
  for (const Item& item : source.items_) {
    if (item.owned) {
      copies.push_back(Item{item.owned->Clone(), nullptr});
    } else {
      copies.push_back(Item{nullptr, item.shared});
    }
  }
  items_ = std::move(copies);
}

int TclDnsRecordList::Add(std::unique_ptr<TclDnsRecord> item) {
  items_.push_back(Item{std::move(item), nullptr});
  return Count() - 1;
}

int TclDnsRecordList::AddShared(std::shared_ptr<const TclDnsRecord> item) {
  items_.push_back(Item{nullptr, std::move(item)});
  return Count() - 1;
}

void TclDnsRecordList::AddCopy(const TclDnsRecordList& source, const TclDnsRecord& record) {
  for (const Item& item : source.items_) {
    if (item.Get() == &record && !item.owned) {
      items_.push_back(Item{nullptr, item.shared});
      return;
    }
  }
  items_.push_back(Item{record.Clone(), nullptr});
}

void TclDnsRecordList::Insert(int index, std::unique_ptr<TclDnsRecord> item) {
  CheckIndex(index, Count() + 1);
  items_.insert(items_.begin() + index, Item{std::move(item), nullptr});
}

void TclDnsRecordList::Delete(int index) {
  CheckIndex(index, Count());
  items_.erase(items_.begin() + index);
}

std::unique_ptr<TclDnsRecord> TclDnsRecordList::Extract(int index) {
  CheckIndex(index, Count());
  Own(items_[index]);
  std::unique_ptr<TclDnsRecord> item = std::move(items_[index].owned);
  items_.erase(items_.begin() + index);
  return item;
}

TclDnsRecord& TclDnsRecordList::Items(int index) {
  CheckIndex(index, Count());
  Own(items_[index]);
  return *items_[index].owned;
}

const TclDnsRecord& TclDnsRecordList::Items(int index) const {
  CheckIndex(index, Count());
  return *items_[index].Get();
}

const TclDnsRecord* TclDnsRecordList::ItemByName(const std::string& name) const {
  for (const Item& item : items_) {
    if (SameDnsName(item.Get()->Name(), name)) {
      return item.Get();
    }
  }
  return nullptr;
}

const TclDnsRecord* TclDnsRecordList::ItemByType(int recordType) const {
  for (const Item& item : items_) {
    if (item.Get()->RecordType() == recordType) {
      return item.Get();
    }
  }
  return nullptr;
}

const TclDnsRecord* TclDnsRecordList::FindItem(const std::string& name, int recordType) const {
  for (const Item& item : items_) {
    if (item.Get()->RecordType() == recordType && SameDnsName(item.Get()->Name(), name)) {
      return item.Get();
    }
  }
  return nullptr;
}

void TclDnsRecordList::Build(TclByteArray& destination, int& index) {
  for (Item& item : items_) {
    if (item.owned) {
      item.owned->Build(destination, index);
    } else {
      item.shared->Write(destination, index);
    }
  }
}

void TclDnsRecordList::CheckIndex(int index, int limit) const {
  if (index < 0 || index >= limit) {
    throw std::out_of_range("List index out of bounds (" + std::to_string(index) + ")");
  }
}

void TclDnsRecordList::Own(Item& item) {
  if (!item.owned) {
    item.owned = item.shared->Clone();
    item.shared.reset();
  }
}

void TclDnsRecordList::OwnAll() {
  for (Item& item : items_) {
    Own(item);
  }
}

}  // namespace varnel
