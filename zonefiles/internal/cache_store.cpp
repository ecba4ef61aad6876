#include "zonefiles/internal/cache_store.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <iterator>
#include <limits>
#include <new>

#include "dnsmessage/dns_records.h"
#include "dnsmessage/dns_types.h"

namespace varnel::internal {

// One allocation: this header, then the question's name and the packed answer records. The
// file name is not kept: it follows from the name and type (entries whose file name does not
// are not kept at all).
struct TclCacheStore::Entry {
  uint64_t inode;
  int64_t modifiedNs;
  Set* sections;  // the authority and additional sections; nullptr when both are empty
  uint32_t size;
  uint32_t hash;
  int32_t recordType;
  uint16_t answerLength;
  uint8_t nameLength;
  uint8_t ownRenames;

  const char* Bytes() const { return reinterpret_cast<const char*>(this + 1); }
  char* Bytes() { return reinterpret_cast<char*>(this + 1); }
  std::string_view Name() const { return {Bytes(), nameLength}; }
  std::string_view Answers() const { return {Bytes() + nameLength, answerLength}; }
};

// Packed record sections shared by the entries that hold them.
struct TclCacheStore::Set {
  uint32_t references;
  uint32_t length;
  const char* Bytes() const { return reinterpret_cast<const char*>(this + 1); }
  char* Bytes() { return reinterpret_cast<char*>(this + 1); }
  std::string_view View() const { return {Bytes(), length}; }
};

namespace {

// Packed form of a section: the record count, then each record as its type, TTL, owner name
// and its type's own fields. Numbers are written 7 bits a byte, except the SOA's and the MX
// preference (4 bytes). A text is its length then its bytes. An owner name equal to the
// entry's name is the single byte 0 (answer sections only); any other name is its length
// plus one, then the text. An A record's address in plain dotted form is the byte 0 and its
// 4 bytes; any other text is its length plus one, then the text.

void PutNumber(std::string& out, uint64_t value) {
  while (value >= 0x80) {
    out += static_cast<char>((value & 0x7F) | 0x80);
    value >>= 7;
  }
  out += static_cast<char>(value);
}

void PutFixed(std::string& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) {
    out += static_cast<char>((value >> (8 * i)) & 0xFF);
  }
}

void PutText(std::string& out, const std::string& text) {
  PutNumber(out, text.size());
  out += text;
}

// The 4 bytes of a dotted address written the way FormatAddress gives it back.
bool ParseAddress(const std::string& text, uint8_t (&bytes)[4]) {
  size_t at = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0 && (at >= text.size() || text[at++] != '.')) {
      return false;
    }
    const size_t start = at;
    unsigned value = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9' && at - start < 3) {
      value = value * 10 + static_cast<unsigned>(text[at++] - '0');
    }
    // No leading zero and no value past 255: those would not come back the same.
    if (at == start || value > 255 || (text[start] == '0' && at - start > 1)) {
      return false;
    }
    bytes[part] = static_cast<uint8_t>(value);
  }
  return at == text.size();
}

void FormatAddress(const uint8_t* bytes, std::string& out) {
  char text[16];
  char* at = text;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      *at++ = '.';
    }
    unsigned value = bytes[part];
    if (value >= 100) {
      *at++ = static_cast<char>('0' + value / 100);
    }
    if (value >= 10) {
      *at++ = static_cast<char>('0' + value / 10 % 10);
    }
    *at++ = static_cast<char>('0' + value % 10);
  }
  out.assign(text, at);
}

class Reader {
 public:
  // Texts are given in `scratch`, valid until the next one is read.
  Reader(std::string_view bytes, std::string& scratch) : at_(bytes.data()), scratch_(scratch) {}
  uint64_t Number() {
    uint64_t value = 0;
    for (int shift = 0;; shift += 7) {
      auto byte = static_cast<uint8_t>(*at_++);
      value |= static_cast<uint64_t>(byte & 0x7F) << shift;
      if (byte < 0x80) {
        return value;
      }
    }
  }
  uint32_t Fixed() {
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      value |= static_cast<uint32_t>(static_cast<uint8_t>(*at_++)) << (8 * i);
    }
    return value;
  }
  const std::string& Text(size_t length) {
    scratch_.assign(at_, length);
    at_ += length;
    return scratch_;
  }
  const std::string& Text() { return Text(Number()); }
  const std::string& Address() {
    const uint64_t length = Number();
    if (length != 0) {
      return Text(length - 1);
    }
    FormatAddress(reinterpret_cast<const uint8_t*>(at_), scratch_);
    at_ += 4;
    return scratch_;
  }

 private:
  const char* at_;
  std::string& scratch_;
};

