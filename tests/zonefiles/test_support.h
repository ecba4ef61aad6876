/*
 * Gives the zone file tests a scratch folder that is deleted with everything in it when it goes
 * out of scope, a sorted listing of a folder, and builders for A and TXT records. ErrorCodeOf
 * turns an expected EclDnsServerError into its code, so tests compare numbers. Describe flattens
 * any record into one line, so records read back from a file can be compared with records built in
 * memory.
 */
#pragma once
// Shared helpers of the zone file tests: a temporary folder and record builders.

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dnsmessage/dns_record.h"
#include "dnsmessage/dns_records.h"
#include "dnsserver/dns_server_error.h"
#include "tests/common/file_util.h"

namespace varnel::testing {

// The error code of a call expected to raise EclDnsServerError, or 0 when it does not.
inline int ErrorCodeOf(const std::function<void()>& call) {
  // Only EclDnsServerError is caught; any other exception passes on to the test.
  try {
    call();
  } catch (const EclDnsServerError& error) {
    return error.ErrorCode();
  }
  return 0;
}

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempFolder {
 public:
  TempFolder() {
    // mkdtemp replaces the trailing XXXXXX in this buffer with a unique suffix and creates the
    // folder, so two tests never share one.
    std::string pattern = (std::filesystem::temp_directory_path() / "zonefiles-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempFolder() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  // Copies are refused because each copy would remove the same folder when destroyed.
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::string& Path() const { return path_; }
  // Joins plainly with "/" without normalising, so folder / "Handed/a_b.txt" gives path_ +
  // "/Handed/a_b.txt".
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The names of the files in a folder, sorted; none when the folder does not exist.
inline std::vector<std::string> SortedFileNames(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  if (std::filesystem::exists(folder)) {
    // Subfolders and other entries are listed as well as regular files.
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      names.push_back(entry.path().filename().string());
    }
  }
  // Directory iteration order is unspecified, so sorting makes comparisons with a fixed list
  // stable.
  std::sort(names.begin(), names.end());
  return names;
}

using varnel::ReadFile;
using varnel::WriteFile;

// Returned as the base record type so the result can be added straight to a record list.
inline std::unique_ptr<TclDnsRecord> MakeA(const std::string& name, const std::string& address,
                                           uint32_t ttl = 300) {
  auto record = std::make_unique<TclDnsARecord>();
  record->SetName(name);
  record->SetIPAddress(address);
  record->SetTTL(ttl);
  return record;
}

inline std::unique_ptr<TclDnsRecord> MakeTxt(const std::string& name, const std::string& text,
                                             uint32_t ttl = 300) {
  auto record = std::make_unique<TclDnsTXTRecord>();
  record->SetName(name);
  record->SetText(text);
  record->SetTTL(ttl);
  return record;
}

// Every field of a record as text, for comparing records whatever their class.
inline std::string Describe(const TclDnsRecord& record) {
  std::string text = "[" + record.Name() + "] type=" + std::to_string(record.RecordType()) +
                     " ttl=" + std::to_string(record.TTL()) +
                     " class=" + std::to_string(static_cast<int>(record.RecordClass()));
  // The casts are tried in order and the first that succeeds decides the suffix. A record of none
  // of these classes ends in " plain".
  if (auto* a = dynamic_cast<const TclDnsARecord*>(&record)) {
    text += " A[" + a->IPAddress() + "]";
  } else if (auto* ns = dynamic_cast<const TclDnsNSRecord*>(&record)) {
    text += " NS[" + ns->NameServer() + "]";
  } else if (auto* cname = dynamic_cast<const TclDnsCNAMERecord*>(&record)) {
    text += " CNAME[" + cname->PrimaryName() + "]";
  } else if (auto* soa = dynamic_cast<const TclDnsSOARecord*>(&record)) {
    // The SOA fields go in a fixed order (serial, refresh, retry, expiration, minimum TTL), so two
    // SOA records describe the same only when every field matches.
    text += " SOA[" + soa->PrimaryNameServer() + "][" + soa->ResponsibleMailbox() + "] " +
            std::to_string(soa->SerialNumber()) + " " + std::to_string(soa->RefreshInterval()) +
            " " + std::to_string(soa->RetryInterval()) + " " +
            std::to_string(soa->ExpirationLimit()) + " " + std::to_string(soa->MinimumTTL());
  } else if (auto* ptr = dynamic_cast<const TclDnsPTRRecord*>(&record)) {
    text += " PTR[" + ptr->DomainName() + "]";
  } else if (auto* mx = dynamic_cast<const TclDnsMXRecord*>(&record)) {
    text += " MX " + std::to_string(mx->Preference()) + " [" + mx->MailServer() + "]";
  } else if (auto* txt = dynamic_cast<const TclDnsTXTRecord*>(&record)) {
    text += " TXT[" + txt->Text() + "]";
  } else if (auto* aaaa = dynamic_cast<const TclDnsAAAARecord*>(&record)) {
    text += " AAAA[" + aaaa->IPv6Address() + "]";
  } else {
    text += " plain";
  }
  return text;
}

}  // namespace varnel::testing
