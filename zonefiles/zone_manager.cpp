#include "zonefiles/zone_manager.h"

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>

#include <climits>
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
  fileName.reserve(fileName.size() + zoneName.size() + 8);
  for (char c : zoneName) {
    if (c == '.') {
      fileName += '_';
    } else if (c == '_') {
      fileName += "__";
    } else if (c == '/' || c == '\0' || c == kEscape) {
      auto byte = static_cast<unsigned char>(c);
      fileName += kEscape;
      fileName += kHexDigits[byte >> 4];
      fileName += kHexDigits[byte & 0xF];
    } else {
      fileName += LowerAscii(c);
    }
  }
  fileName += ".txt";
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