// False when a record has no packed form.
bool PackRecords(const TclDnsRecordList& records, const std::string* entryName, std::string& out) {
  PutNumber(out, static_cast<uint64_t>(records.Count()));
  for (const TclDnsRecord& record : records) {
    // Only the classes the cache file's persisters make; each of them holds its own type
    // code, and the record class and data length are always the defaults.
    if (record.RecordClass() != rcInternet || record.DataLength() != 0) {
      return false;
    }
    const int type = record.RecordType();
    PutNumber(out, static_cast<uint32_t>(type));
    PutNumber(out, record.TTL());
    if (entryName != nullptr && record.Name() == *entryName) {
      PutNumber(out, 0);
    } else {
      PutNumber(out, record.Name().size() + 1);
      out += record.Name();
    }
    if (const auto* a = dynamic_cast<const TclDnsARecord*>(&record); a && type == DnsTypeA) {
      uint8_t bytes[4];
      if (ParseAddress(a->IPAddress(), bytes)) {
        PutNumber(out, 0);
        out.append(reinterpret_cast<const char*>(bytes), 4);
      } else {
        PutNumber(out, a->IPAddress().size() + 1);
        out += a->IPAddress();
      }
    } else if (const auto* ns = dynamic_cast<const TclDnsNSRecord*>(&record);
               ns && type == DnsTypeNS) {
      PutText(out, ns->NameServer());
    } else if (const auto* cname = dynamic_cast<const TclDnsCNAMERecord*>(&record);
               cname && type == DnsTypeCNAME) {
      PutText(out, cname->PrimaryName());
    } else if (const auto* soa = dynamic_cast<const TclDnsSOARecord*>(&record);
               soa && type == DnsTypeSOA) {
      PutText(out, soa->PrimaryNameServer());
      PutText(out, soa->ResponsibleMailbox());
      for (uint32_t value : {soa->SerialNumber(), soa->RefreshInterval(), soa->RetryInterval(),
                             soa->ExpirationLimit(), soa->MinimumTTL()}) {
        PutFixed(out, value);
      }
    } else if (const auto* ptr = dynamic_cast<const TclDnsPTRRecord*>(&record);
               ptr && type == DnsTypePTR) {
      PutText(out, ptr->DomainName());
    } else if (const auto* mx = dynamic_cast<const TclDnsMXRecord*>(&record);
               mx && type == DnsTypeMX) {
      PutFixed(out, static_cast<uint32_t>(mx->Preference()));
      PutText(out, mx->MailServer());
    } else if (const auto* txt = dynamic_cast<const TclDnsTXTRecord*>(&record);
               txt && type == DnsTypeTXT) {
      PutText(out, txt->Text());
    } else if (const auto* aaaa = dynamic_cast<const TclDnsAAAARecord*>(&record);
               aaaa && type == DnsTypeAAAA) {
      PutText(out, aaaa->IPv6Address());
    } else {
      return false;
    }
  }
  return true;
}

