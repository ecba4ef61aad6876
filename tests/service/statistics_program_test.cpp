// The statistics of the real service program: queries of several types over UDP and TCP, a
// zone, a cache and an upstream answer (a fake upstream on loopback), then SIGUSR1: the event
// log (standard error) and the statistics file beside the query database show the counts.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <map>
#include <sstream>

#include "platform/program_dir.h"
#include "platform/settings.h"
#include "test_support.h"

namespace varnel::test {
namespace {

using Values = std::map<std::string, std::string>;

// "Section: label value, label value; label value" lines as "Section/label" -> value (the
// value is the last token starting with a digit or '-', the label the words before it).
Values ParseStatistics(const std::string& text) {
  Values values;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    const size_t colon = line.find(": ");
    if (colon == std::string::npos || line.starts_with("Statistics since"))
      continue;
    const std::string section = line.substr(0, colon);
    std::string items = line.substr(colon + 2);
    for (char& c : items) {
      if (c == ';')
        c = ',';
    }
    std::istringstream itemStream(items);
    std::string item;
    while (std::getline(itemStream, item, ',')) {
      std::istringstream words(item);
      std::vector<std::string> tokens;
      for (std::string word; words >> word;)
        tokens.push_back(word);
      size_t valueAt = tokens.size();
      for (size_t i = tokens.size(); i-- > 0;) {
        if (!tokens[i].empty() &&
            (std::isdigit(static_cast<unsigned char>(tokens[i][0])) || tokens[i] == "-")) {
          valueAt = i;
          break;
        }
      }
      if (valueAt == tokens.size())
        continue;
      std::string label;
      for (size_t i = 0; i < valueAt; ++i)
        label += (label.empty() ? "" : " ") + tokens[i];
      values[section + "/" + label] = tokens[valueAt];
    }
  }
  return values;
}

int64_t Number(const Values& values, const std::string& key) {
  const auto found = values.find(key);
  if (found == values.end()) {
    ADD_FAILURE() << "no " << key;
    return -1;
  }
  return std::stoll(found->second);
}

class StatisticsProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MakeProgramDirectory(dir_.Path());
    // As the package lays it out: the query database is a link into the service user's folder,
    // and the statistics file goes beside it there.
    fs::create_directories(dir_.Path() / "data");
    fs::rename(dir_.Path() / "query.db", dir_.Path() / "data" / "query.db");
    fs::create_symlink(dir_.Path() / "data" / "query.db", dir_.Path() / "query.db");
    statisticsFile_ = dir_.Path() / "data" / "statistics.txt";
    SetSetting(dir_.Path(), kDnsServersKey, "127.0.0.1#" + std::to_string(upstream_.Port()));
    SetSetting(dir_.Path(), kUseCachingKey, "-1");
    SetSetting(dir_.Path(), kUseRecursiveKey, "-1");
  }

  // Runs the service until it serves, on a new port when another test took the first.
  std::unique_ptr<Process> StartService() {
    for (int attempt = 1;; ++attempt) {
      port_ = FreeUdpPort();
      SetSetting(dir_.Path(), kPortNumberKey, std::to_string(port_));
      auto process =
          std::make_unique<Process>(dir_.Path() / "VarnelServer", std::vector<std::string>{},
                                    dir_.Path(), std::map<std::string, std::string>{});
      if (WaitUntilServing(port_, std::chrono::seconds(60), process.get()))
        return process;
      if (attempt < kPortAttempts && process->Exited() &&
          process->Stderr().find(kPortInUseText) != std::string::npos)
        continue;
      ADD_FAILURE() << "not serving: " << process->Stderr();
      return process;
    }
  }

  // The file's inode, 0 when there is none; each write replaces the file, so a new write
  // shows as a new inode.
  uint64_t FileInode() const {
    struct stat info {};
    return ::stat(statisticsFile_.c_str(), &info) == 0 ? info.st_ino : 0;
  }

  // Sends SIGUSR1 and waits for the new statistics file.
  Values AskForStatistics(Process& service) {
    const uint64_t before = FileInode();
    service.Signal(SIGUSR1);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (FileInode() == before && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_NE(FileInode(), before) << "no statistics written";
    return ParseStatistics(ReadFile(statisticsFile_));
  }

  int AskUdp(const std::string& name, uint16_t type) {
    const auto reply = Ask(port_, BuildQuery(++id_, name, type), std::chrono::seconds(10));
    return reply ? reply->rcode : -1;
  }

  std::string KdigTcp(const std::string& name, const std::string& type) {
    const std::string command = std::string(VARNEL_KDIG) + " @127.0.0.1 -p " +
                                std::to_string(port_) + " +tcp +timeout=10 +retry=0 " + name + " " +
                                type + " 2>&1";
    return CaptureOutput(command);
  }

  TempDir dir_{"statistics"};
  FakeUpstream upstream_{"192.0.2.77"};
  fs::path statisticsFile_;
  int port_ = 0;
  uint16_t id_ = 0x4000;
};

