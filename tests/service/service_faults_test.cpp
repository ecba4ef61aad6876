// The service program under faults around it (upstreams, the Zones folder, a full disk, a
// kill at the wrong moment, a stop with misses waiting) and under names that try to escape
// into SQL or paths: what the client sees and what is kept.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <iostream>
#include <set>
#include <sstream>

#include "hostile_support.h"
#include "platform/settings.h"

namespace varnel::test {
namespace {

constexpr auto kAnswerWait = std::chrono::seconds(15);

size_t CountFiles(const fs::path& directory) {
  std::error_code ignored;
  size_t count = 0;
  for (auto it = fs::directory_iterator(directory, ignored); it != fs::directory_iterator(); ++it)
    ++count;
  return count;
}

// The lines of `text` that hold `part`.
size_t CountLines(const std::string& text, const std::string& part) {
  size_t count = 0;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);)
    count += line.find(part) != std::string::npos;
  return count;
}

// Every path under `root`, relative to it.
std::set<std::string> Tree(const fs::path& root) {
  std::set<std::string> paths;
  std::error_code ignored;
  for (auto it = fs::recursive_directory_iterator(root, ignored);
       it != fs::recursive_directory_iterator(); ++it)
    paths.insert(fs::relative(it->path(), root).string());
  return paths;
}

