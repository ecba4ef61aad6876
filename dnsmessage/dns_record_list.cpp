/*
 * Implements the record list, whose records are either owned entries, shared entries kept alive by
 * the owners in owner_ and moreOwners_, or a view of an owner's record array with an optional
 * index. Changing calls first run Unview, which turns a view into shared entries, and then Own
 * where a record may be changed. Reading calls go through Size and At, or through a Selection that
 * uses the view's index when there is one and scans otherwise.
 */
#include "dnsmessage/dns_record_list.h"

#include <stdexcept>
#include <string>

namespace varnel {

void TclDnsRecordList::Assign(const TclDnsRecordList& source) {
  if (&source == this) {
    return;
  }
  // The owners are copied along with the view, so the shared records and the index stay alive for
  // this list too.
  if (source.view_.records != nullptr) {
    // The same view: the records are shared, the index describes them as it does there.
    items_.clear();
    view_ = source.view_;
    owner_ = source.owner_;
    moreOwners_ = source.moreOwners_;
    return;
  }
  // The clones are built in a separate vector, so a Clone that throws leaves this list as it was.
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
  view_ = View();
  owner_ = source.owner_;
  moreOwners_ = source.moreOwners_;
}

int TclDnsRecordList::Add(std::unique_ptr<TclDnsRecord> item) {
  Unview();
  items_.push_back(Item{std::move(item), nullptr});
  return Count() - 1;
}

int TclDnsRecordList::AddShared(const std::shared_ptr<const TclDnsRecord>& item) {
  const TclDnsRecord* record = item.get();
  Unview();
  AddOwner(item);
  items_.push_back(Item{nullptr, record});
  return Count() - 1;
}

int TclDnsRecordList::AddShared(const Owner& owner, const TclDnsRecord& record) {
  Unview();
  AddOwner(owner);
  items_.push_back(Item{nullptr, &record});
  return Count() - 1;
}

void TclDnsRecordList::AddShared(const Owner& owner, std::span<const TclDnsRecord* const> records,
                                 const TclDnsRecordIndex* index) {
  AddOwner(owner);
  if (records.empty()) {
    return;
  }
  // A view is made only for an empty, unviewed list, and the index is kept only when it counts
  // exactly these records: an index of 10 records given with 12 records becomes nullptr, and
  // lookups then scan.
  if (items_.empty() && view_.records == nullptr) {
    view_.records = records.data();
    view_.count = records.size();
    view_.index = index != nullptr && index->RecordCount() == records.size() ? index : nullptr;
    return;
  }
  // An existing view becomes entries first, so the new records follow it in order.
  Unview();
  items_.reserve(items_.size() + records.size());
  for (const TclDnsRecord* record : records) {
    items_.push_back(Item{nullptr, record});
  }
}

void TclDnsRecordList::AddCopy(const TclDnsRecordList& source, const TclDnsRecord& record) {
  Unview();
  // Every record of a view is shared: no need to look for it.
  if (source.view_.records != nullptr) {
    AddOwnersOf(source);
    items_.push_back(Item{nullptr, &record});
    return;
  }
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
  // A null owner is ignored, and duplicates are found by pointer, first against owner_ and then by
  // a linear scan of moreOwners_.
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
  // The bound is checked before Unview, so a failed call leaves a view intact; Count gives the
  // same size either way.
  CheckIndex(index, Count() + 1);
  Unview();
  items_.insert(items_.begin() + index, Item{std::move(item), nullptr});
}

void TclDnsRecordList::Delete(int index) {
  CheckIndex(index, Count());
  Unview();
  items_.erase(items_.begin() + index);
}

std::unique_ptr<TclDnsRecord> TclDnsRecordList::Extract(int index) {
  CheckIndex(index, Count());
  Unview();
  // A shared record is cloned first, so the caller gets an object of its own while the shared
  // original stays with its owner.
  Own(items_[index]);
  std::unique_ptr<TclDnsRecord> item = std::move(items_[index].owned);
  items_.erase(items_.begin() + index);
  return item;
}

TclDnsRecord& TclDnsRecordList::Items(int index) {
  CheckIndex(index, Count());
  // The caller may change the returned record, so a view is dropped and a shared record replaced
  // by a clone; the const overload does neither.
  Unview();
  Own(items_[index]);
  return *items_[index].owned;
}

const TclDnsRecord& TclDnsRecordList::Items(int index) const {
  CheckIndex(index, Count());
  return At(static_cast<size_t>(index));
}

TclDnsRecordList::Selection::Selection(const TclDnsRecordList& list, std::string_view name,
                                       int recordType, bool byName)
    : list_(&list), name_(name), recordType_(recordType), byName_(byName) {
  if (const TclDnsRecordIndex* index = list.view_.index) {
    indexed_ = true;
    positions_ = byName ? index->WithName({list.view_.records, list.view_.count}, name)
                        : index->WithType(recordType);
  }
}

size_t TclDnsRecordList::Selection::Next(size_t cursor) const {
  if (indexed_) {
    // Every position from the index matches, so the cursor is already the next selected record.
    return cursor;
  }
  const size_t size = list_->Size();
  for (; cursor < size; ++cursor) {
    const TclDnsRecord& record = list_->At(cursor);
    if (byName_ ? SameDnsName(record.Name(), name_) : record.RecordType() == recordType_) {
      break;
    }
  }
  return cursor;
}

const TclDnsRecord* TclDnsRecordList::ItemByName(const std::string& name) const {
  return WithName(name).First();
}

const TclDnsRecord* TclDnsRecordList::ItemByType(int recordType) const {
  return WithType(recordType).First();
}

const TclDnsRecord* TclDnsRecordList::FindItem(const std::string& name, int recordType) const {
  for (const TclDnsRecord& record : WithName(name)) {
    if (record.RecordType() == recordType) {
      return &record;
    }
  }
  return nullptr;
}

void TclDnsRecordList::Build(TclByteArray& destination, int& index) {
  // View records use Write, which leaves their DataLength unchanged; an owned entry uses Build,
  // which records the RDATA length it wrote.
  for (size_t i = 0; i < view_.count; ++i) {
    view_.records[i]->Write(destination, index);
  }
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
  // The owners stay held after cloning, since other entries may still share their records.
  if (!item.owned) {
    item.owned = item.shared->Clone();
    item.shared = nullptr;
  }
}

void TclDnsRecordList::Unview() {
  if (view_.records == nullptr) {
    return;
  }
  // The entries point at the same records, which the unchanged owners keep alive; the index is
  // dropped because it describes only the view.
  items_.reserve(items_.size() + view_.count);
  for (size_t i = 0; i < view_.count; ++i) {
    items_.push_back(Item{nullptr, view_.records[i]});
  }
  view_ = View();
}

void TclDnsRecordList::OwnAll() {
  // The changing iterator reads owned directly, so every entry must own its record before
  // iteration starts.
  Unview();
  for (Item& item : items_) {
    Own(item);
  }
}

}  // namespace varnel
