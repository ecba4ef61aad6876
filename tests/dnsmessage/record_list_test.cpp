/*
 * Exercises TclDnsRecordList: the order kept by Add, Insert, Delete and Extract; range checks;
 * ASCII-case-insensitive lookups; and deep copies through Assign and the copy constructor. Lists
 * can also share frozen records owned by another object, passed as a shared_ptr owner. Those
 * records live as long as any list holds the owner and are never changed through a list, because a
 * changing access replaces the entry with a clone. A shared view given with a matching
 * TclDnsRecordIndex must answer every lookup exactly as a scan does, and any change to the list
 * drops the index.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "dnsmessage/dns_message.h"

namespace varnel {
namespace {

// An owned A record, added to lists through Add.
std::unique_ptr<TclDnsRecord> MakeA(const std::string& name, const std::string& address) {
  auto record = std::make_unique<TclDnsARecord>();
  record->SetName(name);
  record->SetIPAddress(address);
  return record;
}

std::vector<std::string> Names(const TclDnsRecordList& list) {
  std::vector<std::string> names;
  // Const iteration reads shared records in place, without cloning them.
  for (const TclDnsRecord& record : list) {
    names.push_back(record.Name());
  }
  return names;
}

TEST(RecordList, AddInsertDeleteKeepOrder) {
  TclDnsRecordList list;
  // Add returns the new record's position.
  EXPECT_EQ(list.Add(MakeA("b", "1.1.1.1")), 0);
  EXPECT_EQ(list.Add(MakeA("d", "1.1.1.1")), 1);
  list.Insert(0, MakeA("a", "1.1.1.1"));
  list.Insert(2, MakeA("c", "1.1.1.1"));
  // Insert at Count() (4 here) appends.
  list.Insert(4, MakeA("e", "1.1.1.1"));
  EXPECT_EQ(Names(list), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  // Deleting 2 removes "c". Extract(0) then hands "a" to the caller, leaving b, d, e.
  list.Delete(2);
  std::unique_ptr<TclDnsRecord> taken = list.Extract(0);
  EXPECT_EQ(taken->Name(), "a");
  EXPECT_EQ(Names(list), (std::vector<std::string>{"b", "d", "e"}));
  list.Clear();
  EXPECT_EQ(list.Count(), 0);
}

// Items and Delete accept 0..Count()-1, and Insert accepts up to Count(). Anything else, including
// -1, throws std::out_of_range and leaves the list unchanged.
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

  // Lookups return the first record in list order that matches, here the MX ahead of the A.
  // Partial names and absent types give nullptr.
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
  // Assign replaces "old" with clones of the source. Self-assignment must keep the two records.
  copy.Assign(*source);
  copy.Assign(copy);
  // The change to the source and its destruction must not reach `copy`, proving the records were
  // cloned.
  static_cast<TclDnsARecord&>(source->Items(0)).SetIPAddress("0.0.0.0");
  source.reset();
  ASSERT_EQ(copy.Count(), 2);
  auto* first = dynamic_cast<TclDnsARecord*>(&copy.Items(0));
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->IPAddress(), "1.2.3.4");
  EXPECT_EQ(copy.Items(1).Name(), "b");

  TclDnsRecordList viaCopyConstructor(copy);
  // The copy constructor clones as well, so the addresses differ while the names match.
  EXPECT_NE(&viaCopyConstructor.Items(0), &copy.Items(0));
  EXPECT_EQ(Names(viaCopyConstructor), Names(copy));
}

// Records shared through the object that holds them (a zone) stay alive for as long as any
// list shares them, however the lists were made from each other and after the maker let go.
TEST(RecordList, SharedRecordsLiveAsLongAsAListHoldsTheirOwner) {
  // `records` owns the records, and `views` holds the raw pointers handed to AddShared.
  struct Zone {
    std::vector<std::unique_ptr<TclDnsRecord>> records;
    std::vector<const TclDnsRecord*> views;
  };
  const auto makeZone = [](const std::vector<std::string>& names) {
    auto zone = std::make_shared<Zone>();
    for (const std::string& name : names) {
      zone->records.push_back(MakeA(name, "192.0.2.1"));
      // The records are frozen before they are shared.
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
  // Both the whole view and a single record are shared with their zone as owner, and one owned
  // record is added after them.
  list.AddShared(first, first->views);
  list.AddShared(second, *second->views[0]);
  list.Add(MakeA("own.test", "192.0.2.2"));
  TclDnsRecordList picked;
  // Positions 1 and 3 are b.test from the first zone and d.test from the second. AddCopy keeps
  // them shared, so `picked` holds both zones.
  picked.AddCopy(list, std::as_const(list).Items(1));
  picked.AddCopy(list, std::as_const(list).Items(3));
  TclDnsRecordList copied(list);
  TclDnsRecordList moved(std::move(copied));
  // Even after the makers and `list` let go, `picked` and `moved` still hold the first zone.
  first.reset();
  second.reset();
  list.Clear();
  EXPECT_FALSE(firstAlive.expired());

  TclDnsMessage message;
  message.Answers().Assign(picked);
  message.AdditionalRecords().Assign(moved);
  TclByteArray bytes;
  // Build reads every shared record, so an owner freed too early would be touched here.
  message.Build(bytes);  // reads every shared record
  EXPECT_EQ(Names(std::as_const(message).Answers()),
            (std::vector<std::string>{"b.test", "d.test"}));
  EXPECT_EQ(Names(std::as_const(moved)),
            (std::vector<std::string>{"a.test", "b.test", "c.test", "d.test", "own.test"}));
  picked.Clear();
  moved.Clear();
  // Reset empties the message's lists. With no list left holding them, both zones must expire.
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
  // `made` stays writable for the checks at the end. Lists see it only as const.
  const std::shared_ptr<const TclDnsRecord> shared = made;

  TclDnsRecordList list;
  list.AddShared(shared);
  list.Add(MakeA("b.test", "192.0.2.2"));
  // Const access returns the shared object itself, not a copy.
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

// A zone's records handed as one view with the zone's index answer every lookup as a scan of
// the same records does; any change to the list drops the index, and the lookups then follow
// the changed list.
TEST(RecordList, IndexedViewsAnswerAsTheScanAndChangesDropTheIndex) {
  // The zone owns its records, hands out raw pointers to them, and keeps an index built over those
  // pointers.
  struct Zone {
    std::vector<std::unique_ptr<TclDnsRecord>> owned;
    std::vector<const TclDnsRecord*> records;
    TclDnsRecordIndex index;
  };
  auto zone = std::make_shared<Zone>();
  const auto add = [&](std::unique_ptr<TclDnsRecord> record) {
    record->Freeze();
    zone->records.push_back(record.get());
    zone->owned.push_back(std::move(record));
  };
  const auto mx = [](const std::string& name, const std::string& server) {
    auto record = std::make_unique<TclDnsMXRecord>();
    record->SetName(name);
    record->SetMailServer(server);
    return record;
  };
  const auto ns = [](const std::string& name, const std::string& server) {
    auto record = std::make_unique<TclDnsNSRecord>();
    record->SetName(name);
    record->SetNameServer(server);
    return record;
  };
  // The records include names differing only in ASCII case, Latin-1 names, the empty name and
  // several types per name. The index must fold only ASCII letters and keep list order.
  add(ns("Zone.Test", "ns.zone.test"));
  add(MakeA("www.zone.test", "192.0.2.1"));
  add(mx("ZONE.test", "www.zone.test"));
  add(MakeA("WWW.Zone.Test", "192.0.2.2"));
  add(ns("zone.test", "ns.other.test"));
  add(MakeA("ns.zone.test", "192.0.2.53"));
  add(MakeA("www.zone.TEST", "192.0.2.3"));
  add(MakeA("\xC9.zone.test", "192.0.2.4"));
  add(MakeA("\xE9.zone.test", "192.0.2.5"));
  add(MakeA("", "192.0.2.6"));
  // The index is built only after the last record is added, so it describes the full `records`
  // vector.
  zone->index = TclDnsRecordIndex(zone->records);

  // The lookup names include case variants, an absent name, a prefix and a trailing dot, which
  // SameDnsName treats as a different name.
  const std::vector<std::string> names = {"zone.test",
                                          "WWW.ZONE.TEST",
                                          "www.zone.test",
                                          "ns.Zone.Test",
                                          "\xC9.ZONE.test",
                                          "\xE9.zone.test",
                                          "",
                                          "absent.zone.test",
                                          "zone.tes",
                                          "www.zone.test."};
  const std::vector<int> types = {DnsTypeA, DnsTypeNS, DnsTypeMX, DnsTypeTXT, DnsTypeSOA};
  using Found = std::vector<const TclDnsRecord*>;
  // What a scan of `list` finds.
  const auto scanNamed = [](const TclDnsRecordList& list, const std::string& name) {
    Found found;
    for (const TclDnsRecord& record : list) {
      if (SameDnsName(record.Name(), name)) {
        found.push_back(&record);
      }
    }
    return found;
  };
  const auto scanTyped = [](const TclDnsRecordList& list, int type) {
    Found found;
    for (const TclDnsRecord& record : list) {
      if (record.RecordType() == type) {
        found.push_back(&record);
      }
    }
    return found;
  };
  const auto first = [](const Found& found) { return found.empty() ? nullptr : found.front(); };
  // For each name, WithName must yield exactly the scan's records in order. ItemByName must give
  // the first of them, and FindItem the first of them with each type. WithType and ItemByType are
  // checked the same way against a scan by type.
  const auto expectLookupsAsTheScan = [&](const TclDnsRecordList& list, const std::string& what) {
    for (const std::string& name : names) {
      const Found expected = scanNamed(list, name);
      Found selected;
      for (const TclDnsRecord& record : list.WithName(name)) {
        selected.push_back(&record);
      }
      EXPECT_EQ(selected, expected) << what << " " << name;
      EXPECT_EQ(list.ItemByName(name), first(expected)) << what << " " << name;
      for (const int type : types) {
        Found both;
        for (const TclDnsRecord* record : expected) {
          if (record->RecordType() == type) {
            both.push_back(record);
          }
        }
        EXPECT_EQ(list.FindItem(name, type), first(both)) << what << " " << name << " " << type;
      }
    }
    for (const int type : types) {
      const Found expected = scanTyped(list, type);
      Found selected;
      for (const TclDnsRecord& record : list.WithType(type)) {
        selected.push_back(&record);
      }
      EXPECT_EQ(selected, expected) << what << " type " << type;
      EXPECT_EQ(list.ItemByType(type), first(expected)) << what << " type " << type;
    }
  };

  TclDnsRecordList viewed;
  // The index is used only when it describes exactly these records, as here.
  viewed.AddShared(zone, zone->records, &zone->index);
  ASSERT_TRUE(viewed.HasIndex());
  ASSERT_EQ(viewed.Count(), static_cast<int>(zone->records.size()));
  // The same records one entry each: no index, every lookup a scan.
  TclDnsRecordList scanned;
  // The same records added one at a time carry no index.
  for (const TclDnsRecord* record : zone->records) {
    scanned.AddShared(zone, *record);
  }
  ASSERT_FALSE(scanned.HasIndex());
  expectLookupsAsTheScan(viewed, "view");
  expectLookupsAsTheScan(scanned, "scan");
  for (const std::string& name : names) {
    EXPECT_EQ(scanNamed(viewed, name), scanNamed(scanned, name)) << name;
  }
  EXPECT_EQ(scanNamed(viewed, "www.zone.test").size(), 3u);

  // A copy of the view is the same view; a moved-from list is empty.
  TclDnsRecordList copy(viewed);
  EXPECT_TRUE(copy.HasIndex());
  expectLookupsAsTheScan(copy, "copy");
  // A move carries the index over. The moved-from list is left empty, without an index, and with
  // begin equal to end.
  TclDnsRecordList moved(std::move(copy));
  EXPECT_TRUE(moved.HasIndex());
  EXPECT_EQ(copy.Count(), 0);  // NOLINT(bugprone-use-after-move): moved from, left empty
  EXPECT_FALSE(copy.HasIndex());
  EXPECT_EQ(copy.begin(), copy.end());

  // Copies out of a view are shared; built, a view gives the bytes of owned copies.
  TclDnsRecordList picked;
  // Copying out of a view shares the zone's record; records[5] is the A record for ns.zone.test.
  picked.AddCopy(viewed, *viewed.ItemByName("ns.zone.test"));
  EXPECT_EQ(&std::as_const(picked).Items(0), zone->records[5]);
  TclDnsMessage fromView;
  fromView.Answers().Assign(viewed);
  TclDnsMessage fromCopies;
  for (const TclDnsRecord* record : zone->records) {
    fromCopies.Answers().Add(record->Clone());
  }
  TclByteArray viewBytes;
  TclByteArray copyBytes;
  fromView.Build(viewBytes);
  fromCopies.Build(copyBytes);
  EXPECT_EQ(viewBytes, copyBytes);

  // Every change to a view drops its index; the lookups follow the changed list.
  const std::vector<std::pair<std::string, std::function<void(TclDnsRecordList&)>>> changes = {
      {"Add", [](TclDnsRecordList& list) { list.Add(MakeA("www.zone.test", "192.0.2.7")); }},
      {"AddShared record",
       [&](TclDnsRecordList& list) { list.AddShared(zone, *zone->records[0]); }},
      {"AddShared again",
       [&](TclDnsRecordList& list) { list.AddShared(zone, zone->records, &zone->index); }},
      {"AddCopy", [&](TclDnsRecordList& list) { list.AddCopy(scanned, *zone->records[1]); }},
      {"Insert", [](TclDnsRecordList& list) { list.Insert(0, MakeA("WWW.zone.test", "1.2.3.4")); }},
      {"Delete", [](TclDnsRecordList& list) { list.Delete(1); }},
      {"Extract", [](TclDnsRecordList& list) { list.Extract(3); }},
      {"Items", [](TclDnsRecordList& list) { list.Items(2).SetName("renamed.zone.test"); }},
      {"begin",
       [](TclDnsRecordList& list) {
         for (TclDnsRecord& record : list) {
           if (record.RecordType() == DnsTypeA) {
             record.SetName("ns.zone.test");
           }
         }
       }},
  };
  for (const auto& [what, change] : changes) {
    TclDnsRecordList list;
    // Each change starts from a fresh indexed view, so only that change drops the index.
    list.AddShared(zone, zone->records, &zone->index);
    change(list);
    EXPECT_FALSE(list.HasIndex()) << what;
    expectLookupsAsTheScan(list, what);
  }
  // The zone's records themselves never changed.
  EXPECT_EQ(zone->records[2]->Name(), "ZONE.test");
  EXPECT_EQ(zone->records[1]->Name(), "www.zone.test");
  // An index that does not describe the records given is not used.
  TclDnsRecordList part;
  // The span covers only 3 records while the index covers all of them, so the index is ignored and
  // lookups scan.
  part.AddShared(zone, std::span(zone->records).first(3), &zone->index);
  EXPECT_FALSE(part.HasIndex());
  expectLookupsAsTheScan(part, "part");
}

}  // namespace
}  // namespace varnel
