#pragma once
// Result lists of the resolver's convenience lookups: host addresses and mail servers.

#include <memory>
#include <string>
#include <vector>

namespace varnel {

// One host: an address and a name.
class TclHostInfo {
 public:
  TclHostInfo(std::string ipAddress, std::string name)
      : ipAddress_(std::move(ipAddress)), name_(std::move(name)) {}
  virtual ~TclHostInfo() = default;

  const std::string& IPAddress() const { return ipAddress_; }
  void SetIPAddress(const std::string& value) { ipAddress_ = value; }
  const std::string& Name() const { return name_; }
  void SetName(const std::string& value) { name_ = value; }

 private:
  std::string ipAddress_;
  std::string name_;
};

// A mail server of an MX answer, with its preference (lower is preferred).
class TclMailServerInfo : public TclHostInfo {
 public:
  TclMailServerInfo(std::string ipAddress, std::string name, int preference)
      : TclHostInfo(std::move(ipAddress), std::move(name)), preference_(preference) {}

  int Preference() const { return preference_; }
  void SetPreference(int value) { preference_ = value; }

 private:
  int preference_;
};

// An ordered list that owns its hosts.
class TclHostList {
 public:
  TclHostList() = default;
  virtual ~TclHostList() = default;
  TclHostList(const TclHostList&) = delete;
  TclHostList& operator=(const TclHostList&) = delete;

  // Appends `item`; the list owns it from now on. Returns it.
  virtual TclHostInfo& Add(std::unique_ptr<TclHostInfo> item);

  // First item whose Name equals `name` without regard to ASCII letter case, or nullptr.
  TclHostInfo* ItemByName(const std::string& name) const;

  // The item at `index`; std::out_of_range outside the list.
  TclHostInfo& Items(int index) const;
  int Count() const { return static_cast<int>(list_.size()); }

  // Frees every item.
  void Clear() { list_.clear(); }

 protected:
  std::vector<std::unique_ptr<TclHostInfo>> list_;
};

// Mail servers kept in ascending preference order; equal preferences keep arrival order.
class TclMailServerList : public TclHostList {
 public:
  // Inserts `item` before the first item with a greater preference. Returns it.
  TclMailServerInfo& Add(std::unique_ptr<TclMailServerInfo> item);

  TclMailServerInfo& Items(int index) const;

 private:
  // Only mail servers belong here; a plain host is refused (std::invalid_argument).
  TclHostInfo& Add(std::unique_ptr<TclHostInfo> item) override;
};

}  // namespace varnel
