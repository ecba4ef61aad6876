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
  owner_ = source.owner_;
  moreOwners_ = source.moreOwners_;
}

int TclDnsRecordList::Add(std::unique_ptr<TclDnsRecord> item) {
  items_.push_back(Item{std::move(item), nullptr});
  return Count() - 1;
}

int TclDnsRecordList::AddShared(const std::shared_ptr<const TclDnsRecord>& item) {
  const TclDnsRecord* record = item.get();
  AddOwner(item);
  items_.push_back(Item{nullptr, record});
  return Count() - 1;
}

int TclDnsRecordList::AddShared(const Owner& owner, const TclDnsRecord& record) {
  AddOwner(owner);
  items_.push_back(Item{nullptr, &record});
  return Count() - 1;
}

void TclDnsRecordList::AddShared(const Owner& owner, std::span<const TclDnsRecord* const> records) {
  AddOwner(owner);
  items_.reserve(items_.size() + records.size());
  for (const TclDnsRecord* record : records) {
    items_.push_back(Item{nullptr, record});
  }
}

void TclDnsRecordList::AddCopy(const TclDnsRecordList& source, const TclDnsRecord& record) {
  // A list without owners shares nothing.
  if (source.owner_) {
    for (const Item& item : source.items_) {
      if (item.shared == &record && !item.owned) {
        AddOwnersOf(source);
        items_.push_back(Item{nullptr, &record});
        return;
      }
    }
  }
  items_.push_back(Item{record.Clone(), nullptr});
}

void TclDnsRecordList::AddOwner(const Owner& owner) {
  if (owner_.get() == owner.get() || !owner) {
    return;
  }
  if (!owner_) {
    owner_ = owner;
    return;
  }
  for (const Owner& held : moreOwners_) {
    if (held.get() == owner.get()) {
      return;
    }
  }
  moreOwners_.push_back(owner);
}

void TclDnsRecordList::AddOwnersOf(const TclDnsRecordList& source) {
  AddOwner(source.owner_);
  for (const Owner& owner : source.moreOwners_) {
    AddOwner(owner);
  }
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
    item.shared = nullptr;
  }
}

void TclDnsRecordList::OwnAll() {
  for (Item& item : items_) {
    Own(item);
  }
}

}  // namespace varnel
