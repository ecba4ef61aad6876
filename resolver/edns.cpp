/*
 * Builds and reads the EDNS OPT record on raw DNS messages. It appends an OPT record to an encoded
 * query and raises that query's additional count. It walks a reply's wire format to find the OPT
 * record and widen the response code, and it strips OPT records from a parsed message. The wire
 * walk uses SkipName and Read16 and falls back to the header's four-bit code whenever the data
 * runs short.
 */
#include "resolver/internal/edns.h"

#include <iterator>

namespace varnel::resolver_internal {
namespace {

constexpr size_t kHeaderSize = 12;

// Big-endian 16-bit read; the caller must make sure that index + 1 lies inside the data.
uint16_t Read16(const uint8_t* data, size_t index) {
  return static_cast<uint16_t>(data[index] << 8 | data[index + 1]);
}

// Moves `index` past the name there (a compression pointer ends it). False when malformed.
bool SkipName(const uint8_t* data, size_t size, size_t& index) {
  while (index < size) {
    const uint8_t length = data[index];
    // Top bits 11 mark a two-byte compression pointer, which always ends the name; the size check
    // refuses a pointer cut off at the end of the data.
    if ((length & 0xC0) == 0xC0) {
      index += 2;
      return index <= size;
    }
    // Top bits 01 or 10 are not plain label lengths and make the name malformed.
    if ((length & 0xC0) != 0) {
      return false;
    }
    // Example: "\3www" then "\0" advances 4 and then 1 byte, stopping just after the zero-length
    // root label.
    index += 1 + length;
    if (length == 0) {
      return true;
    }
  }
  return false;
}

void RemoveOpt(TclDnsRecordList& records) {
  // Walks backwards so that deleting item i leaves the indices still to visit unchanged.
  for (int i = records.Count() - 1; i >= 0; --i) {
    if (records.Items(i).RecordType() == kDnsTypeOpt) {
      records.Delete(i);
    }
  }
}

}  // namespace

void AppendOptRecord(TclByteArray& message, uint16_t payloadSize) {
  if (message.size() < kHeaderSize) {
    return;
  }
  const uint8_t opt[] = {
      0,  // owner: the root
      0,
      kDnsTypeOpt,                             // type
      static_cast<uint8_t>(payloadSize >> 8),  // class: the UDP payload size
      static_cast<uint8_t>(payloadSize & 0xFF),
      0,
      0,  // extended response code, version 0
      0,
      0,  // flags: DO clear
      0,
      0,  // no options
  };
  message.insert(message.end(), std::begin(opt), std::end(opt));
  // ARCOUNT sits at header bytes 10 and 11; it gains one for the appended record.
  const uint16_t additional = static_cast<uint16_t>(Read16(message.data(), 10) + 1);
  message[10] = static_cast<uint8_t>(additional >> 8);
  message[11] = static_cast<uint8_t>(additional & 0xFF);
}

int ExtendedResponseCode(const uint8_t* data, size_t size) {
  if (size < kHeaderSize) {
    return 0;
  }
  const int headerCode = data[3] & 0x0F;
  const int questions = Read16(data, 4);
  // Answer, authority and additional counts are summed because the OPT record is searched for in
  // every section after the questions.
  const int records = Read16(data, 6) + Read16(data, 8) + Read16(data, 10);
  size_t index = kHeaderSize;
  for (int i = 0; i < questions; ++i) {
    if (!SkipName(data, size, index) || index + 4 > size) {
      return headerCode;
    }
    // Skips the question's type and class.
    index += 4;
  }
  for (int i = 0; i < records; ++i) {
    if (!SkipName(data, size, index) || index + 10 > size) {
      return headerCode;
    }
    const uint16_t type = Read16(data, index);
    // Example: a TTL first byte of 1 with header code 0 gives 16, which is BADVERS.
    if (type == kDnsTypeOpt) {
      // The TTL field's first byte holds the upper eight bits of the response code.
      return data[index + 4] << 4 | headerCode;
    }
    // Ten fixed bytes (type, class, TTL, data length) plus the data, whose length is read at index
    // + 8.
    index += 10 + Read16(data, index + 8);
  }
  return headerCode;
}

void RemoveOptRecords(TclDnsMessage& message) {
  RemoveOpt(message.Answers());
  RemoveOpt(message.NameServers());
  RemoveOpt(message.AdditionalRecords());
  // Counts are reset from the lists after deletion so that the header matches the records that
  // remain.
  message.Header().SetAnswerCount(message.Answers().Count());
  message.Header().SetNameServerCount(message.NameServers().Count());
  message.Header().SetAdditionalCount(message.AdditionalRecords().Count());
}

}  // namespace varnel::resolver_internal
