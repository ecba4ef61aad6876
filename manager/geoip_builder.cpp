// geoip_builder: writes the manager's GeoIP database "geoip.db" at build time.
//
//   geoip_builder <tor geoip file> <iso_3166-1.json> <output database>
//
// The tor file lists IPv4 ranges as "from,to,CC" with unsigned numbers; the JSON file gives the
// country names. Each range is stored in the signed 32-bit numbering of the manager's address
// conversion, with bounds one outside the range (ipfrom = first - 1, ipto = last + 1), so the
// lookup's strict comparison covers every address of it. Ranges share no address: one that
// overlaps or comes before the range above it is left out. A range that crosses from
// 127.255.255.255 to 128.0.0.0 wraps in that numbering and is stored as two rows. When an input
// cannot be read the table is still made, empty or without names, and the tool says so.

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/sqlite_db.h"

namespace {

struct Range {
  uint32_t first;
  uint32_t last;
  std::string code;
};

// Codes the tor data uses that are not (or no longer) in ISO 3166-1.
const std::map<std::string, std::string> kExtraNames = {
    {"AN", "Netherlands Antilles"},  {"AP", "Asia/Pacific Region"},
    {"CS", "Serbia and Montenegro"}, {"EU", "Europe"},
    {"UK", "United Kingdom"},
};

std::map<std::string, std::string> ReadCountryNames(const std::string& path) {
  std::map<std::string, std::string> names = kExtraNames;
  QFile file(QString::fromLocal8Bit(path.c_str()));
  if (!file.open(QIODevice::ReadOnly)) {
    std::fprintf(stderr, "geoip_builder: cannot read %s; country names left empty\n", path.c_str());
    return names;
  }
  QJsonDocument document = QJsonDocument::fromJson(file.readAll());
  for (const auto& entry : document.object().value(QStringLiteral("3166-1")).toArray()) {
    QJsonObject country = entry.toObject();
    QString name = country.value(QStringLiteral("common_name")).toString();
    if (name.isEmpty())
      name = country.value(QStringLiteral("name")).toString();
    // Names are stored as Latin-1 text, like all text of the system.
    names[country.value(QStringLiteral("alpha_2")).toString().toStdString()] =
        name.toLatin1().toStdString();
  }
  return names;
}

bool ParseNumber(const std::string& text, uint32_t& value) {
  if (text.empty() || text.size() > 10)
    return false;
  uint64_t number = 0;
  for (char c : text) {
    if (c < '0' || c > '9')
      return false;
    number = number * 10 + static_cast<uint64_t>(c - '0');
  }
  if (number > UINT32_MAX)
    return false;
  value = static_cast<uint32_t>(number);
  return true;
}

// Ranges of known countries, sorted as in the file, with neighbours of one country merged; a
// range that is out of order or overlaps the one before it is left out and counted.
std::vector<Range> ReadRanges(const std::string& path, bool& readable, size_t& skipped) {
  std::vector<Range> ranges;
  std::ifstream file(path);
  readable = static_cast<bool>(file);
  std::string line;
  while (std::getline(file, line)) {
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    if (line.empty() || line[0] == '#')
      continue;
    size_t comma1 = line.find(',');
    size_t comma2 = comma1 == std::string::npos ? comma1 : line.find(',', comma1 + 1);
    if (comma2 == std::string::npos)
      continue;
    Range range;
    if (!ParseNumber(line.substr(0, comma1), range.first) ||
        !ParseNumber(line.substr(comma1 + 1, comma2 - comma1 - 1), range.last) ||
        range.last < range.first)
      continue;
    range.code = line.substr(comma2 + 1);
    if (range.code.size() != 2 || range.code == "??")
      continue;
    // Ranges must come in order and share no address: the manager's lookup relies on it.
    if (!ranges.empty() && range.first <= ranges.back().last) {
      ++skipped;
      continue;
    }
    if (!ranges.empty() && ranges.back().code == range.code && ranges.back().last != UINT32_MAX &&
        ranges.back().last + 1 == range.first) {
      ranges.back().last = range.last;
      continue;
    }
    ranges.push_back(range);
  }
  return ranges;
}

int64_t Signed(uint32_t address) {
  return static_cast<int32_t>(address);
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: geoip_builder <tor geoip> <iso_3166-1.json> <output>\n");
    return 2;
  }
  const std::string geoipPath = argv[1];
  const std::string namesPath = argv[2];
  const std::string output = argv[3];
  const std::string temporary = output + ".tmp";
  try {
    bool readable = false;
    size_t skipped = 0;
    std::vector<Range> ranges = ReadRanges(geoipPath, readable, skipped);
    if (skipped > 0)
      std::fprintf(stderr, "geoip_builder: %zu overlapping or unordered ranges left out\n",
                   skipped);
    if (!readable)
      std::fprintf(stderr, "geoip_builder: cannot read %s; the geo table stays empty\n",
                   geoipPath.c_str());
    std::map<std::string, std::string> names = ReadCountryNames(namesPath);

    std::filesystem::remove(temporary);
    size_t rows = 0;
    {
      varnel::SqliteDatabase db(temporary);
      // Kept in address order, so a lookup reads the ranges below the address in one sweep.
      db.Execute(
          "create table geo (ipfrom integer not null, ipto integer not null, countrycode text, "
          "countryname text, primary key (ipfrom, ipto)) without rowid");
      varnel::SqliteTransaction transaction(db);
      auto insert = db.Prepare(
          "insert into geo (ipfrom, ipto, countrycode, countryname) "
          "values (?, ?, ?, ?)");
      auto store = [&](uint32_t first, uint32_t last, const std::string& code) {
        auto name = names.find(code);
        insert.Reset();
        insert.Bind(1, Signed(first) - 1)
            .Bind(2, Signed(last) + 1)
            .Bind(3, code)
            .Bind(4, name == names.end() ? std::string() : name->second);
        insert.Run();
        ++rows;
      };
      for (const auto& range : ranges) {
        if (range.first <= 0x7FFFFFFFu && range.last >= 0x80000000u) {
          store(range.first, 0x7FFFFFFFu, range.code);
          store(0x80000000u, range.last, range.code);
        } else {
          store(range.first, range.last, range.code);
        }
      }
      transaction.Commit();
    }
    std::filesystem::rename(temporary, output);
    std::printf("geoip_builder: %zu ranges written to %s\n", rows, output.c_str());
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "geoip_builder: %s\n", error.what());
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
    return 1;
  }
}
