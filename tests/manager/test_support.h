#pragma once
// Shared pieces of the manager tests: the offscreen application, scripted user prompts and
// service control, and a program directory with the three databases.

#include <QApplication>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "manager/report_document.h"
#include "manager/service_control_client.h"
#include "manager/user_prompts.h"
#include "platform/sqlite_db.h"

namespace varnel::test {

// The one QApplication of a test process, on the offscreen platform.
QApplication& App();

// Answers questions from a script and records everything shown.
class TFakePrompts : public TUserPrompts {
 public:
  struct Question {
    std::string Text;
    TMessageKind Kind;
    TMessageButtons Buttons;
  };
  struct Input {
    std::string Caption, Prompt, Default;
  };

  void ShowMessage(const std::string& text) override { Messages.push_back(text); }
  TMessageResult MessageDlg(const std::string& text, TMessageKind kind,
                            TMessageButtons buttons) override;
  std::string InputBox(const std::string& caption, const std::string& prompt,
                       const std::string& defaultText) override;
  int ExecDialog(QDialog& dialog) override;
  void ShowReport(const TReportDocument& report) override { Reports.push_back(report); }
  void OpenUrl(const std::string& url) override { OpenedUrls.push_back(url); }

  // Answers for MessageDlg in order; when empty, `DefaultAnswer`.
  std::deque<TMessageResult> Answers;
  TMessageResult DefaultAnswer = TMessageResult::Cancel;
  // The input box's answer; nothing means Cancel.
  std::optional<std::string> InputAnswer;
  // Runs for each modal dialog; by default the dialog is rejected.
  std::function<int(QDialog&)> OnDialog;

  std::vector<std::string> Messages;
  std::vector<Question> Questions;
  std::vector<Input> Inputs;
  std::vector<TReportDocument> Reports;
  std::vector<std::string> OpenedUrls;
  std::vector<std::string> DialogTitles;
};

// A service control that plays a list of statuses and records the calls.
class TFakeServiceClient : public TServiceControlClient {
 public:
  bool CanControlServices() override { return CanControl; }
  bool RequestStart(const std::string& machine, const std::string& service) override;
  bool RequestStop(const std::string& machine, const std::string& service) override;
  std::optional<TServiceStatus> QueryStatus(const std::string& machine,
                                            const std::string& service) override;
  bool RequestStatistics(const std::string& machine, const std::string& service) override;
  void Sleep(uint32_t milliseconds) override;

  bool CanControl = true;
  bool RequestSucceeds = true;
  // Statuses returned by QueryStatus in order; a nullopt entry is a failed query; when the
  // list is used up, queries fail.
  std::deque<std::optional<TServiceStatus>> Statuses;

  // Run by a statistics request that succeeds (the service writing its file), and by each
  // sleep.
  std::function<void()> OnStatistics;
  std::function<void()> OnSleep;

  // "start DNSService", "stop DNSService", "query DNSService", "statistics DNSService"
  std::vector<std::string> Calls;
  std::vector<uint32_t> Sleeps;
};

// A fresh directory under the system's temporary folder, removed with the object.
class TTempDir {
 public:
  TTempDir();
  ~TTempDir();
  TTempDir(const TTempDir&) = delete;
  TTempDir& operator=(const TTempDir&) = delete;
  const std::filesystem::path& Path() const { return path_; }
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Creates the delivered databases in `dir`: varnel.dll with an empty `settings` table,
// query.db with an empty `dnsquery` table and geoip.db with an empty `geo` table.
void CreateProgramDatabases(const std::filesystem::path& dir);

struct TLoggedQuery {
  std::string RecTime, PeerIp, Type, Domain;
};
void AddQueries(SqliteDatabase& queryDb, const std::vector<TLoggedQuery>& rows);
void AddGeoRange(SqliteDatabase& geoDb, int64_t from, int64_t to, const std::string& code,
                 const std::string& name);

// Rows of settings in table order as "key=value".
std::vector<std::string> SettingsRows(SqliteDatabase& configDb);

}  // namespace varnel::test
