/*
 * Runs the manager's main window. The constructor builds the log, status bar, menus and tool bar,
 * then FormCreate makes the program directory current and opens the query, settings and GeoIP
 * databases into three connection pointers. Menu and tool bar entries share one QAction each.
 * Commands reach the user only through the injected prompts and the service only through the
 * injected control client. Reports read the query and GeoIP connections, and the configuration
 * dialog uses this window as its settings store.
 */
#include "manager/main_form.h"

#include <sys/stat.h>

#include <QAction>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QScreen>
#include <QStatusBar>
#include <QStyle>
#include <QToolBar>
#include <exception>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "manager/about_form.h"
#include "manager/artwork.h"
#include "manager/delete_dir.h"
#include "manager/query_reports.h"
#include "manager/report_document.h"
#include "manager/report_template.h"
#include "manager/server_config_form.h"
#include "manager/service_commands.h"
#include "platform/program_dir.h"
#include "platform/settings.h"

namespace varnel {

namespace {

// Size of the area below the menu bar; the menu's height is added when the window is sized.
constexpr int kClientWidth = 493;
constexpr int kClientHeight = 332;
// How long Statistics waits for the service's file, and how often it looks, in milliseconds.
constexpr uint32_t kStatisticsWait = 5000;
constexpr uint32_t kStatisticsPoll = 100;

// What tells one version of a file from the next one renamed over it.
struct FileStamp {
  // Zero inode with modifiedNs -1 is what Of returns for a file it cannot stat, so two failed
  // looks compare equal.
  ino_t inode = 0;
  int64_t modifiedNs = -1;
  static FileStamp Of(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
      return {};
    return {info.st_ino, int64_t{info.st_mtim.tv_sec} * 1000000000 + info.st_mtim.tv_nsec};
  }
  // Equal only when both inode and modification time match, so a replacing file is seen through
  // either field.
  bool operator==(const FileStamp& other) const = default;
};

// Each byte becomes the character with the same code (0 to 255), so no byte of the text is dropped
// or joined.
QString Latin1(const std::string& text) {
  return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

TMainForm::TMainForm(std::string programDir, std::unique_ptr<TUserPrompts> prompts,
                     std::unique_ptr<TServiceControlClient> serviceControl, QWidget* parent)
    : QMainWindow(parent),
      programDir_(std::move(programDir)),
      prompts_(std::move(prompts)),
      serviceControl_(std::move(serviceControl)) {
  setWindowTitle(QString::fromLatin1(kMainFormCaption));
  setWindowIcon(ProgramIcon());

  memo1_ = new QPlainTextEdit(this);
  memo1_->setObjectName(QStringLiteral("Memo1"));
  memo1_->setReadOnly(true);
  memo1_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  setCentralWidget(memo1_);

  // Panel 0 keeps a fixed 100 pixels; panel 1 stretches and holds the service state that Start and
  // Stop write and ServiceStateText reads.
  statusPanel0_ = new QLabel(this);
  statusPanel0_->setFixedWidth(100);
  statusPanel1_ = new QLabel(this);
  statusPanel1_->setMinimumWidth(50);
  statusBar()->addWidget(statusPanel0_);
  statusBar()->addWidget(statusPanel1_, 1);
  statusBar()->setSizeGripEnabled(false);

  BuildMenus();

  // The client area (below the menu) is 493 by 332 pixels, centred on the screen.
  resize(kClientWidth, kClientHeight + menuBar()->sizeHint().height());
  // Without a primary screen the window keeps the position Qt gives it.
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    QRect frame(QPoint(0, 0), size());
    frame.moveCenter(screen->availableGeometry().center());
    move(frame.topLeft());
  }

  // Runs last, as it may log into memo1_ and show messages through prompts_, both set up above.
  FormCreate();
}

TMainForm::~TMainForm() {
  // Set before the base destructor deletes the child widgets, so a PutLog during that teardown
  // returns without touching the deleted log.
  destroying_ = true;
}

void TMainForm::BuildMenus() {
  QStyle* look = style();
  // Every action is parented to the window, so Qt deletes it with the window, and its tool tip
  // repeats its caption.
  auto action = [this](const char* caption, const char* name, const QIcon& icon,
                       void (TMainForm::*handler)()) {
    auto* item = new QAction(icon, QString::fromLatin1(caption), this);
    item->setObjectName(QString::fromLatin1(name));
    item->setToolTip(QString::fromLatin1(caption));
    connect(item, &QAction::triggered, this, handler);
    return item;
  };
  QAction* exit = action("Exit", "Exit1", look->standardIcon(QStyle::SP_DialogCloseButton),
                         &TMainForm::Exit1Click);
  QAction* start = action("Start Server", "StartServer1", look->standardIcon(QStyle::SP_MediaPlay),
                          &TMainForm::StartServer1Click);
  QAction* stop = action("Stop Server", "StopServer1", look->standardIcon(QStyle::SP_MediaStop),
                         &TMainForm::StopServer1Click);
  QAction* statistics =
      action("Statistics", "Statistics1", look->standardIcon(QStyle::SP_FileDialogInfoView),
             &TMainForm::Statistics1Click);
  QAction* config = action("Server Configuration", "ServerConfiguration1",
                           look->standardIcon(QStyle::SP_FileDialogDetailedView),
                           &TMainForm::ServerConfiguration1Click);
  // Entries given an empty icon appear only in the menus, never on the tool bar.
  QAction* domains = action("Top 100 Requested Domains", "DomainBasedQueryReport1", {},
                            &TMainForm::DomainBasedQueryReport1Click);
  QAction* clients = action("Top 100 DNS User by Country", "MostActiveIPAddresses1", {},
                            &TMainForm::MostActiveIPAddresses1Click);
  QAction* address = action("IP Based Query Report", "IPBasedQueryReport1", {},
                            &TMainForm::IPBasedQueryReport1Click);
  QAction* deleteCache = action("Delete Cache Folder", "Options1", {}, &TMainForm::Options1Click);
  QAction* deleteQueries = action("Delete Queries Database", "DeleteQueriesDatabase1", {},
                                  &TMainForm::DeleteQueriesDatabase1Click);
  QAction* updates = action("Check Updates", "Checknew1", {}, &TMainForm::Checknew1Click);
  QAction* forum =
      action("Support Forum", "SupportForum1", look->standardIcon(QStyle::SP_DialogHelpButton),
             &TMainForm::SupportForum1Click);
  QAction* about = action("About", "About1", look->standardIcon(QStyle::SP_MessageBoxInformation),
                          &TMainForm::About1Click);
  QAction* clearLog =
      action("Clear log screen", "ClearLog", look->standardIcon(QStyle::SP_DialogResetButton),
             &TMainForm::ClearLogClick);

  QMenu* file = menuBar()->addMenu(QStringLiteral("File"));
  file->addAction(exit);
  QMenu* server = menuBar()->addMenu(QStringLiteral("Server"));
  server->addAction(start);
  server->addAction(stop);
  server->addAction(statistics);
  server->addSeparator();
  server->addAction(config);
  QMenu* reports = menuBar()->addMenu(QStringLiteral("Reports"));
  reports->addAction(domains);
  reports->addAction(clients);
  reports->addAction(address);
  QMenu* tools = menuBar()->addMenu(QStringLiteral("Tools"));
  tools->addAction(deleteCache);
  tools->addAction(deleteQueries);
  QMenu* help = menuBar()->addMenu(QStringLiteral("Help"));
  help->addAction(updates);
  help->addAction(forum);
  help->addAction(about);

  // The tool bar reuses the menu actions, so a command behaves the same from either place; Clear
  // log exists only here.
  toolBar_ = addToolBar(QStringLiteral("Tools"));
  toolBar_->setObjectName(QStringLiteral("ToolBar1"));
  toolBar_->setMovable(false);
  toolBar_->setFloatable(false);
  toolBar_->setContextMenuPolicy(Qt::PreventContextMenu);
  toolBar_->setToolButtonStyle(Qt::ToolButtonIconOnly);
  toolBar_->addAction(clearLog);
  toolBar_->addSeparator();
  toolBar_->addAction(config);
  toolBar_->addSeparator();
  toolBar_->addAction(about);
  toolBar_->addAction(forum);
  toolBar_->addSeparator();
  toolBar_->addAction(exit);
  toolBar_->addSeparator();
  toolBar_->addAction(start);
  toolBar_->addAction(stop);
}

void TMainForm::FormCreate() {
  std::error_code ignored;
  // Made the working directory so relative paths resolve inside the program directory; a failure
  // is ignored.
  std::filesystem::current_path(programDir_, ignored);
  try {
    // On a connection failure the error text is shown and the rights notice is skipped;
    // connections opened before the failing one stay open.
    ConnectDatabases();
  } catch (const std::exception& error) {
    prompts_->ShowMessage(error.what());
    return;
  }
  if (!serviceControl_->CanControlServices()) {
    PutLog("Application need to admin rights for Varnel DNS Service control.");
    PutLog("Otherwise you can control manually from Windows Services.");
  }
}

std::string TMainForm::ProgramFile(const std::string& name) const {
  return (std::filesystem::path(programDir_) / name).string();
}

std::unique_ptr<SqliteDatabase> TMainForm::Connect(const std::string& fileName) {
  return std::make_unique<SqliteDatabase>(ProgramFile(fileName), false);
}

// Each pointer is reset before its file is opened again, so the old connection is closed first; if
// one open throws, that pointer stays null and the ones after it keep their earlier value, null on
// the first run.
void TMainForm::ConnectDatabases() {
  qCon_.reset();
  qCon_ = Connect(kQueryDatabaseFile);
  configCon_.reset();
  configCon_ = Connect(kSettingsDatabaseFile);
  geoipCon_.reset();
  geoipCon_ = Connect(kGeoipDatabaseFile);
}

// Turns a missing connection into an exception that the report commands catch and show as a
// message.
SqliteDatabase& TMainForm::Connected(const std::unique_ptr<SqliteDatabase>& connection) const {
  if (!connection)
    throw std::runtime_error("Database not connected");
  return *connection;
}

// Without a settings connection, reads give kMissingConfigValue and writes do nothing.
std::string TMainForm::get_val_from_config(const std::string& anahtar) {
  if (!configCon_)
    return kMissingConfigValue;
  return varnel::get_val_from_config(*configCon_, anahtar);
}

void TMainForm::write_to_config(const std::string& anahtar, const std::string& val) {
  if (configCon_)
    varnel::write_to_config(*configCon_, anahtar, val);
}

void TMainForm::PutLog(const std::string& text) {
  if (destroying_)
    return;
  try {
    memo1_->appendPlainText(Latin1(text));
  } catch (const std::exception&) {
    prompts_->ShowMessage("Putlog error");
  }
}

std::string TMainForm::LogText() const {
  return memo1_->toPlainText().toLatin1().toStdString();
}

std::string TMainForm::ServiceStateText() const {
  return statusPanel1_->text().toLatin1().toStdString();
}

void TMainForm::ClearLogClick() {
  memo1_->clear();
}

bool TMainForm::CheckServiceRights() {
  if (serviceControl_->CanControlServices())
    return true;
  prompts_->ShowMessage("You need admin rights for service control");
  PutLog("You need admin rights for service control");
  return false;
}

void TMainForm::StartServer1Click() {
  if (!CheckServiceRights())
    return;
  // The empty machine name means this computer; message, state text and log change only when the
  // start succeeds.
  if (ServiceStart(*serviceControl_, "", kServiceName)) {
    prompts_->ShowMessage("Varnel DNS Service Started");
    statusPanel1_->setText(QStringLiteral("Server Working"));
    PutLog("Varnel DNS Service Started");
  }
}

void TMainForm::StopServer1Click() {
  if (!CheckServiceRights())
    return;
  if (ServiceStop(*serviceControl_, "", kServiceName)) {
    prompts_->ShowMessage("Varnel DNS Service Stopped.");
    statusPanel1_->setText(QStringLiteral("Server Stopped"));
    PutLog("Varnel DNS Service Stopped");
  }
}

void TMainForm::Statistics1Click() {
  if (!CheckServiceRights())
    return;
  // The stamp is taken before the request, so a file left from an earlier run is not mistaken for
  // the new one.
  const std::string path = StatisticsFilePath(programDir_);
  const FileStamp before = FileStamp::Of(path);
  if (!serviceControl_->RequestStatistics("", kServiceName)) {
    prompts_->ShowMessage(
        "The statistics could not be requested: Varnel DNS Service is not "
        "running.");
    return;
  }
  // The service replaces the file at once on its main thread; a new file is a new inode.
  uint32_t waited = 0;
  // Polls until inode or modification time differ: at most 5000 / 100 = 50 sleeps of 100 ms, about
  // 5 s, blocking this thread while it sleeps.
  while (FileStamp::Of(path) == before) {
    if (waited >= kStatisticsWait) {
      PutLog("Varnel DNS Service wrote no statistics to " + path);
      return;
    }
    serviceControl_->Sleep(kStatisticsPoll);
    waited += kStatisticsPoll;
  }
  // Each line of the new file becomes one log line; a file that cannot be opened adds nothing.
  std::ifstream file(path);
  std::string line;
  while (std::getline(file, line))
    PutLog(line);
}

void TMainForm::ServerConfiguration1Click() {
  // The dialog gets this window as its settings store, the prompts and the help file's path.
  TServerConfigForm form(*this, *prompts_, ProgramFile(kHelpFile), this);
  prompts_->ExecDialog(form);
}

void TMainForm::DomainBasedQueryReport1Click() {
  try {
    // Connected throws inside the try, so a missing query connection ends as the message "There
    // was an error: Database not connected".
    TReportDocument report(MAct100DomReport(), RunTopDomainsQuery(Connected(qCon_)));
    prompts_->ShowReport(report);
  } catch (const std::exception& error) {
    prompts_->ShowMessage(std::string("There was an error: ") + error.what());
  }
}

void TMainForm::MostActiveIPAddresses1Click() {
  // Errors reach the user as the plain error text, and no report is shown.
  try {
    TReportDocument report(MAct100IPAdrReport(),
                           RunTopClientsQuery(Connected(qCon_), Connected(geoipCon_)));
    prompts_->ShowReport(report);
  } catch (const std::exception& error) {
    prompts_->ShowMessage(error.what());
  }
}

void TMainForm::IPBasedQueryReport1Click() {
  std::string answer = prompts_->InputBox("IP Based Report ", "Enter the IP Number:", "0.0.0.0");
  if (answer == "0.0.0.0")
    return;
  try {
    TReportDocument report(IPBased1000Records(), RunAddressQueriesQuery(Connected(qCon_), answer));
    prompts_->ShowReport(report);
  } catch (const std::exception& error) {
    prompts_->ShowMessage(error.what());
  }
}

void TMainForm::DeleteQueriesDatabase1Click() {
  if (prompts_->MessageDlg("Are you sure want to delete all records from database?",
                           TMessageKind::Warning, TMessageButtons::YesNo) != TMessageResult::Yes)
    return;
  try {
    // Removes every row of dnsquery; a failure stops before the reconnect and vacuum.
    Connected(qCon_).Execute("delete from dnsquery;");
  } catch (const std::exception&) {
    prompts_->ShowMessage("Table can not deleted");
    return;
  }
  try {
    // The connection is closed and opened again before vacuum; if opening throws, qCon_ stays null
    // and the report commands say "Database not connected" from then on.
    qCon_.reset();
    qCon_ = Connect(kQueryDatabaseFile);
    qCon_->Execute("vacuum;");
  } catch (const std::exception&) {
    prompts_->ShowMessage("Vacuum problem!");
    return;
  }
  prompts_->ShowMessage("Queries deleted!");
}

void TMainForm::Options1Click() {
  if (prompts_->MessageDlg("Are you sure want to delete zone cache?", TMessageKind::Warning,
                           TMessageButtons::YesNo) != TMessageResult::Yes)
    return;
  // Only the cached answers go; the administrator's handed zones stay, and the service
  // creates "Zones/Cached" again with its next cached answer.
  DeleteDir((std::filesystem::path(programDir_) / kCachedZonesFolder).string());
  prompts_->ShowMessage("Zones cache folder deleted!");
}

std::string TMainForm::CheckUpdatesUrl() const {
  // Both Help addresses come from LocalFileUrl on the help file in the program directory, with
  // "updates" or "support" as the second argument.
  return LocalFileUrl(ProgramFile(kHelpFile), "updates");
}

std::string TMainForm::SupportForumUrl() const {
  return LocalFileUrl(ProgramFile(kHelpFile), "support");
}

void TMainForm::Checknew1Click() {
  prompts_->OpenUrl(CheckUpdatesUrl());
}

void TMainForm::SupportForum1Click() {
  prompts_->OpenUrl(SupportForumUrl());
}

void TMainForm::About1Click() {
  TAboutForm about(this);
  prompts_->ExecDialog(about);
}

void TMainForm::Exit1Click() {
  // close() goes through closeEvent, so Exit asks for confirmation like the title bar's close
  // button.
  close();
}

bool TMainForm::FormClose() {
  try {
    // Resets in query, settings, GeoIP order; a throw while closing one leaves the rest open and
    // returns false after the message.
    qCon_.reset();
    configCon_.reset();
    geoipCon_.reset();
    return true;
  } catch (const std::exception&) {
    prompts_->ShowMessage("An error occured on database write!");
    return false;
  }
}

void TMainForm::closeEvent(QCloseEvent* event) {
  // Anything but Ok ignores the event and keeps the window and its connections open.
  if (prompts_->MessageDlg("Are you sure want to close?", TMessageKind::Warning,
                           TMessageButtons::OkCancel) != TMessageResult::Ok) {
    event->ignore();
    return;
  }
  FormClose();
  event->accept();
}

}  // namespace varnel