void UnpackRecords(Reader& in, const std::string& entryName, TclDnsRecordList& records) {
  const auto count = static_cast<int>(in.Number());
  records.Reserve(count);
  for (int i = 0; i < count; ++i) {
    const auto type = static_cast<int>(in.Number());
    std::unique_ptr<TclDnsRecord> record = CreateRecordByType(type);
    record->SetTTL(static_cast<uint32_t>(in.Number()));
    const uint64_t nameLength = in.Number();
    record->SetName(nameLength == 0 ? entryName : in.Text(nameLength - 1));
    TclDnsRecord& base = *record;
    switch (type) {
      case DnsTypeA:
        static_cast<TclDnsARecord&>(base).SetIPAddress(in.Address());
        break;
      case DnsTypeNS:
        static_cast<TclDnsNSRecord&>(base).SetNameServer(in.Text());
        break;
      case DnsTypeCNAME:
        static_cast<TclDnsCNAMERecord&>(base).SetPrimaryName(in.Text());
        break;
      case DnsTypeSOA: {
        auto& soa = static_cast<TclDnsSOARecord&>(base);
        soa.SetPrimaryNameServer(in.Text());
        soa.SetResponsibleMailbox(in.Text());
        soa.SetSerialNumber(in.Fixed());
        soa.SetRefreshInterval(in.Fixed());
        soa.SetRetryInterval(in.Fixed());
        soa.SetExpirationLimit(in.Fixed());
        soa.SetMinimumTTL(in.Fixed());
        break;
      }
      case DnsTypePTR:
        static_cast<TclDnsPTRRecord&>(base).SetDomainName(in.Text());
        break;
      case DnsTypeMX: {
        auto& mx = static_cast<TclDnsMXRecord&>(base);
        mx.SetPreference(static_cast<int>(in.Fixed()));
        mx.SetMailServer(in.Text());
        break;
      }
      case DnsTypeTXT:
        static_cast<TclDnsTXTRecord&>(base).SetText(in.Text());
        break;
      default:
        static_cast<TclDnsAAAARecord&>(base).SetIPv6Address(in.Text());
        break;
    }
    records.Add(std::move(record));
  }
}

// The text of a type code, remembered for the last code asked on this thread.
const std::string& TypeText(int32_t recordType) {
  thread_local int32_t lastType = -1;
  thread_local std::string lastText;
  if (recordType != lastType) {
    lastText = RecordTypeToText(recordType);
    lastType = recordType;
  }
  return lastText;
}

// The part of a cache file name after the type: the name with letters in lower case, '.' as
// '_' and '_' doubled, then ".txt". False for names holding a character written otherwise.
bool NameMatches(std::string_view encoded, std::string_view name) {
  size_t at = 0;
  for (char c : name) {
    if (c == '/' || c == '\0' || c == '%') {
      return false;
    }
    if (c == '_') {
      if (encoded.size() - at < 2 || encoded[at] != '_' || encoded[at + 1] != '_') {
        return false;
      }
      at += 2;
      continue;
    }
    const char expected = c == '.' ? '_' : LowerAscii(c);
    if (at >= encoded.size() || encoded[at] != expected) {
      return false;
    }
    ++at;
  }
  return encoded.substr(at) == ".txt";
}

}  // namespace

TclFileIdentity TclFileIdentity::Of(const struct stat& info) {
  TclFileIdentity identity;
  identity.inode = info.st_ino;
  identity.size = info.st_size;
  identity.modifiedNs =
      static_cast<int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
  return identity;
}

TclCacheStore::~TclCacheStore() {
  Clear();
}

TclCacheStore::Pool::~Pool() {
  Clear();
}

void* TclCacheStore::Pool::Allocate(size_t bytes) {
  const size_t size = (bytes + 7) / 8 * 8;
  if (size > kLargest) {
    return ::operator new(size);
  }
  void*& freed = freed_[size / 8];
  if (freed != nullptr) {
    void* memory = freed;
    std::memcpy(&freed, memory, sizeof freed);  // the next freed place of this size
    return memory;
  }
  if (blockUsed_ + size > kBlockBytes) {
    if (blocks_.size() == blocks_.capacity()) {
      blocks_.reserve(blocks_.size() * 2 + 8);  // so that push_back cannot throw
    }
    blocks_.push_back(static_cast<char*>(::operator new(kBlockBytes)));
    blockUsed_ = 0;
  }
  char* memory = blocks_.back() + blockUsed_;
  blockUsed_ += size;
  return memory;
}

void TclCacheStore::Pool::Free(void* memory, size_t bytes) {
  const size_t size = (bytes + 7) / 8 * 8;
  if (size > kLargest) {
    ::operator delete(memory);
    return;
  }
  void*& freed = freed_[size / 8];
  std::memcpy(memory, &freed, sizeof freed);
  freed = memory;
}

void TclCacheStore::Pool::Clear() {
  for (char* block : blocks_) {
    ::operator delete(block);
  }
  std::vector<char*>().swap(blocks_);
  blockUsed_ = kBlockBytes;
  std::fill(std::begin(freed_), std::end(freed_), nullptr);
}

