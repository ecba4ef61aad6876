#include "zonefiles/zone_manager.h"

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>

#include <array>
#include <climits>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "dnsmessage/dns_error.h"
#include "dnsmessage/dns_types.h"
#include "dnsserver/dns_server_error.h"
#include "zonefiles/internal/folder_index.h"
#include "zonefiles/record_persister_factory.h"
#include "zonefiles/text_file.h"

namespace varnel {

namespace {

constexpr char kEscape = '%';
constexpr const char* kHexDigits = "0123456789abcdef";

int HexValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

// The file name byte of each name byte (letters folded, '.' as '_'), or 0 for the bytes
// written as more than one: '_', '/', NUL and the escape character.
constexpr std::array<char, 256> kFileNameBytes = [] {
  std::array<char, 256> bytes{};
  for (int c = 0; c < 256; ++c) {
    bytes[static_cast<size_t>(c)] = LowerAscii(static_cast<char>(c));
  }
  bytes['.'] = '_';
  for (const unsigned char c : {'_', '/', '\0', kEscape}) {
    bytes[c] = 0;
  }
  return bytes;
}();

// How many file name bytes each name byte takes (see EncodeZoneName).
constexpr std::array<uint8_t, 256> kFileNameWidths = [] {
  std::array<uint8_t, 256> widths{};
  for (size_t c = 0; c < 256; ++c) {
    widths[c] = kFileNameBytes[c] != 0 ? 1 : c == '_' ? 2 : 3;
  }
  return widths;
}();

// True when one of the eight bytes of `word` is `byte` (the zero-byte test on word ^ byte...).
bool HasByte(uint64_t word, char byte) {
  constexpr uint64_t kOnes = 0x0101010101010101;
  constexpr uint64_t kHighBits = 0x8080808080808080;
  const uint64_t x = word ^ (kOnes * static_cast<unsigned char>(byte));
  return ((x - kOnes) & ~x & kHighBits) != 0;
}

// Writes the file name bytes of `zoneName` at `out` (at most three a byte); returns their count.
size_t EncodeZoneName(const std::string& zoneName, char* out) {
  char* at = out;
  for (const char c : zoneName) {
    const auto byte = static_cast<unsigned char>(c);
    if (const char plain = kFileNameBytes[byte]; plain != 0) {
      *at++ = plain;
    } else if (c == '_') {
      *at++ = '_';
      *at++ = '_';
    } else {
      *at++ = kEscape;
      *at++ = kHexDigits[byte >> 4];
      *at++ = kHexDigits[byte & 0xF];
    }
  }
  return static_cast<size_t>(at - out);
}

constexpr std::string_view kZoneFileExtension = ".txt";

bool IsRegularFile(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool EndsWithTxt(const char* name) {
  size_t length = std::char_traits<char>::length(name);
  return length >= 4 && ::strcasecmp(name + length - 4, ".txt") == 0;
}

}  // namespace

TclDnsZoneManager::TclDnsZoneManager() = default;

TclDnsZoneManager::TclDnsZoneManager(TclDnsRecordList& records) : records_(&records) {}

TclDnsZoneManager::~TclDnsZoneManager() = default;

TclDnsRecordList& TclDnsZoneManager::Records() {
  if (records_ != nullptr) {
    return *records_;
  }
  if (!ownRecords_) {
    ownRecords_ = std::make_unique<TclDnsRecordList>();
  }
  return *ownRecords_;
}

std::string TclDnsZoneManager::GetZoneFileName(const std::string& zoneName) {
  std::string fileName;
  AppendZoneFileName(zoneName, fileName);
  return fileName;
}

void TclDnsZoneManager::AppendZoneFileName(const std::string& zoneName, std::string& fileName) {
  if (zoneName.empty()) {
    throw EclDnsServerError(DnsErrorNoSuchName);
  }
  const size_t start = fileName.size();
  fileName.resize(start + 3 * zoneName.size() + kZoneFileExtension.size());
  size_t length = start + EncodeZoneName(zoneName, fileName.data() + start);
  fileName.replace(length, std::string::npos, kZoneFileExtension);
}

std::string_view TclDnsZoneManager::WriteZoneFileName(const std::string& zoneName,
                                                      char (&buffer)[kFileNameBufferSize],
                                                      size_t prefix) {
  if (zoneName.empty()) {
    throw EclDnsServerError(DnsErrorNoSuchName);
  }
  // Each byte takes at least one byte of the name, so a longer name cannot have a file (and
  // the buffer holds three for each byte of any shorter one).
  constexpr size_t kMaxEncoded = NAME_MAX - kZoneFileExtension.size();
  static_assert(32 + 3 * kMaxEncoded + kZoneFileExtension.size() <= kFileNameBufferSize);
  if (prefix > 32 || prefix + zoneName.size() > kMaxEncoded) {
    return std::string_view();
  }
  size_t length = prefix + EncodeZoneName(zoneName, buffer + prefix);
  if (length > kMaxEncoded) {
    return std::string_view();
  }
  std::memcpy(buffer + length, kZoneFileExtension.data(), kZoneFileExtension.size());
  length += kZoneFileExtension.size();
  return std::string_view(buffer, length);
}

size_t TclDnsZoneManager::ZoneFileNameLength(const std::string& zoneName) {
  if (zoneName.empty()) {
    throw EclDnsServerError(DnsErrorNoSuchName);
  }
  // As WriteZoneFileName decides what is too long.
  constexpr size_t kMaxEncoded = NAME_MAX - kZoneFileExtension.size();
  if (zoneName.size() > kMaxEncoded) {
    return 0;
  }
  // Eight bytes at a time: a word without any of the bytes written as more than one (nearly
  // every word of a name) adds eight; only the others are summed byte by byte.
  const char* data = zoneName.data();
  const size_t size = zoneName.size();
  size_t length = 0;
  size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    uint64_t word = 0;
    std::memcpy(&word, data + i, 8);
    if (!HasByte(word, '_') && !HasByte(word, '/') && !HasByte(word, '\0') &&
        !HasByte(word, kEscape)) {
      length += 8;
      continue;
    }
    for (size_t j = i; j < i + 8; ++j) {
      length += kFileNameWidths[static_cast<unsigned char>(data[j])];
    }
  }
  for (; i < size; ++i) {
    length += kFileNameWidths[static_cast<unsigned char>(data[i])];
  }
  return length > kMaxEncoded ? 0 : length + kZoneFileExtension.size();
}

std::string TclDnsZoneManager::GetZoneName(const std::string& fileName) {
  if (fileName.empty()) {
    throw EclDnsServerError(DnsErrorNoSuchName);
  }
  std::string encoded = fileName.substr(0, fileName.find('.'));
  std::string zoneName;
  size_t i = 0;
  while (i < encoded.size()) {
    char c = encoded[i];
    if (c == '_') {
      if (i + 1 < encoded.size() && encoded[i + 1] == '_') {
        zoneName += '_';
        i += 2;
      } else {
        if (i + 1 < encoded.size()) {
          zoneName += '.';
        }
        ++i;  // the character after it is read on its own
      }
    } else if (c == kEscape && i + 2 < encoded.size() && HexValue(encoded[i + 1]) >= 0 &&
               HexValue(encoded[i + 2]) >= 0) {
      zoneName += static_cast<char>(HexValue(encoded[i + 1]) * 16 + HexValue(encoded[i + 2]));
      i += 3;
    } else {
      zoneName += c;
      ++i;
    }
  }
  return zoneName;
}

bool TclDnsZoneManager::IsFileNameTooLong(const std::string& fileName) {
  return fileName.size() > NAME_MAX;
}

std::string TclDnsZoneManager::JoinPath(const std::string& folder, const std::string& fileName) {
  if (folder.empty() || folder.back() == '/') {
    return folder + fileName;
  }
  return folder + '/' + fileName;
}

std::string TclDnsZoneManager::ZoneFilePath(const std::string& zoneName) const {
  std::string fileName = GetZoneFileName(zoneName);
  if (IsFileNameTooLong(fileName)) {
    return std::string();
  }
  std::string path = JoinPath(zonePath_, fileName);
  if (IsRegularFile(path)) {
    return path;
  }
  // Zone files are supplied by hand and may carry capitals.
  std::optional<std::string> spelling = FindFileIgnoringCase(zonePath_, fileName);
  return spelling ? JoinPath(zonePath_, *spelling) : path;
}

void TclDnsZoneManager::ListZones(TclStringList& zoneNames) const {
  zoneNames.clear();
  DIR* folder = ::opendir(zonePath_.empty() ? "." : zonePath_.c_str());
  if (folder == nullptr) {
    return;
  }
  while (const dirent* entry = ::readdir(folder)) {
    const char* name = entry->d_name;
    if (name[0] == '.' || !EndsWithTxt(name) || !IsRegularFile(JoinPath(zonePath_, name))) {
      continue;
    }
    zoneNames.push_back(GetZoneName(name));
  }
  ::closedir(folder);
}

void TclDnsZoneManager::Load(const std::string& zoneName) {
  std::string path = ZoneFilePath(zoneName);
  if (!path.empty() && IsRegularFile(path)) {
    LoadFromFile(path);
  }
}

void TclDnsZoneManager::LoadFromFile(const std::string& fileName) {
  TclDnsRecordList& records = Records();
  records.Clear();
  TclStringList lines = ReadTextLines(fileName);
  TclDnsRecordPersisterFactory factory;
  for (const std::string& line : lines) {
    records.Add(factory.LoadRecord(line));
  }
}

void TclDnsZoneManager::Save(const std::string& zoneName) {
  if (Records().Count() == 0) {
    return;
  }
  std::string path = ZoneFilePath(zoneName);
  if (path.empty()) {
    throw std::system_error(ENAMETOOLONG, std::generic_category(),
                            "Cannot create the file of zone \"" + zoneName + "\"");
  }
  if (!zonePath_.empty()) {
    std::filesystem::create_directories(zonePath_);
  }
  SaveToFile(path);
}

void TclDnsZoneManager::SaveToFile(const std::string& fileName) {
  TclDnsRecordList& records = Records();
  if (records.Count() == 0) {
    return;
  }
  TclDnsRecordPersisterFactory factory;
  TclStringList lines;
  for (const TclDnsRecord& record : records) {
    if (!factory.CanSaveRecord(record)) {
      throw EclDnsServerError(DnsErrorServerFailure);
    }
    lines.push_back(factory.SaveRecord(record));
  }
  // A first line that starts like a byte-order mark (a name beginning with the bytes EF BB BF,
  // FF FE or FE FF) would make the reader decode the whole file as UTF-8 or UTF-16.
  if (DecodeTextLines(EncodeTextLines(lines)) != lines) {
    throw EclDnsServerError(DnsErrorServerFailure);
  }
  WriteTextLinesAtomically(fileName, lines);
}

}  // namespace varnel
