#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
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

}  // namespace
}  // namespace varnel