size_t TclCacheStore::BytesOf(const Entry& entry) {
  return sizeof(Entry) + entry.nameLength + entry.answerLength;
}

uint32_t TclCacheStore::Hash(std::string_view fileName) {
  const size_t hash = std::hash<std::string_view>()(fileName);
  return static_cast<uint32_t>(hash ^ (hash >> 32));
}

bool TclCacheStore::Matches(const Entry& entry, std::string_view fileName) {
  // No type's text holds '_': the file name starts with the type's text and a '_' exactly
  // when its text before the first '_' is the type's.
  const std::string& type = TypeText(entry.recordType);
  return fileName.size() > type.size() && fileName[type.size()] == '_' &&
         fileName.compare(0, type.size(), type) == 0 &&
         NameMatches(fileName.substr(type.size() + 1), entry.Name());
}

namespace {

// User-space addresses fit in 48 bits; the slot's top 16 bits hold the hash's.
constexpr uintptr_t kAddressBits = (uintptr_t{1} << 48) - 1;

uintptr_t Tag(uint32_t hash) {
  return static_cast<uintptr_t>(hash >> 16) << 48;
}

TclCacheStore::Entry* At(uintptr_t slot) {
  // The address was an entry's before its tag was put above it.
  // NOLINTNEXTLINE(performance-no-int-to-ptr)
  return reinterpret_cast<TclCacheStore::Entry*>(slot & kAddressBits);
}

}  // namespace

size_t TclCacheStore::Slot(std::string_view fileName, uint32_t hash) const {
  const size_t mask = slots_.size() - 1;
  const uintptr_t tag = Tag(hash);
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    const uintptr_t slot = slots_[i];
    if (slot == 0 ||
        ((slot & ~kAddressBits) == tag && At(slot)->hash == hash && Matches(*At(slot), fileName))) {
      return i;
    }
  }
}

TclCacheStore::Entry* TclCacheStore::Find(std::string_view fileName) const {
  if (count_ == 0) {
    return nullptr;
  }
  return At(slots_[Slot(fileName, Hash(fileName))]);
}

void TclCacheStore::Grow() {
  std::vector<uintptr_t> old = std::move(slots_);
  slots_.assign(old.empty() ? 16 : old.size() * 2, 0);
  const size_t mask = slots_.size() - 1;
  for (uintptr_t slot : old) {
    if (slot != 0) {
      size_t i = At(slot)->hash & mask;
      while (slots_[i] != 0) {
        i = (i + 1) & mask;
      }
      slots_[i] = slot;
    }
  }
}

TclCacheStore::Set* TclCacheStore::Intern(const std::string& bytes) {
  auto found = sets_.find(bytes);
  if (found != sets_.end()) {
    ++found->second->references;
    return found->second;
  }
  void* memory = ::operator new(sizeof(Set) + bytes.size());
  auto* set = new (memory) Set{1, static_cast<uint32_t>(bytes.size())};
  std::memcpy(set->Bytes(), bytes.data(), bytes.size());
  sets_.emplace(set->View(), set);
  return set;
}

void TclCacheStore::Release(Set* set) {
  if (set != nullptr && --set->references == 0) {
    sets_.erase(set->View());
    ::operator delete(set);
  }
}

void TclCacheStore::Free(Entry* entry) {
  Release(entry->sections);
  pool_.Free(entry, BytesOf(*entry));
}

