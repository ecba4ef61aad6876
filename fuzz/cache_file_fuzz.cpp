// Feeds arbitrary bytes to the cache-file loader as the contents of one cache file (question
// type and name, then three counted sections of record lines). A file that does not load
// must end in an exception derived from std::exception, never in a crash, a hang or a leak.
// An entry the file handler would write (CanSave) must load back from its own lines as the
// same lines.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string_view>

#include "dnsserver/dns_cache_entry.h"
#include "zonefiles/cache_persister.h"
#include "zonefiles/text_file.h"

using namespace varnel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const TclStringList lines =
      DecodeTextLines(std::string_view(reinterpret_cast<const char*>(data), size));
  const TclDnsCachePersister persister;
  std::unique_ptr<TclDnsCacheEntry> entry;
  try {
    entry = persister.Load(lines);
  } catch (const std::exception&) {
    return 0;  // a damaged cache file
  }
  if (!persister.CanSave(*entry))
    return 0;
  TclStringList saved;
  persister.Save(*entry, saved);
  std::unique_ptr<TclDnsCacheEntry> again;
  try {
    again = persister.Load(DecodeTextLines(EncodeTextLines(saved)));
  } catch (const std::exception&) {
    std::abort();  // a file we would write must load
  }
  TclStringList savedAgain;
  persister.Save(*again, savedAgain);
  if (savedAgain != saved)
    std::abort();
  return 0;
}
