#pragma once
// The record commands: per question type, the steps that fill a response from handed zone
// records, from the cache, then from upstream servers.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace varnel {

class TclDnsServer;
class TclDnsMessage;
class TclDnsRecordList;
class TclDnsCacheEntry;
class TclUdpUserConnection;
struct TclDnsFirstExchange;

// Where a question stands after the steps that never wait on the network.
enum class TclDnsLocalResult {
  Answered,         // the response is complete (from handed records or the cache)
  ResolveUpstream,  // the cache had no valid entry: resolve upstream (ExecuteUpstream)
};

// Fills the response to a question of one record type: from handed records, then from the
// cache, then from upstream servers. Holds no state between calls; shared by all threads.
class TclDnsCommandInfo {
 public:
  explicit TclDnsCommandInfo(int32_t code);
  virtual ~TclDnsCommandInfo();
  TclDnsCommandInfo(const TclDnsCommandInfo&) = delete;
  TclDnsCommandInfo& operator=(const TclDnsCommandInfo&) = delete;

  int32_t Code() const { return code_; }
  TclDnsServer* Server() const { return server_; }
  void SetServer(TclDnsServer* value) { server_ = value; }

  // Answers the single question of query into response (which already holds the response
  // header and the question), waiting for upstream servers when needed. Raises
  // EclDnsServerError 2 (caching off) or 3 (nothing found).
  void Execute(TclUdpUserConnection& connection, const TclDnsMessage& query,
               TclDnsMessage& response);

  // Execute in two halves, so that the upstream wait can run on another thread: the first
  // half tries handed records and the cache; when it returns ResolveUpstream, the second
  // half asks the upstream servers and completes the response.
  TclDnsLocalResult ExecuteLocal(TclUdpUserConnection& connection, const TclDnsMessage& query,
                                 TclDnsMessage& response);
  void ExecuteUpstream(TclUdpUserConnection& connection, const TclDnsMessage& query,
                       TclDnsMessage& response);
  // The upstream half after its first exchange was made elsewhere (the server's reply loop
  // waits for many at once): the resolution goes on from `first` as if it had made that
  // exchange itself. With `only`, nothing more is asked: false, with nothing counted, stored
  // or answered, when that reply alone does not settle the question; the caller then runs it
  // again without `only` where it may wait.
  bool ExecuteUpstream(TclUdpUserConnection& connection, const TclDnsMessage& query,
                       TclDnsMessage& response, const TclDnsFirstExchange* first, bool only);
  // Prepares the first exchange of the upstream half at the first upstream server, to be
  // made elsewhere. False when it cannot be: recursion off, an OnResolveCachedRecords
  // handler (which runs on a resolver thread), no upstream server, or one named by a host
  // name.
  bool PrepareFirstExchange(const TclDnsMessage& query, TclDnsFirstExchange& first);

 protected:
  bool ProcessHandedRecords(TclUdpUserConnection& connection, const std::string& name,
                            TclDnsMessage& response);
  bool ProcessCachedRecords(TclUdpUserConnection& connection, const TclDnsMessage& query,
                            TclDnsMessage& response);
  // A new message owned by the caller, or none when recursion is switched off.
  std::unique_ptr<TclDnsMessage> ResolveRecursive(TclUdpUserConnection& connection,
                                                  const TclDnsMessage& query);
  // The same going on from a first exchange made elsewhere (see ExecuteUpstream); with
  // `only`, none when more than that exchange would be needed.
  std::unique_ptr<TclDnsMessage> ResolveRecursive(TclUdpUserConnection& connection,
                                                  const TclDnsMessage& query,
                                                  const TclDnsFirstExchange* first, bool only);
  void AddGlueRecord(const std::string& name, const TclDnsRecordList& records,
                     TclDnsMessage& response);
  void ClearResponse(TclDnsMessage& response);
  void AssignCacheEntry(const TclDnsCacheEntry& cacheEntry, TclDnsMessage& response);
  // Adds the authority and additional records that go with the answers found in records.
  virtual void AddExtraRecords(const TclDnsRecordList& records, TclDnsMessage& response) = 0;
  // Each NS record of records to the authority section, with its glue.
  void AddAuthorityRecords(const TclDnsRecordList& records, TclDnsMessage& response);

 private:
  // Steps of ProcessCachedRecords before and after the upstream resolution.
  enum class CacheLookup { Found, NotFound, Miss };
  CacheLookup LookUpCache(TclUdpUserConnection& connection, const TclDnsMessage& query,
                          TclDnsMessage& response);
  bool ResolveAndCache(TclUdpUserConnection& connection, const TclDnsMessage& query,
                       TclDnsMessage& response);
  // `settled` false: `only` was given and the first exchange did not settle the question.
  bool ResolveAndCache(TclUdpUserConnection& connection, const TclDnsMessage& query,
                       TclDnsMessage& response, const TclDnsFirstExchange* first, bool only,
                       bool& settled);
  bool ProcessHandedRecords(TclUdpUserConnection& connection, const std::string& name,
                            TclDnsMessage& response, std::vector<std::string>& visitedNames);
  TclDnsServer& OwningServer() const;
  // AssignCacheEntry for an entry that is done with: the records move into the response,
  // whose lists must be empty, and the entry gets those (their storage kept).
  static void MoveCacheEntry(TclDnsCacheEntry& cacheEntry, TclDnsMessage& response);

  int32_t code_;
  TclDnsServer* server_ = nullptr;
};

class TclDnsACommandInfo : public TclDnsCommandInfo {
 public:
  TclDnsACommandInfo();

 protected:
  void AddExtraRecords(const TclDnsRecordList& records, TclDnsMessage& response) override;
};

class TclDnsNSCommandInfo : public TclDnsCommandInfo {
 public:
  TclDnsNSCommandInfo();

 protected:
  void AddExtraRecords(const TclDnsRecordList& records, TclDnsMessage& response) override;
};

class TclDnsCNAMECommandInfo : public TclDnsCommandInfo {
 public:
  TclDnsCNAMECommandInfo();

 protected:
  void AddExtraRecords(const TclDnsRecordList& records, TclDnsMessage& response) override;
};

class TclDnsSOACommandInfo : public TclDnsCommandInfo {
 public:
  TclDnsSOACommandInfo();

 protected:
  void AddExtraRecords(const TclDnsRecordList& records, TclDnsMessage& response) override;
};

class TclDnsPTRCommandInfo : public TclDnsCommandInfo {
 public:
  TclDnsPTRCommandInfo();

 protected:
  void AddExtraRecords(const TclDnsRecordList& records, TclDnsMessage& response) override;
};

class TclDnsMXCommandInfo : public TclDnsCommandInfo {
 public:
  TclDnsMXCommandInfo();

 protected:
  void AddExtraRecords(const TclDnsRecordList& records, TclDnsMessage& response) override;
};

class TclDnsTXTCommandInfo : public TclDnsCommandInfo {
 public:
  TclDnsTXTCommandInfo();

 protected:
  void AddExtraRecords(const TclDnsRecordList& records, TclDnsMessage& response) override;
};

}  // namespace varnel
