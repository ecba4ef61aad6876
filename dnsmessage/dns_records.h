#pragma once
// The eight record types known by class, and the factory that picks a class by type code.

#include <cstdint>
#include <memory>
#include <string>

#include "dnsmessage/dns_record.h"

namespace varnel {

// A: `IPAddress` as dotted decimal text ("10.1.2.3").
class TclDnsARecord : public TclDnsRecord {
 public:
  TclDnsARecord() { SetRecordType(DnsTypeA); }
  void Assign(const TclDnsRecord& source) override;
  void BuildData(TclByteArray& destination, int& index) const override;
  void ParseData(const TclByteArray& source, int& index) override;

  const std::string& IPAddress() const { return ipAddress_; }
  void SetIPAddress(const std::string& value) { ipAddress_ = value; }

 protected:
  std::unique_ptr<TclDnsRecord> Create() const override;

 private:
  std::string ipAddress_;
};

// NS: `NameServer`.
class TclDnsNSRecord : public TclDnsRecord {
 public:
  TclDnsNSRecord() { SetRecordType(DnsTypeNS); }
  void Assign(const TclDnsRecord& source) override;
  void BuildData(TclByteArray& destination, int& index) const override;
  void ParseData(const TclByteArray& source, int& index) override;

  const std::string& NameServer() const { return nameServer_; }
  void SetNameServer(const std::string& value) { nameServer_ = value; }

 protected:
  std::unique_ptr<TclDnsRecord> Create() const override;

 private:
  std::string nameServer_;
};

// CNAME: `PrimaryName`.
class TclDnsCNAMERecord : public TclDnsRecord {
 public:
  TclDnsCNAMERecord() { SetRecordType(DnsTypeCNAME); }
  void Assign(const TclDnsRecord& source) override;
  void BuildData(TclByteArray& destination, int& index) const override;
  void ParseData(const TclByteArray& source, int& index) override;

  const std::string& PrimaryName() const { return primaryName_; }
  void SetPrimaryName(const std::string& value) { primaryName_ = value; }

 protected:
  std::unique_ptr<TclDnsRecord> Create() const override;

 private:
  std::string primaryName_;
};

// SOA: two names and five 32-bit numbers. Empty names are written as the root.
class TclDnsSOARecord : public TclDnsRecord {
 public:
  TclDnsSOARecord() { SetRecordType(DnsTypeSOA); }
  void Assign(const TclDnsRecord& source) override;
  void BuildData(TclByteArray& destination, int& index) const override;
  void ParseData(const TclByteArray& source, int& index) override;

  const std::string& PrimaryNameServer() const { return primaryNameServer_; }
  void SetPrimaryNameServer(const std::string& value) { primaryNameServer_ = value; }
  const std::string& ResponsibleMailbox() const { return responsibleMailbox_; }
  void SetResponsibleMailbox(const std::string& value) { responsibleMailbox_ = value; }
  uint32_t SerialNumber() const { return serialNumber_; }
  void SetSerialNumber(uint32_t value) { serialNumber_ = value; }
  uint32_t RefreshInterval() const { return refreshInterval_; }
  void SetRefreshInterval(uint32_t value) { refreshInterval_ = value; }
  uint32_t RetryInterval() const { return retryInterval_; }
  void SetRetryInterval(uint32_t value) { retryInterval_ = value; }
  uint32_t ExpirationLimit() const { return expirationLimit_; }
  void SetExpirationLimit(uint32_t value) { expirationLimit_ = value; }
  uint32_t MinimumTTL() const { return minimumTTL_; }
  void SetMinimumTTL(uint32_t value) { minimumTTL_ = value; }

 protected:
  std::unique_ptr<TclDnsRecord> Create() const override;

 private:
  std::string primaryNameServer_;
  std::string responsibleMailbox_;
  uint32_t serialNumber_ = 0;
  uint32_t refreshInterval_ = 0;
  uint32_t retryInterval_ = 0;
  uint32_t expirationLimit_ = 0;
  uint32_t minimumTTL_ = 0;
};

// PTR: `DomainName`.
class TclDnsPTRRecord : public TclDnsRecord {
 public:
  TclDnsPTRRecord() { SetRecordType(DnsTypePTR); }
  void Assign(const TclDnsRecord& source) override;
  void BuildData(TclByteArray& destination, int& index) const override;
  void ParseData(const TclByteArray& source, int& index) override;

