#pragma once
// Where the configuration dialog reads and writes the server settings: the main window's
// settings database connection.

#include <string>

namespace varnel {

class TConfigStore {
 public:
  virtual ~TConfigStore() = default;
  // "-1" when the key is missing, empty or unreadable.
  virtual std::string get_val_from_config(const std::string& anahtar) = 0;
  // Stores the trimmed value; failures are silent.
  virtual void write_to_config(const std::string& anahtar, const std::string& val) = 0;
};

}  // namespace varnel