bool TclCacheStore::Insert(std::string_view fileName, const TclDnsCacheEntry& entry,
                           const TclFileIdentity& identity, uint32_t ownRenames) {
  std::string answers;
  std::string sections;
  bool packed = entry.Name().size() <= std::numeric_limits<uint8_t>::max() && identity.size >= 0 &&
                identity.size <= std::numeric_limits<uint32_t>::max() &&
                ownRenames <= std::numeric_limits<uint8_t>::max() &&
                PackRecords(entry.Answers(), &entry.Name(), answers) &&
                answers.size() <= std::numeric_limits<uint16_t>::max() &&
                PackRecords(entry.NameServers(), nullptr, sections) &&
                PackRecords(entry.AdditionalRecords(), nullptr, sections);
  Entry* kept = nullptr;
  if (packed) {
    void* memory = pool_.Allocate(sizeof(Entry) + entry.Name().size() + answers.size());
    kept = new (memory) Entry{};
    kept->inode = identity.inode;
    kept->modifiedNs = identity.modifiedNs;
    kept->size = static_cast<uint32_t>(identity.size);
    kept->hash = Hash(fileName);
    kept->recordType = entry.RecordType();
    kept->answerLength = static_cast<uint16_t>(answers.size());
    kept->nameLength = static_cast<uint8_t>(entry.Name().size());
    kept->ownRenames = static_cast<uint8_t>(ownRenames);
    std::memcpy(kept->Bytes(), entry.Name().data(), entry.Name().size());
    std::memcpy(kept->Bytes() + entry.Name().size(), answers.data(), answers.size());
    // The file is found by its name only when that name follows from the entry's.
    if (!Matches(*kept, fileName) || (reinterpret_cast<uintptr_t>(kept) & ~kAddressBits) != 0) {
      pool_.Free(kept, BytesOf(*kept));
      kept = nullptr;
    }
  }
  if (kept == nullptr) {
    Erase(fileName);
    return false;
  }
  // Two empty sections (the counts 0 and 0) are no set at all.
  kept->sections = sections == std::string(2, '\0') ? nullptr : Intern(sections);

  if ((count_ + 1) * 5 > slots_.size() * 4) {
    Grow();
  }
  uintptr_t& slot = slots_[Slot(fileName, kept->hash)];
  if (slot != 0) {
    Free(At(slot));
  } else {
    ++count_;
  }
  slot = reinterpret_cast<uintptr_t>(kept) | Tag(kept->hash);
  return true;
}

void TclCacheStore::Erase(std::string_view fileName) {
  if (count_ == 0) {
    return;
  }
  size_t hole = Slot(fileName, Hash(fileName));
  if (slots_[hole] == 0) {
    return;
  }
  Free(At(slots_[hole]));
  --count_;
  // Backward shift: later entries of the run move up so that no probe stops early.
  const size_t mask = slots_.size() - 1;
  for (size_t i = (hole + 1) & mask; slots_[i] != 0; i = (i + 1) & mask) {
    const size_t home = At(slots_[i])->hash & mask;
    // The entry may fill the hole when its home is not cyclically within (hole, i].
    const bool movable = hole <= i ? (home <= hole || home > i) : (home <= hole && home > i);
    if (movable) {
      slots_[hole] = slots_[i];
      hole = i;
    }
  }
  slots_[hole] = 0;
}

void TclCacheStore::Clear() {
  for (uintptr_t slot : slots_) {
    if (slot != 0) {
      Free(At(slot));
    }
  }
  std::vector<uintptr_t>().swap(slots_);
  count_ = 0;
  std::unordered_map<std::string_view, Set*>().swap(sets_);
  pool_.Clear();
}

std::unique_ptr<TclDnsCacheEntry> TclCacheStore::Unpack(const Entry& entry) {
  thread_local std::string scratch;
  std::unique_ptr<TclDnsCacheEntry> unpacked =
      TclDnsCacheEntry::Reused(DateTimeFromSystemTime(std::chrono::system_clock::time_point(
          std::chrono::duration_cast<std::chrono::system_clock::duration>(
              std::chrono::nanoseconds(entry.modifiedNs)))));
  unpacked->SetRecordType(entry.recordType);
  scratch.assign(entry.Name());
  unpacked->SetName(scratch);
  Reader answers(entry.Answers(), scratch);
  UnpackRecords(answers, unpacked->Name(), unpacked->Answers());
  if (entry.sections != nullptr) {
    Reader sections(entry.sections->View(), scratch);
    UnpackRecords(sections, unpacked->Name(), unpacked->NameServers());
    UnpackRecords(sections, unpacked->Name(), unpacked->AdditionalRecords());
  }
  return unpacked;
}

TclFileIdentity TclCacheStore::IdentityOf(const Entry& entry) {
  return TclFileIdentity{entry.inode, static_cast<int64_t>(entry.size), entry.modifiedNs};
}

uint32_t TclCacheStore::OwnRenames(const Entry& entry) {
  return entry.ownRenames;
}

bool TclCacheStore::TakeOwnRename(Entry& entry) {
  if (entry.ownRenames == 0) {
    return false;
  }
  --entry.ownRenames;
  return true;
}

}  // namespace varnel::internal
