#include "zonefiles/zone_check.h"

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>

#include "dnsmessage/dns_record.h"
#include "dnsmessage/dns_types.h"
#include "dnsserver/dns_server_error.h"
#include "platform/byte_array.h"
#include "zonefiles/line_syntax.h"
#include "zonefiles/record_persister_factory.h"
#include "zonefiles/text_file.h"
#include "zonefiles/zone_manager.h"

namespace varnel {

namespace {

// More fields than any record type reads: the search for a type's field count stops here.
constexpr size_t kMostFields = 32;

// Why a line the factory refused cannot be read, found with the same persisters.
std::string ExplainRefusedLine(const std::string& line) {
  const TclStringList fields = SplitFields(line);
  if (fields.empty()) {
    return "empty line";
  }
  if (!fields[0].empty() && (fields[0][0] == ';' || fields[0][0] == '#')) {
    return "comment (zone files have no comments)";
  }
  if (fields.size() < 3) {
    return std::to_string(fields.size()) +
           " field(s); a record line starts with owner name, type and TTL";
  }
  const std::string typeName = UpperAscii(fields[1]);
  const TclDnsRecordPersisterFactory factory;
  const int recordType = TextToRecordType(typeName);
  std::unique_ptr<TclDnsRecordPersister> persister;
  try {
    persister = factory.CreatePersister(recordType);
  } catch (const EclDnsServerError&) {
    return "unknown record type \"" + fields[1] + "\" (A, NS, CNAME, SOA, PTR, MX, TXT, AAAA)";
  }
  // The type's field count: the fewest fields with which the persister reads the line.
  TclStringList padded = fields;
  while (padded.size() < kMostFields) {
    padded.emplace_back();
    try {
      persister->LoadRecord(padded);
      return "a " + RecordTypeToText(recordType) + " record has " + std::to_string(padded.size()) +
             " fields, this line " + std::to_string(fields.size());
    } catch (const EclDnsServerError&) {
    }
  }
  return "cannot be read as a record";
}

bool EndsWithTxt(const std::string& name) {
  return name.size() >= 4 && ::strcasecmp(name.c_str() + name.size() - 4, ".txt") == 0;
}

// Reads one line as the handler does: the record, or why there is none. The factory's
// verdict decides, so the check never disagrees with the handler; the explanation only says
// why.
std::string ReadZoneLine(const std::string& line, std::unique_ptr<TclDnsRecord>& record) {
  try {
    record = TclDnsRecordPersisterFactory().LoadRecord(line);
    return {};
  } catch (const EclDnsServerError&) {
    return ExplainRefusedLine(line);
  } catch (const std::exception& e) {
    return e.what();
  }
}

// True when the record can be written as an answer.
bool IsSendable(TclDnsRecord& record) {
  TclByteArray bytes;
  int index = 0;
  try {
    record.Build(bytes, index);
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

}  // namespace

std::string ZoneLineProblem(const std::string& line) {
  std::unique_ptr<TclDnsRecord> record;
  return ReadZoneLine(line, record);
}

TclZoneFileCheck CheckZoneFile(const std::string& folder, const std::string& fileName) {
  TclZoneFileCheck check;
  check.fileName = fileName;
  try {
    check.zoneName = TclDnsZoneManager::GetZoneName(fileName);
  } catch (const EclDnsServerError&) {
    // A name such as "_.txt" names no zone; its lines are still checked.
  }
  TclStringList lines;
  try {
    lines = ReadTextLines(TclDnsZoneManager::JoinPath(folder, fileName));
  } catch (const std::exception& e) {
    check.readError = e.what();
    return check;
  }
  for (size_t i = 0; i < lines.size(); ++i) {
    std::unique_ptr<TclDnsRecord> record;
    std::string reason = ReadZoneLine(lines[i], record);
    if (!reason.empty()) {
      check.problems.push_back({i + 1, lines[i], std::move(reason)});
      continue;
    }
    ++check.recordCount;
    if (!IsSendable(*record)) {
      check.unsendable.push_back(
          {i + 1, lines[i],
           "a value cannot be put on the wire: questions that need this record answer "
           "\"Server failure\""});
    }
  }
  return check;
}

std::vector<TclZoneFileCheck> CheckZoneFolder(const std::string& folder) {
  DIR* directory = ::opendir(folder.empty() ? "." : folder.c_str());
  if (directory == nullptr) {
    throw std::system_error(errno, std::generic_category(),
                            "Cannot read the folder \"" + folder + "\"");
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(directory)) {
    const std::string name = entry->d_name;
    struct stat info {};
    if (name[0] != '.' && EndsWithTxt(name) &&
        ::stat(TclDnsZoneManager::JoinPath(folder, name).c_str(), &info) == 0 &&
        S_ISREG(info.st_mode)) {
      names.push_back(name);
    }
  }
  ::closedir(directory);
  std::sort(names.begin(), names.end());
  std::vector<TclZoneFileCheck> checks;
  checks.reserve(names.size());
  for (const std::string& name : names) {
    checks.push_back(CheckZoneFile(folder, name));
  }
  return checks;
}

}  // namespace varnel
