#pragma once
// Positions of the records of a list that never changes (a zone kept in memory), by owner
// name without regard to ASCII case and by record type, each in list order: a lookup costs
// what the records it finds cost, not the size of the list.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "dnsmessage/dns_record.h"

namespace varnel {

class TclDnsRecordIndex {
 public:
  using Records = std::span<const TclDnsRecord* const>;

  TclDnsRecordIndex() = default;
  // Indexes `records`; the lookups take the same records again (the index keeps no pointer).
  explicit TclDnsRecordIndex(Records records);

  // How many records the index describes.
  size_t RecordCount() const { return recordCount_; }
  // Positions in `records` (those indexed) of the records named `name` (SameDnsName).
  std::span<const uint32_t> WithName(Records records, std::string_view name) const;
  // Positions of the records of that type.
  std::span<const uint32_t> WithType(int recordType) const;

 private:
  // The positions of one name or type: positions_[start, start + count).
  struct Group {
    uint32_t key = 0;  // the name's folded hash, or the record type
    uint32_t start = 0;
    uint32_t count = 0;
  };
  // The name's hash with ASCII letters folded to lower case, as SameDnsName compares.
  static uint32_t FoldedHash(std::string_view name);

  size_t recordCount_ = 0;
  std::vector<uint32_t> positions_;
  std::vector<Group> names_;     // one per distinct name, in order of first appearance
  std::vector<uint32_t> slots_;  // open addressing by hash: 1 + index into names_, 0 free
  std::vector<Group> types_;     // one per record type present (few: searched in turn)
};

}  // namespace varnel
