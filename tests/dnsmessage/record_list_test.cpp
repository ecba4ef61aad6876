#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "dnsmessage/dns_message.h"

namespace varnel {
namespace {

std::unique_ptr<TclDnsRecord> MakeA(const std::string& name, const std::string& address) {
  auto record = std::make_unique<TclDnsARecord>();
  record->SetName(name);
  record->SetIPAddress(address);
  return record;
}

std::vector<std::string> Names(const TclDnsRecordList& list) {
  std::vector<std::string> names;
  for (const TclDnsRecord& record : list) {
    names.push_back(record.Name());
  }
  return names;
}

TEST(RecordList, AddInsertDeleteKeepOrder) {
  TclDnsRecordList list;
  EXPECT_EQ(list.Add(MakeA("b", "1.1.1.1")), 0);
  EXPECT_EQ(list.Add(MakeA("d", "1.1.1.1")), 1);
  list.Insert(0, MakeA("a", "1.1.1.1"));
  list.Insert(2, MakeA("c", "1.1.1.1"));
  list.Insert(4, MakeA("e", "1.1.1.1"));
  EXPECT_EQ(Names(list), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  list.Delete(2);
  std::unique_ptr<TclDnsRecord> taken = list.Extract(0);
  EXPECT_EQ(taken->Name(), "a");
  EXPECT_EQ(Names(list), (std::vector<std::string>{"b", "d", "e"}));
  list.Clear();
  EXPECT_EQ(list.Count(), 0);
}

TEST(RecordList, IndexOutsideTheListThrows) {
  TclDnsRecordList list;
  list.Add(MakeA("a", "1.1.1.1"));
  EXPECT_THROW(list.Items(1), std::out_of_range);
  EXPECT_THROW(list.Items(-1), std::out_of_range);
  EXPECT_THROW(list.Delete(1), std::out_of_range);
  EXPECT_THROW(list.Insert(2, MakeA("b", "1.1.1.1")), std::out_of_range);
  EXPECT_EQ(list.Count(), 1);
}

TEST(RecordList, LookupsIgnoreAsciiCase) {
  TclDnsRecordList list;
  auto mx = std::make_unique<TclDnsMXRecord>();
  mx->SetName("ab.c");
  list.Add(std::move(mx));
  list.Add(MakeA("ab.c", "1.1.1.1"));
  list.Add(MakeA("\xC9.c", "1.1.1.1"));

  EXPECT_EQ(list.ItemByName("AB.C"), &list.Items(0));
  EXPECT_EQ(list.ItemByType(DnsTypeA), &list.Items(1));
  EXPECT_EQ(list.FindItem("Ab.C", DnsTypeA), &list.Items(1));
  EXPECT_EQ(list.FindItem("ab.c", DnsTypeNS), nullptr);
  EXPECT_EQ(list.ItemByName("ab"), nullptr);
  EXPECT_EQ(list.ItemByType(DnsTypeTXT), nullptr);
  // Only ASCII letters fold: Latin-1 E9 is not C9.
  EXPECT_EQ(list.ItemByName("\xE9.c"), nullptr);
  EXPECT_EQ(list.ItemByName("\xC9.C"), &list.Items(2));
}

TEST(RecordList, AssignMakesIndependentCopies) {
  auto source = std::make_unique<TclDnsRecordList>();
  source->Add(MakeA("a", "1.2.3.4"));
  source->Add(MakeA("b", "5.6.7.8"));
  TclDnsRecordList copy;
  copy.Add(MakeA("old", "9.9.9.9"));
  copy.Assign(*source);
  copy.Assign(copy);
  static_cast<TclDnsARecord&>(source->Items(0)).SetIPAddress("0.0.0.0");
  source.reset();
  ASSERT_EQ(copy.Count(), 2);
  auto* first = dynamic_cast<TclDnsARecord*>(&copy.Items(0));
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->IPAddress(), "1.2.3.4");
  EXPECT_EQ(copy.Items(1).Name(), "b");

  TclDnsRecordList viaCopyConstructor(copy);
  EXPECT_NE(&viaCopyConstructor.Items(0), &copy.Items(0));
  EXPECT_EQ(Names(viaCopyConstructor), Names(copy));
}

// Records shared through the object that holds them (a zone) stay alive for as long as any
// list shares them, however the lists were made from each other and after the maker let go.
TEST(RecordList, SharedRecordsLiveAsLongAsAListHoldsTheirOwner) {
  struct Zone {
    std::vector<std::unique_ptr<TclDnsRecord>> records;
    std::vector<const TclDnsRecord*> views;
  };
  const auto makeZone = [](const std::vector<std::string>& names) {
    auto zone = std::make_shared<Zone>();
    for (const std::string& name : names) {
      zone->records.push_back(MakeA(name, "192.0.2.1"));
      zone->records.back()->Freeze();
      zone->views.push_back(zone->records.back().get());
    }
    return zone;
  };
  std::shared_ptr<Zone> first = makeZone({"a.test", "b.test", "c.test"});
  std::shared_ptr<Zone> second = makeZone({"d.test"});
  const std::weak_ptr<Zone> firstAlive = first;
  const std::weak_ptr<Zone> secondAlive = second;

  TclDnsRecordList list;
  list.AddShared(first, first->views);
  list.AddShared(second, *second->views[0]);
  list.Add(MakeA("own.test", "192.0.2.2"));
  TclDnsRecordList picked;
  picked.AddCopy(list, std::as_const(list).Items(1));
  picked.AddCopy(list, std::as_const(list).Items(3));
  TclDnsRecordList copied(list);
  TclDnsRecordList moved(std::move(copied));
  first.reset();
  second.reset();
  list.Clear();
  EXPECT_FALSE(firstAlive.expired());

  TclDnsMessage message;
  message.Answers().Assign(picked);
  message.AdditionalRecords().Assign(moved);
  TclByteArray bytes;
  message.Build(bytes);  // reads every shared record
  EXPECT_EQ(Names(std::as_const(message).Answers()),
            (std::vector<std::string>{"b.test", "d.test"}));
  EXPECT_EQ(Names(std::as_const(moved)),
            (std::vector<std::string>{"a.test", "b.test", "c.test", "d.test", "own.test"}));
  picked.Clear();
  moved.Clear();
  message.Reset();
  EXPECT_TRUE(firstAlive.expired());
  EXPECT_TRUE(secondAlive.expired());
}

// A record shared with its maker (a zone kept in memory) is never changed through a list: a
// changing access gets a copy of the list's own, and building a message writes it as it is.
TEST(RecordList, SharedRecordsAreNeverChangedThroughAList) {
  auto made = std::make_shared<TclDnsARecord>();
  made->SetName("a.test");
  made->SetTTL(300);
  made->SetIPAddress("192.0.2.1");
  const std::shared_ptr<const TclDnsRecord> shared = made;

  TclDnsRecordList list;
  list.AddShared(shared);
  list.Add(MakeA("b.test", "192.0.2.2"));
  EXPECT_EQ(&std::as_const(list).Items(0), shared.get());
  EXPECT_EQ(list.ItemByName("A.TEST"), shared.get());

  // Copies share it again; records of the list's own are cloned.
  TclDnsRecordList copy(list);
  EXPECT_EQ(&std::as_const(copy).Items(0), shared.get());
  EXPECT_NE(&std::as_const(copy).Items(1), &std::as_const(list).Items(1));
  TclDnsRecordList picked;
  picked.AddCopy(list, std::as_const(list).Items(0));
  picked.AddCopy(list, std::as_const(list).Items(1));
  EXPECT_EQ(&std::as_const(picked).Items(0), shared.get());
  EXPECT_NE(&std::as_const(picked).Items(1), &std::as_const(list).Items(1));
  EXPECT_EQ(Names(picked), (std::vector<std::string>{"a.test", "b.test"}));

  // Built into a message: the same bytes as an owned copy gives, the shared one untouched.
  TclDnsMessage message;
  message.Answers().AddShared(shared);
  TclDnsMessage owned;
  owned.Answers().Add(shared->Clone());
  TclByteArray sharedBytes;
  TclByteArray ownedBytes;
  message.Build(sharedBytes);
  owned.Build(ownedBytes);
  EXPECT_EQ(sharedBytes, ownedBytes);
  EXPECT_EQ(owned.Answers().Items(0).DataLength(), 4);
  EXPECT_EQ(shared->DataLength(), 0);

  // Changing accesses: non-const Items, iteration, Extract.
  static_cast<TclDnsARecord&>(list.Items(0)).SetIPAddress("192.0.2.9");
  for (TclDnsRecord& record : copy) {
    record.SetTTL(1);
  }
  std::unique_ptr<TclDnsRecord> taken = picked.Extract(0);
  taken->SetName("taken.test");
  EXPECT_EQ(made->IPAddress(), "192.0.2.1");
  EXPECT_EQ(made->TTL(), 300u);
  EXPECT_EQ(made->Name(), "a.test");
  EXPECT_EQ(static_cast<const TclDnsARecord&>(std::as_const(list).Items(0)).IPAddress(),
            "192.0.2.9");
  EXPECT_EQ(std::as_const(copy).Items(0).TTL(), 1u);
}

}  // namespace
}  // namespace varnel
