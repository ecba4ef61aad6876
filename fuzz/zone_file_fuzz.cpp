// Feeds arbitrary bytes to the zone file reader as the contents of a zone file: text
// decoding, line splitting and the record persisters. A line that does not read must end in
// an exception derived from std::exception, never in a crash, a hang or a leak. Every record
// the file handler would write (CanSaveRecord) must read back from its own line as the same
// line.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>

#include "dnsmessage/dns_record.h"
#include "dnsmessage/dns_record_list.h"
#include "zonefiles/line_syntax.h"
#include "zonefiles/record_persister_factory.h"
#include "zonefiles/text_file.h"
#include "zonefiles/zone_manager.h"

namespace {

using namespace varnel;

// The input as a regular file, so that the real file reader runs too.
class InputFile {
 public:
  InputFile() : fd_(::memfd_create("zone", MFD_CLOEXEC)) {
    path_ = "/proc/self/fd/" + std::to_string(fd_);
  }
  const std::string& Fill(const uint8_t* data, size_t size) {
    if (::ftruncate(fd_, 0) != 0 || ::pwrite(fd_, data, size, 0) != static_cast<ssize_t>(size))
      std::abort();
    return path_;
  }

 private:
  int fd_;
  std::string path_;
};

void CheckRoundTrip(const TclDnsRecordPersisterFactory& factory, const TclDnsRecord& record) {
  if (!factory.CanSaveRecord(record))
    return;
  const std::string line = factory.SaveRecord(record);
  std::unique_ptr<TclDnsRecord> again;
  try {
    again = factory.LoadRecord(line);
  } catch (const std::exception&) {
    std::abort();  // a line we would write must read
  }
  if (factory.SaveRecord(*again) != line)
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static InputFile file;
  TclDnsZoneManager zone;
  try {
    zone.LoadFromFile(file.Fill(data, size));
  } catch (const std::exception&) {
    // A damaged zone file: the handler answers "Server failure" for it.
  }
  // Line by line, so that the lines after a bad one are read too.
  const TclDnsRecordPersisterFactory factory;
  for (const std::string& line :
       DecodeTextLines(std::string_view(reinterpret_cast<const char*>(data), size))) {
    (void)IsWritableAsLine(SplitFields(line));
    std::unique_ptr<TclDnsRecord> record;
    try {
      record = factory.LoadRecord(line);
    } catch (const std::exception&) {
      continue;
    }
    CheckRoundTrip(factory, *record);
  }
  return 0;
}
