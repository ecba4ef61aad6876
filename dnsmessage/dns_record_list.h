#pragma once
// An ordered list that owns its records. A record may also be shared with other lists (and
// with whoever made it, such as a zone kept in memory): nobody changes a shared record, so a
// changing access to one (non-const Items, iteration or Extract) first puts a copy of the
// list's own in its place. Shared records are kept alive by their owners (one object that
// holds many records, such as a zone), which the list holds once each rather than one
// reference per record.
//
// A list given all of an owner's records at once (a zone handed out) holds them as a view of
// the owner's record array, with the owner's index of them where it has one, instead of an
// entry per record: reading it (Count, const Items, the lookups, const iteration, AddCopy from
// it) works on the view; anything that changes the list, or a changing access, first turns
// the view into entries of their own and drops the index, so no lookup ever answers from an
// index that does not describe the list.

#include <cstddef>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "dnsmessage/dns_record.h"
#include "dnsmessage/dns_record_index.h"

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
  // The member types of the iterators over const records.
  struct ConstRecordIterator {
    using iterator_category = std::forward_iterator_tag;
    using value_type = TclDnsRecord;
    using difference_type = std::ptrdiff_t;
    using pointer = const TclDnsRecord*;
    using reference = const TclDnsRecord&;
  };
  // Iterates over the entries, or over the records of a view.
  class const_iterator : public ConstRecordIterator {
   public:
    const_iterator() = default;
    const_iterator(const Item* item, const TclDnsRecord* const* record)
        : item_(item), record_(record) {}
    const TclDnsRecord& operator*() const { return *operator->(); }
    const TclDnsRecord* operator->() const { return record_ != nullptr ? *record_ : item_->Get(); }
    const_iterator& operator++() {
      if (record_ != nullptr) {
        ++record_;
      } else {
        ++item_;
      }
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator old = *this;
      ++*this;
      return old;
    }
    bool operator==(const const_iterator& other) const {
      return item_ == other.item_ && record_ == other.record_;
    }
    bool operator!=(const const_iterator& other) const { return !(*this == other); }

   private:
    const Item* item_ = nullptr;
    const TclDnsRecord* const* record_ = nullptr;
  };

  // The records a lookup selects (those of one owner name, or of one type), in list order:
  // their positions from the index where the list has one, a scan of the list otherwise.
  class Selection {
   public:
    class iterator : public ConstRecordIterator {
     public:
      iterator() = default;
      iterator(const Selection* selection, size_t cursor)
          : selection_(selection), cursor_(cursor) {}
      const TclDnsRecord& operator*() const { return selection_->At(cursor_); }
      const TclDnsRecord* operator->() const { return &selection_->At(cursor_); }
      iterator& operator++() {
        cursor_ = selection_->Next(cursor_ + 1);
        return *this;
      }
      iterator operator++(int) {
        iterator old = *this;
        ++*this;
        return old;
      }
      bool operator==(const iterator& other) const { return cursor_ == other.cursor_; }
      bool operator!=(const iterator& other) const { return cursor_ != other.cursor_; }

     private:
      const Selection* selection_ = nullptr;
      size_t cursor_ = 0;
    };

    iterator begin() const { return iterator(this, Next(0)); }
    iterator end() const { return iterator(this, indexed_ ? positions_.size() : list_->Size()); }
    // The first record selected, or nullptr.
    const TclDnsRecord* First() const {
      const size_t first = Next(0);
      return first == (indexed_ ? positions_.size() : list_->Size()) ? nullptr : &At(first);
    }

   private:
    friend class TclDnsRecordList;
    Selection(const TclDnsRecordList& list, std::string_view name, int recordType, bool byName);

    // Cursors: positions' indexes from the index, the list's own indexes for a scan.
    const TclDnsRecord& At(size_t cursor) const {
      return indexed_ ? *list_->view_.records[positions_[cursor]] : list_->At(cursor);
    }
    size_t Next(size_t cursor) const;

    const TclDnsRecordList* list_;
    std::string_view name_;
    int recordType_;
    bool byName_;
    bool indexed_ = false;
    std::span<const uint32_t> positions_;
  };

  TclDnsRecordList() = default;
  ~TclDnsRecordList() = default;
  // Copies are deep (each record cloned, a shared one shared again), like Assign.
  TclDnsRecordList(const TclDnsRecordList& other) { Assign(other); }
  TclDnsRecordList& operator=(const TclDnsRecordList& other) {
    Assign(other);
    return *this;
  }
  TclDnsRecordList(TclDnsRecordList&&) noexcept = default;  // the source left empty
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
  // The same for each of `records`, in order: an empty list becomes a view of them, with
  // `index` (of exactly `records`, kept alive by `owner` too) when given.
  void AddShared(const Owner& owner, std::span<const TclDnsRecord* const> records,
                 const TclDnsRecordIndex* index = nullptr);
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
    view_ = View();
    owner_.reset();
    moreOwners_.clear();
  }
  // Makes room for `count` records without changing the list.
  void Reserve(int count) { items_.reserve(count > 0 ? static_cast<size_t>(count) : 0); }

  int Count() const { return static_cast<int>(Size()); }
  // std::out_of_range outside 0 to Count()-1.
  TclDnsRecord& Items(int index);
  const TclDnsRecord& Items(int index) const;

  // First record whose Name equals `name` without regard to ASCII case, or nullptr.
  const TclDnsRecord* ItemByName(const std::string& name) const;
  // First record with that RecordType, or nullptr.
  const TclDnsRecord* ItemByType(int recordType) const;
  // First record with that RecordType and Name (without regard to ASCII case), or nullptr.
  const TclDnsRecord* FindItem(const std::string& name, int recordType) const;
  // The records whose Name equals `name` without regard to ASCII case (`name` must outlive the
  // selection), and those with that RecordType.
  Selection WithName(std::string_view name) const { return {*this, name, 0, true}; }
  Selection WithType(int recordType) const { return {*this, {}, recordType, false}; }
  // Whether the lookups use an index (tests compare its answers with a scan's).
  bool HasIndex() const { return view_.index != nullptr; }

  // Writes each record as a resource record (TclDnsRecord::Build) at `index`; a shared
  // record is written as it is, its DataLength left unchanged.
  void Build(TclByteArray& destination, int& index);

  iterator begin() {
    OwnAll();
    return iterator(items_.begin());
  }
  iterator end() { return iterator(items_.end()); }
  const_iterator begin() const {
    return view_.records != nullptr ? const_iterator(nullptr, view_.records)
                                    : const_iterator(items_.data(), nullptr);
  }
  const_iterator end() const {
    return view_.records != nullptr ? const_iterator(nullptr, view_.records + view_.count)
                                    : const_iterator(items_.data() + items_.size(), nullptr);
  }

 private:
  // A message keeps its question record for the next message it reads.
  friend class TclDnsMessage;
  // Hands the first record to the caller when the list owns it (none otherwise), leaving an
  // empty entry in its place: only for a list that is cleared next.
  std::unique_ptr<TclDnsRecord> TakeFirstOwned() {
    return items_.empty() ? nullptr : std::move(items_.front().owned);
  }

  // A view of an owner's records (see AddShared); records is nullptr when there is none.
  // Moved, the source is left without one, as an emptied vector of entries.
  struct View {
    const TclDnsRecord* const* records = nullptr;
    size_t count = 0;
    const TclDnsRecordIndex* index = nullptr;

    View() = default;
    View(const View&) = default;
    View& operator=(const View&) = default;
    View(View&& other) noexcept : records(other.records), count(other.count), index(other.index) {
      other.Reset();
    }
    View& operator=(View&& other) noexcept {
      if (this != &other) {
        records = other.records;
        count = other.count;
        index = other.index;
        other.Reset();
      }
      return *this;
    }
    void Reset() {
      records = nullptr;
      count = 0;
      index = nullptr;
    }
  };

  size_t Size() const { return view_.records != nullptr ? view_.count : items_.size(); }
  // The record at `index`, unchecked.
  const TclDnsRecord& At(size_t index) const {
    return view_.records != nullptr ? *view_.records[index] : *items_[index].Get();
  }
  // Turns a view into entries (shared, as they were) before a change; drops the index.
  void Unview();

  void CheckIndex(int index, int limit) const;
  // Puts a clone in place of a shared record.
  static void Own(Item& item);
  void OwnAll();
  // Holds `owner` from now on, once.
  void AddOwner(const Owner& owner);
  void AddOwnersOf(const TclDnsRecordList& source);

  Storage items_;  // empty while the list is a view
  View view_;
  // What keeps the shared records alive: nearly always one object, else the rest after it.
  Owner owner_;
  std::vector<Owner> moreOwners_;
};

}  // namespace varnel
