// Build tool: creates a delivered SQLite database from SQL text.
//   varnel_make_database <database file> <sql file>
// An existing database file is replaced.

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include "platform/sqlite_db.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: " << argv[0] << " <database file> <sql file>\n";
    return 2;
  }
  std::ifstream sqlFile(argv[2], std::ios::binary);
  if (!sqlFile) {
    std::cerr << "cannot read " << argv[2] << "\n";
    return 1;
  }
  std::stringstream sql;
  sql << sqlFile.rdbuf();
  const std::string temporary = std::string(argv[1]) + ".tmp";
  std::remove(temporary.c_str());
  try {
    {
      varnel::SqliteDatabase db(temporary);
      db.Execute(sql.str());
    }
    if (std::rename(temporary.c_str(), argv[1]) != 0) {
      std::perror(argv[1]);
      return 1;
    }
  } catch (const std::exception& e) {
    std::remove(temporary.c_str());
    std::cerr << argv[2] << ": " << e.what() << "\n";
    return 1;
  }
  return 0;
}
