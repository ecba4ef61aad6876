#pragma once
// The manager's main window: menus and tool bar for every command, the log, the service state
// in the status bar, and the three database connections of the program directory.

#include <QMainWindow>
#include <memory>
#include <string>

#include "manager/config_store.h"
#include "manager/service_control_client.h"
#include "manager/user_prompts.h"
#include "platform/program_names.h"
#include "platform/sqlite_db.h"

class QLabel;
class QPlainTextEdit;
class QToolBar;

namespace varnel {

inline constexpr const char* kMainFormCaption = "Varnel DNS Caching Server 1.3dadi";

class TMainForm : public QMainWindow, public TConfigStore {
  Q_OBJECT

 public:
  // Builds the window and runs FormCreate on `programDir`.
  TMainForm(std::string programDir, std::unique_ptr<TUserPrompts> prompts,
            std::unique_ptr<TServiceControlClient> serviceControl, QWidget* parent = nullptr);
  ~TMainForm() override;

  // Settings of the settings database connection.
  std::string get_val_from_config(const std::string& anahtar) override;
  void write_to_config(const std::string& anahtar, const std::string& val) override;

  // Appends one line to the log.
  void PutLog(const std::string& text);
  std::string LogText() const;
  // Text of the status bar's second panel.
  std::string ServiceStateText() const;

  // Menu and tool bar commands.
  void Exit1Click();
  void StartServer1Click();
  void StopServer1Click();
  // Asks the running service for its statistics and adds the lines it wrote to the log.
  void Statistics1Click();
  void ServerConfiguration1Click();
  void DomainBasedQueryReport1Click();
  void MostActiveIPAddresses1Click();
  void IPBasedQueryReport1Click();
  void Options1Click();  // Delete Cache Folder
  void DeleteQueriesDatabase1Click();
  void Checknew1Click();
  void SupportForum1Click();
  void About1Click();
  void ClearLogClick();

  // Closes the databases; false (after the message) when that failed.
  bool FormClose();

  const std::string& ProgramDir() const { return programDir_; }
  std::string ProgramFile(const std::string& name) const;
  // The connections; null when not connected.
  SqliteDatabase* QCon() const { return qCon_.get(); }
  SqliteDatabase* ConfigCon() const { return configCon_.get(); }
  SqliteDatabase* GeoipCon() const { return geoipCon_.get(); }
  QToolBar* ToolBar() const { return toolBar_; }
  QPlainTextEdit* Memo1() const { return memo1_; }
  TUserPrompts& Prompts() const { return *prompts_; }

  // Addresses the Help menu opens.
  std::string CheckUpdatesUrl() const;
  std::string SupportForumUrl() const;

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void BuildMenus();
  void FormCreate();
  void ConnectDatabases();
  // Rights for service control; when missing, says so and returns false.
  bool CheckServiceRights();
  std::unique_ptr<SqliteDatabase> Connect(const std::string& fileName);
  SqliteDatabase& Connected(const std::unique_ptr<SqliteDatabase>& connection) const;

  std::string programDir_;
  std::unique_ptr<TUserPrompts> prompts_;
  std::unique_ptr<TServiceControlClient> serviceControl_;
  std::unique_ptr<SqliteDatabase> qCon_;
  std::unique_ptr<SqliteDatabase> configCon_;
  std::unique_ptr<SqliteDatabase> geoipCon_;
  QPlainTextEdit* memo1_ = nullptr;
  QToolBar* toolBar_ = nullptr;
  QLabel* statusPanel0_ = nullptr;
  QLabel* statusPanel1_ = nullptr;
  bool destroying_ = false;
};

}  // namespace varnel
