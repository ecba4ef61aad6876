#include "dnsmessage/dns_record_index.h"

#include <cstring>

#include "dnsmessage/dns_types.h"

namespace varnel {

namespace {

// Open addressing with linear probing, at most half full.
size_t TableSize(size_t groups) {
  size_t size = 8;
  while (size < groups * 2) {
    size <<= 1;
  }
  return size;
}

}  // namespace

uint32_t TclDnsRecordIndex::FoldedHash(std::string_view name) {
  // Eight bytes at a time, ASCII capitals folded in the word: a byte below 0x80 at or above
  // 'A' and not above 'Z' gets its 0x20 bit (the sums never carry past a byte).
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kMultiplier = 0x9E3779B97F4A7C15ULL;
  const auto fold = [](uint64_t word) {
    const uint64_t low = word & (0x7F * kOnes);
    const uint64_t capital = (low + 0x3F * kOnes) & ~(low + 0x25 * kOnes) & ~word & (0x80 * kOnes);
    return word | (capital >> 2);
  };
  uint64_t hash = name.size() * kMultiplier;
  const char* bytes = name.data();
  size_t left = name.size();
  for (; left >= 8; left -= 8, bytes += 8) {
    uint64_t word = 0;
    std::memcpy(&word, bytes, 8);
    hash = (hash ^ fold(word)) * kMultiplier;
    hash ^= hash >> 32;
  }
  if (left > 0) {
    // The last bytes: from the last eight of a longer name, shifted past those hashed.
    uint64_t word = 0;
    if (name.size() >= 8) {
      std::memcpy(&word, bytes + left - 8, 8);
      word >>= 8 * (8 - left);
    } else {
      for (size_t i = 0; i < left; ++i) {
        word |= static_cast<uint64_t>(static_cast<unsigned char>(bytes[i])) << (8 * i);
      }
    }
    hash = (hash ^ fold(word)) * kMultiplier;
    hash ^= hash >> 32;
  }
  hash *= kMultiplier;
  return static_cast<uint32_t>(hash ^ (hash >> 32));
}

TclDnsRecordIndex::TclDnsRecordIndex(Records records) : recordCount_(records.size()) {
  const size_t count = records.size();
  // First pass: each record's name group (found through a provisional table sized for one
  // name per record) and type group, and the size of each group.
  std::vector<uint32_t> nameOf(count);
  std::vector<uint32_t> typeOf(count);
  std::vector<uint32_t> firstOf;  // a record of each name group, to compare names against
  slots_.assign(TableSize(count), 0);
  size_t mask = slots_.size() - 1;
  for (size_t i = 0; i < count; ++i) {
    const std::string& name = records[i]->Name();
    const uint32_t hash = FoldedHash(name);
    for (size_t slot = hash & mask;; slot = (slot + 1) & mask) {
      const uint32_t held = slots_[slot];
      if (held == 0) {
        names_.push_back(Group{hash, 0, 0});
        firstOf.push_back(static_cast<uint32_t>(i));
        slots_[slot] = static_cast<uint32_t>(names_.size());
        nameOf[i] = static_cast<uint32_t>(names_.size() - 1);
        break;
      }
      if (names_[held - 1].key == hash && SameDnsName(records[firstOf[held - 1]]->Name(), name)) {
        nameOf[i] = held - 1;
        break;
      }
    }
    ++names_[nameOf[i]].count;
    const auto type = static_cast<uint32_t>(records[i]->RecordType());
    size_t t = 0;
    while (t < types_.size() && types_[t].key != type) {
      ++t;
    }
    if (t == types_.size()) {
      types_.push_back(Group{type, 0, 0});
    }
    typeOf[i] = static_cast<uint32_t>(t);
    ++types_[t].count;
  }
  // The table again, sized for the names there are.
  slots_.assign(TableSize(names_.size()), 0);
  mask = slots_.size() - 1;
  for (size_t g = 0; g < names_.size(); ++g) {
    size_t slot = names_[g].key & mask;
    while (slots_[slot] != 0) {
      slot = (slot + 1) & mask;
    }
    slots_[slot] = static_cast<uint32_t>(g + 1);
  }
  // Second pass: the positions of each group, in list order.
  uint32_t start = 0;
  std::vector<uint32_t> nameNext(names_.size());
  for (size_t g = 0; g < names_.size(); ++g) {
    names_[g].start = nameNext[g] = start;
    start += names_[g].count;
  }
  std::vector<uint32_t> typeNext(types_.size());
  for (size_t t = 0; t < types_.size(); ++t) {
    types_[t].start = typeNext[t] = start;
    start += types_[t].count;
  }
  positions_.resize(start);
  for (size_t i = 0; i < count; ++i) {
    positions_[nameNext[nameOf[i]]++] = static_cast<uint32_t>(i);
    positions_[typeNext[typeOf[i]]++] = static_cast<uint32_t>(i);
  }
}

std::span<const uint32_t> TclDnsRecordIndex::WithName(Records records,
                                                      std::string_view name) const {
  if (slots_.empty()) {
    return {};
  }
  const uint32_t hash = FoldedHash(name);
  const size_t mask = slots_.size() - 1;
  for (size_t slot = hash & mask;; slot = (slot + 1) & mask) {
    const uint32_t held = slots_[slot];
    if (held == 0) {
      return {};
    }
    const Group& group = names_[held - 1];
    if (group.key == hash && SameDnsName(records[positions_[group.start]]->Name(), name)) {
      return {positions_.data() + group.start, group.count};
    }
  }
}

std::span<const uint32_t> TclDnsRecordIndex::WithType(int recordType) const {
  for (const Group& group : types_) {
    if (group.key == static_cast<uint32_t>(recordType)) {
      return {positions_.data() + group.start, group.count};
    }
  }
  return {};
}

}  // namespace varnel
