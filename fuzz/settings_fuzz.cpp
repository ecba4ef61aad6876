// Feeds arbitrary text to the settings value parsers: boolean, port and server list text.
// Text that is no value must end in ConfigConversionError, never in a crash, a hang or
// another exception. Then the text is stored as a setting and must read back trimmed and unchanged
// (or as "-1" when empty).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/settings.h"
#include "platform/sqlite_db.h"

using namespace varnel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    (void)ConfigTextToBool(text);
  } catch (const ConfigConversionError&) {
  }
  try {
    (void)ConfigTextToPort(text);
  } catch (const ConfigConversionError&) {
  }
  (void)SplitServerList(text);

  static SqliteDatabase db(":memory:");
  static const bool created = [] {
    db.Execute("create table settings (key text, value text)");
    return true;
  }();
  (void)created;
  write_to_config(db, "DNS_Server_Port_Number", text);
  const std::string trimmed = TrimConfigText(text);
  const std::string read = get_val_from_config(db, "DNS_Server_Port_Number");
  if (read != (trimmed.empty() ? std::string(kMissingConfigValue) : trimmed)) {
    // A value SQLite cannot hold as text (a NUL inside) is the only allowed difference.
    if (trimmed.find('\0') == std::string::npos)
      std::abort();
  }
  return 0;
}
