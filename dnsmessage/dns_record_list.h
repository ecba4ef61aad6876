#pragma once
// An ordered list that owns its records. A record may also be shared with other lists (and
// with whoever made it, such as a zone kept in memory): nobody changes a shared record, so a
// changing access to one (non-const Items, iteration or Extract) first puts a copy of the
// list's own in its place. Shared records are kept alive by their owners (one object that
// holds many records, such as a zone), which the list holds once each rather than one
// reference per record.

#include <cstddef>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "dnsmessage/dns_record.h"

namespace varnel {

class TclDnsMessage;

class TclDnsRecordList {
  // An owned record, or a shared one (owned empty), kept alive by one of the list's owners.
  struct Item {
    std::unique_ptr<TclDnsRecord> owned;
    const TclDnsRecord* shared = nullptr;
    const TclDnsRecord* Get() const { return owned ? owned.get() : shared; }
  };
  using Storage = std::vector<Item>;
  using Owner = std::shared_ptr<const void>;

 public:
  // Iterates over the records themselves (`for (TclDnsRecord& record : list)`).
  template <typename BaseIterator, typename Record>
  class BasicIterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = TclDnsRecord;
    using difference_type = std::ptrdiff_t;
    using pointer = Record*;
    using reference = Record&;

    BasicIterator() = default;
    explicit BasicIterator(BaseIterator it) : it_(it) {}
    Record& operator*() const { return *operator->(); }
    Record* operator->() const {
      // The list's changing begin() made every record its own.
      if constexpr (std::is_const_v<Record>) {
        return it_->Get();
      } else {
        return it_->owned.get();
      }
    }
    BasicIterator& operator++() {
      ++it_;
      return *this;
    }
    BasicIterator operator++(int) {
      BasicIterator old = *this;
      ++it_;
      return old;
    }
    bool operator==(const BasicIterator& other) const { return it_ == other.it_; }
    bool operator!=(const BasicIterator& other) const { return it_ != other.it_; }

   private:
    BaseIterator it_{};
  };
  using iterator = BasicIterator<Storage::iterator, TclDnsRecord>;
  using const_iterator = BasicIterator<Storage::const_iterator, const TclDnsRecord>;

  TclDnsRecordList() = default;
  ~TclDnsRecordList() = default;
  // Copies are deep (each record cloned, a shared one shared again), like Assign.
  TclDnsRecordList(const TclDnsRecordList& other) { Assign(other); }
  TclDnsRecordList& operator=(const TclDnsRecordList& other) {
    Assign(other);
    return *this;
  }
  TclDnsRecordList(TclDnsRecordList&&) noexcept = default;
  TclDnsRecordList& operator=(TclDnsRecordList&&) noexcept = default;

  // Empties this list and appends a clone of each of the source's records, in order (a
  // shared record is shared, not cloned: nobody changes it).
  void Assign(const TclDnsRecordList& source);
  // Appends the record and returns its index; the list owns it from then on.
  int Add(std::unique_ptr<TclDnsRecord> item);
  // Appends a record shared with others, never changed through the list; returns its index.
  int AddShared(const std::shared_ptr<const TclDnsRecord>& item);
  // The same for a record that `owner` keeps alive (a record of a zone held by the zone);
  // the list holds each owner once, however many of its records it shares.
  int AddShared(const Owner& owner, const TclDnsRecord& record);
  // The same for each of `records`, in order.
  void AddShared(const Owner& owner, std::span<const TclDnsRecord* const> records);
  // Appends a copy of `record`, one of `source`'s records: shared again when it is shared
  // there, cloned otherwise.
  void AddCopy(const TclDnsRecordList& source, const TclDnsRecord& record);
  // Inserts before position `index` (0 to Count()); std::out_of_range outside.
  void Insert(int index, std::unique_ptr<TclDnsRecord> item);
  // Frees the record at `index` and removes it; std::out_of_range outside.
  void Delete(int index);
  // Removes the record at `index` and hands it to the caller; std::out_of_range outside.
  std::unique_ptr<TclDnsRecord> Extract(int index);
  // Frees every record.
  void Clear() {
    items_.clear();
    owner_.reset();
    moreOwners_.clear();
  }
  // Makes room for `count` records without changing the list.
  void Reserve(int count) { items_.reserve(count > 0 ? static_cast<size_t>(count) : 0); }

  int Count() const { return static_cast<int>(items_.size()); }
  // std::out_of_range outside 0 to Count()-1.
  TclDnsRecord& Items(int index);
  const TclDnsRecord& Items(int index) const;

  // First record whose Name equals `name` without regard to ASCII case, or nullptr.
  const TclDnsRecord* ItemByName(const std::string& name) const;
  // First record with that RecordType, or nullptr.
  const TclDnsRecord* ItemByType(int recordType) const;
  // First record with that RecordType and Name (without regard to ASCII case), or nullptr.
  const TclDnsRecord* FindItem(const std::string& name, int recordType) const;

  // Writes each record as a resource record (TclDnsRecord::Build) at `index`; a shared
  // record is written as it is, its DataLength left unchanged.
  void Build(TclByteArray& destination, int& index);

  iterator begin() {
    OwnAll();
    return iterator(items_.begin());
  }
  iterator end() { return iterator(items_.end()); }
  const_iterator begin() const { return const_iterator(items_.begin()); }
  const_iterator end() const { return const_iterator(items_.end()); }

 private:
  // A message keeps its question record for the next message it reads.
  friend class TclDnsMessage;
  // Hands the first record to the caller when the list owns it (none otherwise), leaving an
  // empty entry in its place: only for a list that is cleared next.
  std::unique_ptr<TclDnsRecord> TakeFirstOwned() {
    return items_.empty() ? nullptr : std::move(items_.front().owned);
  }

  void CheckIndex(int index, int limit) const;
  // Puts a clone in place of a shared record.
  static void Own(Item& item);
  void OwnAll();
  // Holds `owner` from now on, once.
  void AddOwner(const Owner& owner);
  void AddOwnersOf(const TclDnsRecordList& source);

  Storage items_;
  // What keeps the shared records alive: nearly always one object, else the rest after it.
  Owner owner_;
  std::vector<Owner> moreOwners_;
};

}  // namespace varnel