TEST_F(StatisticsProgramTest, SigusrOneWritesTheCountsOfASession) {
  auto service = StartService();
  ASSERT_FALSE(service->Exited());
  // The probes that found the server serving were counted too: the session is measured from
  // here.
  const Values before = AskForStatistics(*service);
  ASSERT_FALSE(before.empty());
  EXPECT_EQ(StatisticsFilePath(dir_.Path().string()), statisticsFile_.string());

  EXPECT_EQ(AskUdp("example.test", 1), 0);      // A, zone
  EXPECT_EQ(AskUdp("www.example.test", 1), 0);  // A, zone
  EXPECT_EQ(AskUdp("example.test", 15), 0);     // MX, zone
  EXPECT_EQ(AskUdp("far.away.test", 1), 0);     // A, upstream
  EXPECT_EQ(AskUdp("far.away.test", 1), 0);     // A, cache
  EXPECT_EQ(AskUdp("example.test", 28), 4);     // AAAA: not implemented
  EXPECT_NE(KdigTcp("example.test", "TXT").find("status: NOERROR"), std::string::npos);
  EXPECT_NE(KdigTcp("example.test", "SOA").find("status: NOERROR"), std::string::npos);
  EXPECT_EQ(upstream_.Questions(), 1);

  const Values after = AskForStatistics(*service);
  const auto delta = [&](const std::string& key) {
    return Number(after, key) - Number(before, key);
  };
  const std::vector<std::pair<std::string, int64_t>> expected = {
      {"Queries/total", 8},
      {"Queries/UDP", 6},
      {"Queries/TCP", 2},
      {"Queries/A", 4},
      {"Queries/NS", 0},
      {"Queries/CNAME", 0},
      {"Queries/SOA", 1},
      {"Queries/PTR", 0},
      {"Queries/MX", 1},
      {"Queries/TXT", 1},
      {"Queries/other", 1},
      {"Answers with records/zone", 5},
      {"Answers with records/cache", 1},
      {"Answers with records/upstream", 1},
      {"Responses/total", 8},
      {"Responses/NOERROR", 7},
      {"Responses/NOTIMP", 1},
      {"Responses/SERVFAIL", 0},
      {"Responses/NXDOMAIN", 0},
      {"Dropped/datagrams with the receive queue full", 0},
      {"Dropped/datagrams that waited too long", 0},
      {"Dropped/misses that waited too long for a resolver", 0},
      {"Dropped/misses refused with the resolver queue full", 0},
      {"Refused and limited/clients outside the allowed networks", 0},
      {"Refused and limited/responses truncated by the rate limit", 0},
      {"Upstream/answered", 1},
      {"Upstream/failed", 0},
      {"Upstream/server failures", 0},
  };
  for (const auto& [key, count] : expected)
    EXPECT_EQ(delta(key), count) << key;
  // The one upstream answer is the one cache entry.
  EXPECT_EQ(Number(after, "Cache/entries"), 1);
  EXPECT_GT(Number(after, "Cache/bytes"), 0);
  EXPECT_EQ(before.at("Upstream/median time"), "-");
  EXPECT_NE(after.at("Upstream/median time"), "-");

  // Each line also went to the event log, whose lines reach standard error.
  const std::string errors = service->Stderr();
  for (const char* line :
       {"DNSService: Statistics since the start at ", "DNSService: Queries: ",
        "DNSService: Answers with records: ", "DNSService: Responses: ", "DNSService: Dropped: ",
        "DNSService: Refused and limited: ", "DNSService: Cache: ", "DNSService: Upstream: "}) {
    EXPECT_NE(errors.find(line), std::string::npos) << line << " in\n" << errors;
  }
  // The signal only asks: the service serves on and stops as usual.
  EXPECT_EQ(AskUdp("example.test", 1), 0);
  service->Signal(SIGTERM);
  EXPECT_EQ(service->Wait(), 0);
}

}  // namespace
}  // namespace varnel::test