  const std::string& DomainName() const { return domainName_; }
  void SetDomainName(const std::string& value) { domainName_ = value; }

 protected:
  std::unique_ptr<TclDnsRecord> Create() const override;

 private:
  std::string domainName_;
};

// MX: `Preference` (0 to 65535 on the wire) and `MailServer`.
class TclDnsMXRecord : public TclDnsRecord {
 public:
  TclDnsMXRecord() { SetRecordType(DnsTypeMX); }
  void Assign(const TclDnsRecord& source) override;
  void BuildData(TclByteArray& destination, int& index) const override;
  void ParseData(const TclByteArray& source, int& index) override;

  int Preference() const { return preference_; }
  void SetPreference(int value) { preference_ = value; }
  const std::string& MailServer() const { return mailServer_; }
  void SetMailServer(const std::string& value) { mailServer_ = value; }

 protected:
  std::unique_ptr<TclDnsRecord> Create() const override;

 private:
  int preference_ = 0;
  std::string mailServer_;
};

// TXT: `Text`, one character-string (only the first one of the RDATA is kept).
class TclDnsTXTRecord : public TclDnsRecord {
 public:
  TclDnsTXTRecord() { SetRecordType(DnsTypeTXT); }
  void Assign(const TclDnsRecord& source) override;
  void BuildData(TclByteArray& destination, int& index) const override;
  void ParseData(const TclByteArray& source, int& index) override;

  const std::string& Text() const { return text_; }
  void SetText(const std::string& value) { text_ = value; }

 protected:
  std::unique_ptr<TclDnsRecord> Create() const override;

 private:
  std::string text_;
};

// AAAA: `IPv6Address`; parsed addresses are given in compact uppercase form ("2001:DB8::1").
class TclDnsAAAARecord : public TclDnsRecord {
 public:
  TclDnsAAAARecord() { SetRecordType(DnsTypeAAAA); }
  void Assign(const TclDnsRecord& source) override;
  void BuildData(TclByteArray& destination, int& index) const override;
  void ParseData(const TclByteArray& source, int& index) override;

  const std::string& IPv6Address() const { return ipv6Address_; }
  void SetIPv6Address(const std::string& value) { ipv6Address_ = value; }

 protected:
  std::unique_ptr<TclDnsRecord> Create() const override;

 private:
  std::string ipv6Address_;
};

// OPT, the EDNS pseudo-record (RFC 6891): owner the root, the class field carries the sender's
// UDP payload size and the TTL field the upper eight bits of the response code, the EDNS
// version and the flags (DO is the top bit). Options in RDATA are skipped when read; none are
// written. The class field is read and written by the RDATA step, eight bytes before the
// RDATA (past TTL and RDLENGTH), so RecordClass stays rcInternet.
class TclDnsOptRecord : public TclDnsRecord {
 public:
  TclDnsOptRecord() { SetRecordType(DnsTypeOPT); }
  void Assign(const TclDnsRecord& source) override;
  void BuildData(TclByteArray& destination, int& index) const override;
  void ParseData(const TclByteArray& source, int& index) override;

  int UdpPayloadSize() const { return udpPayloadSize_; }
  void SetUdpPayloadSize(int value) { udpPayloadSize_ = value; }
  int ExtendedResponseCode() const { return static_cast<int>(TTL() >> 24); }
  int Version() const { return static_cast<int>((TTL() >> 16) & 0xFF); }
  bool IsDnssecOk() const { return (TTL() & 0x8000) != 0; }
  // Sets the TTL field: the response code's upper eight bits, the version, DO clear.
  void SetFields(int responseCode, int version);

 protected:
  std::unique_ptr<TclDnsRecord> Create() const override;

 private:
  int udpPayloadSize_ = 0;
};

// A new record of the class for a type code; a plain TclDnsRecord (with that RecordType)
// for codes without a class of their own.
std::unique_ptr<TclDnsRecord> CreateRecordByType(int recordType);

}  // namespace varnel
