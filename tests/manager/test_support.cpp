/*
 * Implements the shared helpers of the manager tests: one offscreen QApplication, scripted prompts
 * and a scripted service client, a self-removing temporary folder, and SQLite helpers for the
 * program's three databases. The prompts and the client push every call onto public vectors that
 * tests compare afterwards. Their scripted answers come from the front of a deque, falling back to
 * a default once the deque is empty.
 */
#include "test_support.h"

#include <QDialog>
#include <atomic>
#include <random>

namespace varnel::test {

QApplication& App() {
  // The static lambda runs once per process. The platform variable is set before QApplication is
  // constructed, so no display is needed. argc and argv are static because QApplication keeps
  // using them for its whole life, and the application is never deleted.
  static QApplication* app = [] {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "manager_tests";
    static char* argv[] = {name, nullptr};
    return new QApplication(argc, argv);
  }();
  return *app;
}

TMessageResult TFakePrompts::MessageDlg(const std::string& text, TMessageKind kind,
                                        TMessageButtons buttons) {
  Questions.push_back({text, kind, buttons});
  // With no scripted answers left, DefaultAnswer is returned; it is Cancel unless a test changes
  // it.
  if (Answers.empty())
    return DefaultAnswer;
  TMessageResult answer = Answers.front();
  Answers.pop_front();
  return answer;
}

std::string TFakePrompts::InputBox(const std::string& caption, const std::string& prompt,
                                   const std::string& defaultText) {
  Inputs.push_back({caption, prompt, defaultText});
  // Without InputAnswer the default text comes back, as it would from a cancelled box.
  return InputAnswer ? *InputAnswer : defaultText;
}

int TFakePrompts::ExecDialog(QDialog& dialog) {
  DialogTitles.push_back(dialog.windowTitle().toStdString());
  if (OnDialog)
    return OnDialog(dialog);
  // Without OnDialog every dialog counts as rejected.
  return QDialog::Rejected;
}

bool TFakeServiceClient::RequestStart(const std::string&, const std::string& service) {
  Calls.push_back("start " + service);
  return RequestSucceeds;
}

bool TFakeServiceClient::RequestStop(const std::string&, const std::string& service) {
  Calls.push_back("stop " + service);
  return RequestSucceeds;
}

bool TFakeServiceClient::RequestStatistics(const std::string&, const std::string& service) {
  Calls.push_back("statistics " + service);
  // OnStatistics runs only for a successful request and before returning, so whatever it writes
  // exists when the caller goes on.
  if (RequestSucceeds && OnStatistics)
    OnStatistics();
  return RequestSucceeds;
}

void TFakeServiceClient::Sleep(uint32_t milliseconds) {
  Sleeps.push_back(milliseconds);
  if (OnSleep)
    OnSleep();
}

std::optional<TServiceStatus> TFakeServiceClient::QueryStatus(const std::string&,
                                                              const std::string& service) {
  Calls.push_back("query " + service);
  // An exhausted queue makes every further query fail.
  if (Statuses.empty())
    return std::nullopt;
  auto status = Statuses.front();
  Statuses.pop_front();
  return status;
}

TTempDir::TTempDir() {
  static std::atomic<int> counter{0};
  std::random_device random;
  // The counter keeps names distinct within one process, and the random number keeps them apart
  // across processes: "varnel-mgr-<n>-0", then "varnel-mgr-<n>-1".
  path_ = std::filesystem::temp_directory_path() /
          ("varnel-mgr-" + std::to_string(random()) + "-" + std::to_string(counter++));
  std::filesystem::create_directories(path_);
}

TTempDir::~TTempDir() {
  // The error_code overload keeps the destructor from throwing when removal fails.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void CreateProgramDatabases(const std::filesystem::path& dir) {
  SqliteDatabase((dir / "varnel.dll").string())
      .Execute("create table settings (key text, value text)");
  SqliteDatabase((dir / "query.db").string())
      .Execute("create table dnsquery (rectime text, peerip text, type text, domain text)");
  SqliteDatabase((dir / "geoip.db").string())
      .Execute(
          "create table geo (ipfrom integer, ipto integer, countrycode text, countryname text)");
}

void AddQueries(SqliteDatabase& queryDb, const std::vector<TLoggedQuery>& rows) {
  // All rows are committed together. Reset lets one prepared statement be bound again for each
  // row.
  SqliteTransaction transaction(queryDb);
  auto insert =
      queryDb.Prepare("insert into dnsquery (rectime, peerip, type, domain) values (?, ?, ?, ?)");
  for (const auto& row : rows) {
    insert.Reset();
    insert.Bind(1, row.RecTime).Bind(2, row.PeerIp).Bind(3, row.Type).Bind(4, row.Domain);
    insert.Run();
  }
  transaction.Commit();
}

void AddGeoRange(SqliteDatabase& geoDb, int64_t from, int64_t to, const std::string& code,
                 const std::string& name) {
  auto insert =
      geoDb.Prepare("insert into geo (ipfrom, ipto, countrycode, countryname) values (?, ?, ?, ?)");
  insert.Bind(1, from).Bind(2, to).Bind(3, code).Bind(4, name);
  insert.Run();
}

std::vector<std::string> SettingsRows(SqliteDatabase& configDb) {
  std::vector<std::string> rows;
  // Ordering by rowid gives the rows in insertion order.
  auto select = configDb.Prepare("select key, value from settings order by rowid");
  while (select.Step())
    rows.push_back(select.Text(0) + "=" + select.Text(1));
  return rows;
}

}  // namespace varnel::test