// A tmpfs mounted for the test (needs root), unmounted at the end.
class TmpfsMount {
 public:
  TmpfsMount(const fs::path& at, const std::string& options) : at_(at) {
    fs::create_directories(at);
    mounted_ = ::mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~TmpfsMount() {
    if (mounted_)
      ::umount2(at_.c_str(), MNT_DETACH);
  }
  bool Mounted() const { return mounted_; }
  bool MakeReadOnly() {
    return ::mount("tmpfs", at_.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr) == 0;
  }

 private:
  fs::path at_;
  bool mounted_ = false;
};

// Upstream faults: what the client hears, and whether anything is cached.
TEST(ServiceFaultsTest, UpstreamsThatTimeOutAnswerGarbageOrAnyResponseCode) {
  struct Case {
    std::string name;
    ScriptedUpstream::Responder respond;
    int rcode;  // what the client hears
  };
  std::vector<Case> cases = {{"silent", ScriptedUpstream::Silent(), 2},
                             {"garbage", ScriptedUpstream::Garbage(), 2}};
  // Each response code without records: "No error" without records and "No such name" are
  // both "No such name" to the client (nothing yielded records); every other code is a
  // failure of that upstream, so the client hears "Server failure".
  for (int rcode = 0; rcode < 16; ++rcode)
    cases.push_back({"rcode" + std::to_string(rcode), ScriptedUpstream::WithRcode(rcode),
                     rcode == 0 || rcode == 3 ? 3 : 2});
  std::vector<std::unique_ptr<ScriptedUpstream>> upstreams;
  ServiceRun run("upstreams");
  run.Set(kSaveToDbKey, "0");
  // The upstream is a setting read at start: one run of the service per case.
  for (Case& c : cases) {
    upstreams.push_back(std::make_unique<ScriptedUpstream>(c.respond));
    run.Set(kDnsServersKey, upstreams.back()->Server());
    auto service = run.Start();
    ASSERT_TRUE(service);
    const auto reply =
        Ask(run.Port(), QueryFor(1, {c.name, "faults", "example", "org"}), kAnswerWait);
    ASSERT_TRUE(reply) << c.name;
    EXPECT_EQ(reply->rcode, c.rcode) << c.name;
    EXPECT_EQ(reply->answerCount, 0) << c.name;
    // The zone answers whatever the upstream does.
    EXPECT_TRUE(Ask(run.Port(), QueryFor(2, {"www", "example", "test"}), kAnswerWait)) << c.name;
    EXPECT_GE(upstreams.back()->Questions(), 1) << c.name;
    ASSERT_EQ(ServiceRun::Stop(*service), 0) << c.name << service->Stderr();
  }
  // No failure and no empty answer is cached.
  EXPECT_EQ(CountFiles(run.CacheDir()), 0u);
}

// A Zones folder that is missing or read-only: the zone answers (or not), misses are still
// answered from the upstream, nothing is cached, and the service runs.
TEST(ServiceFaultsTest, AMissingOrReadOnlyZonesFolder) {
  ScriptedUpstream upstream(ScriptedUpstream::AnswerA("203.0.113.21"));
  {
    ServiceRun run("nozones");
    run.Set(kDnsServersKey, upstream.Server());
    fs::remove_all(run.Dir() / "Zones");
    auto service = run.Start();
    ASSERT_TRUE(service);
    const auto zone = Ask(run.Port(), QueryFor(1, {"www", "example", "test"}), kAnswerWait);
    ASSERT_TRUE(zone);
    EXPECT_FALSE(zone->authoritative);
    const auto miss = Ask(run.Port(), QueryFor(2, {"miss", "example", "org"}), kAnswerWait);
    ASSERT_TRUE(miss);
    EXPECT_EQ(miss->rcode, 0);
    EXPECT_EQ(miss->answerCount, 1);
    ASSERT_EQ(ServiceRun::Stop(*service), 0) << service->Stderr();
    std::cout << "missing Zones: " << service->Stderr();
  }
  ServiceRun run("rozones");
  run.Set(kDnsServersKey, upstream.Server());
  const fs::path zones = run.Dir() / "Zones";
  const fs::path handed = run.Dir() / "Handed";
  fs::rename(zones / "Handed", handed);
  TmpfsMount mount(zones, "size=1m");
  if (!mount.Mounted())
    GTEST_SKIP() << "mounting a tmpfs needs root";
  fs::copy(handed, zones / "Handed", fs::copy_options::recursive);
  ASSERT_TRUE(mount.MakeReadOnly());
  auto service = run.Start();
  ASSERT_TRUE(service);
  const auto zone = Ask(run.Port(), QueryFor(1, {"www", "example", "test"}), kAnswerWait);
  ASSERT_TRUE(zone);
  EXPECT_TRUE(zone->authoritative);
  const int askedBefore = upstream.Questions();
  int missesAnswered = 0;
  for (int i = 0; i < 2; ++i) {
    const auto miss = Ask(run.Port(), QueryFor(2, {"miss", "example", "org"}), kAnswerWait);
    missesAnswered += miss && miss->rcode == 0 && miss->answerCount == 1;
  }
  EXPECT_EQ(missesAnswered, 2);
  EXPECT_EQ(upstream.Questions() - askedBefore, 2);  // nothing could be cached
  ASSERT_EQ(ServiceRun::Stop(*service), 0) << service->Stderr();
  // The event log says so once for both writes (at most once a minute).
  EXPECT_EQ(CountLines(service->Stderr(), "but not cached"), 1u) << service->Stderr();
  std::cout << "read-only Zones: " << service->Stderr();
}

// A full disk under the cache folder: every miss is still answered; no cut file is served.
TEST(ServiceFaultsTest, AFullDiskForCacheWrites) {
  ScriptedUpstream upstream(ScriptedUpstream::AnswerA("203.0.113.22"));
  ServiceRun run("fulldisk");
  run.Set(kDnsServersKey, upstream.Server());
  run.Set(kSaveToDbKey, "0");
  TmpfsMount mount(run.CacheDir(), "size=16k,nr_inodes=64");
  if (!mount.Mounted())
    GTEST_SKIP() << "mounting a tmpfs needs root";
  auto service = run.Start();
  ASSERT_TRUE(service);
  constexpr int kNames = 100;  // more than the inodes and the bytes hold
  int answered = 0;
  for (int i = 0; i < kNames; ++i) {
    const auto reply =
        Ask(run.Port(),
            QueryFor(static_cast<uint16_t>(i), {"full" + std::to_string(i), "example", "org"}),
            kAnswerWait);
    answered += reply && reply->rcode == 0 && reply->answerCount == 1;
  }
  EXPECT_EQ(answered, kNames) << CountFiles(run.CacheDir()) << " cache files";
  // Asked again: from the cache or from the upstream, always the whole answer.
  for (int i = 0; i < kNames; ++i) {
    const auto reply =
        Ask(run.Port(),
            QueryFor(static_cast<uint16_t>(i), {"full" + std::to_string(i), "example", "org"}),
            kAnswerWait);
    ASSERT_TRUE(reply) << i;
    EXPECT_EQ(reply->rcode, 0) << i;
    EXPECT_EQ(reply->answerCount, 1) << i;
  }
  std::cout << "full disk: " << CountFiles(run.CacheDir()) << " cache files, "
            << upstream.Questions() << " upstream questions for " << 2 * kNames << " asked\n";
  ASSERT_EQ(ServiceRun::Stop(*service), 0) << service->Stderr();
  EXPECT_EQ(CountLines(service->Stderr(), "but not cached"), 1u) << service->Stderr();
  std::cout << "full disk events: " << service->Stderr();
}

// The cache folder's bounds come from the settings: a flood of new names keeps the newest
// within the bound; a value that is not a positive number keeps the default.
TEST(ServiceFaultsTest, TheCacheFolderStaysWithinTheBoundOfTheSettings) {
  ScriptedUpstream upstream(ScriptedUpstream::AnswerA("203.0.113.23"));
  constexpr int kNames = 12;
  const struct {
    const char* value;
    size_t files;
  } cases[] = {{"5", 5}, {"lots", kNames}, {"0", kNames}};
  for (const auto& c : cases) {
    ServiceRun run("bound");
    run.Set(kDnsServersKey, upstream.Server());
    run.Set(kSaveToDbKey, "0");
    run.Set(kCacheMaxEntriesKey, c.value);
    auto service = run.Start();
    ASSERT_TRUE(service);
    for (int i = 0; i < kNames; ++i) {
      const auto reply =
          Ask(run.Port(),
              QueryFor(static_cast<uint16_t>(i), {"b" + std::to_string(i), "example", "org"}),
              kAnswerWait);
      ASSERT_TRUE(reply) << c.value << " " << i;
      EXPECT_EQ(reply->answerCount, 1) << c.value << " " << i;
    }
    EXPECT_EQ(CountFiles(run.CacheDir()), c.files) << c.value;
    // The newest name is kept and answered from its file.
    const int asked = upstream.Questions();
    const auto again =
        Ask(run.Port(), QueryFor(99, {"b" + std::to_string(kNames - 1), "example", "org"}),
            kAnswerWait);
    ASSERT_TRUE(again) << c.value;
    EXPECT_EQ(again->answerCount, 1) << c.value;
    EXPECT_EQ(upstream.Questions(), asked) << c.value;
    ASSERT_EQ(ServiceRun::Stop(*service), 0) << service->Stderr();
  }
}

// SIGKILL while misses are being cached: a later run serves each name whole, from its file or
// from the upstream again, never a cut file.
TEST(ServiceFaultsTest, AKillDuringCacheWritesLeavesNoPartialFileServed) {
  ServiceRun run("killcache");
  run.Set(kSaveToDbKey, "0");
  constexpr int kNames = 3000;
  {
    ScriptedUpstream upstream(ScriptedUpstream::AnswerA("203.0.113.31"));
    run.Set(kDnsServersKey, upstream.Server());
    auto service = run.Start();
    ASSERT_TRUE(service);
    Blaster blaster(run.Port());
    for (int i = 0; i < kNames; ++i) {
      blaster.Send(QueryFor(static_cast<uint16_t>(i), {"k" + std::to_string(i), "example", "org"}));
      if (i == kNames / 2)
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    while (blaster.Replies() < 200)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    service->Signal(SIGKILL);
    service->Wait();
  }
  const size_t files = CountFiles(run.CacheDir());
  ScriptedUpstream upstream(ScriptedUpstream::AnswerA("203.0.113.32"));
  run.Set(kDnsServersKey, upstream.Server());
  auto service = run.Start();
  ASSERT_TRUE(service);
  int whole = 0;
  for (int i = 0; i < kNames; i += 7) {
    const auto reply = Ask(
        run.Port(), QueryFor(static_cast<uint16_t>(i), {"k" + std::to_string(i), "example", "org"}),
        kAnswerWait);
    ASSERT_TRUE(reply) << i;
    EXPECT_EQ(reply->rcode, 0) << i;
    EXPECT_EQ(reply->answerCount, 1) << i;
    whole += reply && reply->rcode == 0;
  }
  ASSERT_EQ(ServiceRun::Stop(*service), 0) << service->Stderr();
  std::cout << "kill during cache writes: " << files << " cache files left, " << whole
            << " names answered whole afterwards\n"
            << service->Stderr();
}

// SIGKILL during the export at stop: the rows committed before stay, the file is whole.
TEST(ServiceFaultsTest, AKillDuringAnExportKeepsEveryCommittedRow) {
  ServiceRun run("killexport");
  // Sends `count` zone questions and returns the replies once none came for half a second.
  auto ask = [&](int count) {
    Blaster blaster(run.Port());
    for (int i = 0; i < count; ++i)
      blaster.Send(QueryFor(static_cast<uint16_t>(i), {"www", "example", "test"}));
    uint64_t seen = 0;
    do {
      seen = blaster.Replies();
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    } while (blaster.Replies() != seen || seen == 0);
    return seen;
  };
  auto first = run.Start();
  ASSERT_TRUE(first);
  const uint64_t committed = ask(2000);
  ASSERT_EQ(ServiceRun::Stop(*first), 0);
  const auto before = ReadQueryRows(run.Dir() / "query.db");
  ASSERT_EQ(before.size(), committed);

  for (int delayMs : {0, 5, 20}) {
    auto service = run.Start();
    ASSERT_TRUE(service);
    ask(5000);
    service->Signal(SIGTERM);
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    service->Signal(SIGKILL);
    service->Wait();
    EXPECT_EQ(IntegrityCheck(run.Dir() / "query.db"), "ok") << delayMs;
    const auto after = ReadQueryRows(run.Dir() / "query.db");
    ASSERT_GE(after.size(), before.size()) << delayMs;
    for (size_t i = 0; i < before.size(); ++i) {
      ASSERT_EQ(after[i].domain, before[i].domain) << i;
      ASSERT_EQ(after[i].rectime, before[i].rectime) << i;
    }
    std::cout << "kill " << delayMs << " ms into the stop: " << after.size() << " rows\n";
  }
}

// A stop while misses wait on a silent upstream ends within a few seconds.
TEST(ServiceFaultsTest, AStopWhileMissesWaitOnASilentUpstreamEndsSoon) {
  ScriptedUpstream upstream(ScriptedUpstream::Silent());
  ServiceRun run("stopwait");
  run.Set(kDnsServersKey, upstream.Server());
  auto service = run.Start();
  ASSERT_TRUE(service);
  {
    Blaster blaster(run.Port());
    for (int i = 0; i < 64; ++i)
      blaster.Send(QueryFor(static_cast<uint16_t>(i), {"w" + std::to_string(i), "example", "org"}));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (upstream.Questions() == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const auto start = std::chrono::steady_clock::now();
  service->Signal(SIGTERM);
  const int exitCode = service->Wait(std::chrono::seconds(30));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  std::cout << "stop with misses waiting: " << took.count() << " ms, exit " << exitCode << "\n";
  EXPECT_EQ(exitCode, 0) << service->Stderr();
  // The upstream waits end with the stop, far sooner than their 5 s time-out.
  EXPECT_LT(took, std::chrono::seconds(3));
}

// Names built to break SQL or paths reach the query log and the cache folder unchanged and
// harmless: each is answered (from its own cache file the second time, when its file name is
// one the cache folder can hold) or refused as a format error, and logged exactly as asked.
TEST(ServiceFaultsTest, HostileNamesAreStoredUnchangedAndHarmless) {
  enum Outcome { kCached, kAnsweredNotCached, kRefused };
  std::string lowBytes;
  for (int value = 1; value < 64; ++value)
    lowBytes += static_cast<char>(value);
  std::string highBytes;
  for (int value = 192; value < 256; ++value)
    highBytes += static_cast<char>(value);
  const std::vector<std::pair<std::vector<std::string>, Outcome>> names = {
      {{"o'neil", "example", "org"}, kCached},
      {{"x'); drop table dnsquery;--", "example", "org"}, kCached},
      {{"\"; delete from dnsquery where 1=1; --", "example", "org"}, kAnsweredNotCached},
      {{"/tmp", "varnel-escape", "org"}, kCached},
      {{"100%", "%s%n%x", "example", "org"}, kCached},
      {{"back\\slash", "example", "org"}, kCached},
      {{std::string("nul\0byte", 8), "example", "org"}, kAnsweredNotCached},
      {{lowBytes, "example", "org"}, kAnsweredNotCached},
      {{"..", "..", "..", "etc", "passwd"}, kRefused},  // a dot inside a label
      {{"a/..", "..", "b", "example", "org"}, kRefused},
      {{highBytes, "example", "org"}, kRefused},
      {{"a_", "b", "org"}, kCached},  // shares its file name with a._b.org
      {{"a", "_b", "org"}, kCached},
  };
  ScriptedUpstream upstream(ScriptedUpstream::AnswerA("203.0.113.41"));
  ServiceRun run("injection");
  run.Set(kDnsServersKey, upstream.Server());
  const fs::path outside = fs::temp_directory_path() / "varnel-escape";
  ASSERT_FALSE(fs::exists(outside));
  const auto treeBefore = Tree(run.Dir());
  auto service = run.Start();
  ASSERT_TRUE(service);
  std::vector<std::string> logged;
  for (size_t i = 0; i < names.size(); ++i) {
    const auto& [labels, outcome] = names[i];
    for (int round = 0; round < 2; ++round) {
      const int asked = upstream.Questions();
      const auto reply = Ask(run.Port(), QueryFor(static_cast<uint16_t>(i), labels), kAnswerWait);
      ASSERT_TRUE(reply) << i;
      EXPECT_EQ(reply->rcode, outcome == kRefused ? 1 : 0) << i;
      EXPECT_EQ(reply->answerCount, outcome == kRefused ? 0 : 1) << i;
      const int expectedUpstream =
          outcome == kRefused || (outcome == kCached && round == 1) ? 0 : 1;
      EXPECT_EQ(upstream.Questions() - asked, expectedUpstream) << i << " round " << round;
    }
    if (outcome != kRefused) {
      std::string dotted;
      for (const auto& label : labels)
        dotted += (dotted.empty() ? "" : ".") + label;
      logged.insert(logged.end(), 2, dotted.substr(0, 64));
    }
  }
  ASSERT_EQ(ServiceRun::Stop(*service), 0) << service->Stderr();

  std::vector<std::string> rows;
  for (const auto& row : ReadQueryRows(run.Dir() / "query.db"))
    rows.push_back(row.domain);
  EXPECT_EQ(rows, logged);
  // Nothing was created outside the cache folder but the program's own files; the cache
  // folder holds plain files only, one per cached file name.
  for (const auto& path : Tree(run.Dir())) {
    if (treeBefore.count(path) || path.rfind("Zones/Cached", 0) == 0)
      continue;
    EXPECT_TRUE(path == "stdout.txt" || path == "stderr.txt" || path == "debuglog.txt" ||
                path.rfind("query.db", 0) == 0)
        << path;
  }
  EXPECT_FALSE(fs::exists(outside));
  size_t files = 0;
  for (const auto& entry : fs::directory_iterator(run.CacheDir())) {
    EXPECT_TRUE(entry.is_regular_file()) << entry.path();
    ++files;
  }
  EXPECT_EQ(files, 6u);  // seven cached names, a_.b.org and a._b.org in one file
}

}  // namespace
}  // namespace varnel::test
