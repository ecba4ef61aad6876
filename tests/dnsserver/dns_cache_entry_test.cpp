// Cache entries: expiry by record TTLs and MaxCacheTTL, Load and Clear, the date-time clock.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <thread>

#include "test_support.h"

namespace varnel::test {
namespace {

TEST(DnsCacheEntry, ExpiresAtTheFirstLimit) {
  struct Case {
    const char* what;
    double secondsAgo;
    int32_t maxCacheTTL;
    std::vector<uint32_t> answerTTLs, authorityTTLs, additionalTTLs;
    bool expired;
  };
  const std::vector<Case> cases = {
      {"answer TTL passed", 10, 800000, {5}, {}, {}, true},
      {"answer TTL not reached", 10, 800000, {3600}, {}, {}, false},
      {"smallest TTL counts", 10, 800000, {3600, 5, 7200}, {}, {}, true},
      {"authority TTL passed", 10, 800000, {3600}, {5}, {}, true},
      {"additional TTL passed", 10, 800000, {3600}, {3600}, {5}, true},
      {"TTL taken as unsigned", 10, 800000, {0xFFFFFFFFu}, {}, {}, false},
      {"TTL 0 once time has passed", 1, 800000, {0}, {}, {}, true},
      {"MaxCacheTTL passed before the TTLs", 10, 5, {3600}, {}, {}, true},
      {"empty lists live for MaxCacheTTL", 10, 800000, {}, {}, {}, false},
      {"empty lists expire by MaxCacheTTL", 10, 5, {}, {}, {}, true},
      {"negative MaxCacheTTL expires everything", 0, -1, {3600}, {}, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TclDnsCacheEntry entry;
    entry.SetCreatedOn(DateTimeNow() - c.secondsAgo / 86400.0);
    for (uint32_t ttl : c.answerTTLs) {
      entry.Answers().Add(A("a.test", "192.0.2.1", ttl));
    }
    for (uint32_t ttl : c.authorityTTLs) {
      entry.NameServers().Add(NS("test", "ns.test", ttl));
    }
    for (uint32_t ttl : c.additionalTTLs) {
      entry.AdditionalRecords().Add(A("ns.test", "192.0.2.2", ttl));
    }
    EXPECT_EQ(entry.IsExpired(c.maxCacheTTL), c.expired);
  }
}

TEST(DnsCacheEntry, NewEntryIsCreatedNow) {
  const TclDateTime before = DateTimeNow();
  TclDnsCacheEntry entry;
  const TclDateTime after = DateTimeNow();
  EXPECT_GE(entry.CreatedOn(), before);
  EXPECT_LE(entry.CreatedOn(), after);
  EXPECT_EQ(entry.Name(), "");
  EXPECT_EQ(entry.RecordType(), 0);
  EXPECT_EQ(entry.Answers().Count(), 0);
}

TEST(DnsCacheEntry, LoadCopiesTheResponseAndKeepsCreatedOn) {
  auto response = std::make_unique<TclDnsMessage>();
  auto question = std::make_unique<TclDnsMXRecord>();
  question->SetName("Example.Test");
  response->Queries().Add(std::move(question));
  response->Answers().Add(MX("example.test", 10, "mail.example.test"));
  response->NameServers().Add(NS("example.test", "ns.example.test"));
  response->AdditionalRecords().Add(A("mail.example.test", "192.0.2.25"));

  TclDnsCacheEntry entry;
  entry.SetCreatedOn(1234.5);
  entry.Answers().Add(A("old.test", "192.0.2.9"));
  entry.Load(*response);
  response.reset();  // the entry holds copies
  EXPECT_EQ(entry.Name(), "Example.Test");
  EXPECT_EQ(entry.RecordType(), DnsTypeMX);
  EXPECT_EQ(entry.CreatedOn(), 1234.5);
  EXPECT_EQ(SectionText(entry.Answers()),
            std::vector<std::string>{"example.test MX 10 mail.example.test"});
  EXPECT_EQ(SectionText(entry.NameServers()),
            std::vector<std::string>{"example.test NS ns.example.test"});
  EXPECT_EQ(SectionText(entry.AdditionalRecords()),
            std::vector<std::string>{"mail.example.test A 192.0.2.25"});

  // Without exactly one question the name and type stay empty.
  TclDnsMessage twoQuestions;
  twoQuestions.Queries().Add(A("a.test", ""));
  twoQuestions.Queries().Add(A("b.test", ""));
  entry.Load(twoQuestions);
  EXPECT_EQ(entry.Name(), "");
  EXPECT_EQ(entry.RecordType(), 0);
  EXPECT_EQ(entry.Answers().Count(), 0);

  entry.SetName("x.test");
  entry.SetRecordType(1);
  entry.NameServers().Add(NS("test", "ns.test"));
  entry.Clear();
  EXPECT_EQ(entry.Name(), "");
  EXPECT_EQ(entry.RecordType(), 0);
  EXPECT_EQ(entry.NameServers().Count(), 0);
  EXPECT_EQ(entry.CreatedOn(), 1234.5);
}

// An entry given back for reuse comes out of Reused as empty as a new one, with the time it is
// asked for: nothing of the answer it held reaches the next one. Each thread reuses its own.
TEST(DnsCacheEntry, ReusedEntriesHoldNothingOfTheirLastAnswer) {
  auto held = std::make_unique<TclDnsCacheEntry>(1000.25);
  held->SetName("held.example.test");
  held->SetRecordType(DnsTypeMX);
  held->Answers().Add(MX("held.example.test", 10, "mail.example.test"));
  held->NameServers().Add(NS("example.test", "ns.example.test"));
  held->AdditionalRecords().Add(A("mail.example.test", "192.0.2.25"));
  const TclDnsCacheEntry* address = held.get();
  TclDnsCacheEntry::Recycle(std::move(held));

  const TclDnsCacheEntry* otherThreads = nullptr;
  std::thread([&] { otherThreads = TclDnsCacheEntry::Reused(1.0).get(); }).join();
  EXPECT_NE(otherThreads, address);
  std::unique_ptr<TclDnsCacheEntry> reused = TclDnsCacheEntry::Reused(2000.5);
  EXPECT_EQ(reused.get(), address);
  std::unique_ptr<TclDnsCacheEntry> fresh = TclDnsCacheEntry::Reused(3000.75);  // none spare
  EXPECT_NE(fresh.get(), address);
  for (const TclDnsCacheEntry* entry : {reused.get(), fresh.get()}) {
    EXPECT_EQ(entry->Name(), "");
    EXPECT_EQ(entry->RecordType(), 0);
    EXPECT_EQ(entry->Answers().Count(), 0);
    EXPECT_EQ(entry->NameServers().Count(), 0);
    EXPECT_EQ(entry->AdditionalRecords().Count(), 0);
  }
  EXPECT_EQ(reused->CreatedOn(), 2000.5);
  EXPECT_EQ(fresh->CreatedOn(), 3000.75);
}

class LocalTimeZone : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* zone = std::getenv("TZ");
    saved_ = zone ? std::optional<std::string>(zone) : std::nullopt;
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  static void Use(const char* zone) {
    setenv("TZ", zone, 1);
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

TEST_F(LocalTimeZone, DateTimesCountLocalDaysSince1899) {
  using std::chrono::system_clock;
  const system_clock::time_point unixEpoch{};
  Use("UTC");
  EXPECT_DOUBLE_EQ(DateTimeFromSystemTime(unixEpoch), 25569.0);
  EXPECT_DOUBLE_EQ(DateTimeFromSystemTime(unixEpoch + std::chrono::hours(36)), 25570.5);
  Use("UTC-2");  // two hours east of Greenwich
  EXPECT_DOUBLE_EQ(DateTimeFromSystemTime(unixEpoch), 25569.0 + 2.0 / 24.0);
  for (const char* zone : {"UTC", "UTC-2", "Europe/Berlin", "America/New_York"}) {
    SCOPED_TRACE(zone);
    Use(zone);
    const auto now = system_clock::now();
    const auto back = SystemTimeFromDateTime(DateTimeFromSystemTime(now));
    EXPECT_LT(std::chrono::abs(back - now), std::chrono::milliseconds(1));
  }
}

}  // namespace
}  // namespace varnel::test
