// Window titles as the window manager sees them: an X server (Xvfb) with a window manager that
// draws titles (openbox), the manager's windows and boxes shown on it, and each title read back
// from the X properties the window manager reads (_NET_WM_NAME), not from Qt.

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTimer>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "manager/application_setup.h"
#include "manager/main_form.h"
#include "manager/report_document.h"
#include "manager/report_template.h"
#include "manager/user_prompts.h"
#include "test_support.h"

namespace varnel {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Runs a short X client and returns its standard output, or nothing when it failed.
std::optional<QString> RunXClient(const QString& program, const QStringList& arguments) {
  QProcess process;
  process.start(program, arguments);
  if (!process.waitForFinished(5000) || process.exitStatus() != QProcess::NormalExit ||
      process.exitCode() != 0)
    return std::nullopt;
  return QString::fromUtf8(process.readAllStandardOutput());
}

// Windows the window manager manages, from its _NET_CLIENT_LIST on the root window.
std::vector<quint64> ManagedWindows() {
  std::vector<quint64> windows;
  auto text = RunXClient(QStringLiteral("xprop"),
                         {QStringLiteral("-root"), QStringLiteral("_NET_CLIENT_LIST")});
  if (!text)
    return windows;
  static const QRegularExpression id(QStringLiteral("0x[0-9a-fA-F]+"));
  for (auto match = id.globalMatch(*text); match.hasNext();)
    windows.push_back(match.next().captured(0).toULongLong(nullptr, 16));
  return windows;
}

// A text property of a window as xprop prints it: NAME(TYPE) = "value".
std::optional<QString> TextProperty(quint64 window, const char* property) {
  auto text = RunXClient(QStringLiteral("xprop"), {QStringLiteral("-id"), QString::number(window),
                                                   QString::fromLatin1(property)});
  if (!text)
    return std::nullopt;
  static const QRegularExpression value(QStringLiteral("= \"(.*)\"\\s*$"));
  auto match = value.match(*text);
  if (!match.hasMatch())
    return std::nullopt;
  return match.captured(1).replace(QStringLiteral("\\\""), QStringLiteral("\""));
}

// The first managed window `accept` takes, waiting up to five seconds for it.
std::optional<quint64> WaitForManagedWindow(const std::function<bool(quint64)>& accept) {
  auto deadline = Clock::now() + std::chrono::seconds(5);
  while (Clock::now() < deadline) {
    for (quint64 window : ManagedWindows()) {
      if (accept(window))
        return window;
    }
    QApplication::processEvents();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return std::nullopt;
}

// The title the window manager shows for `window`: its visible name when it set one, else the
// name the application gave.
QString ShownTitle(quint64 window) {
  if (auto visible = TextProperty(window, "_NET_WM_VISIBLE_NAME"))
    return *visible;
  return TextProperty(window, "_NET_WM_NAME").value_or(QStringLiteral("<no _NET_WM_NAME>"));
}

// One X server with openbox for the whole test program, and the application on it.
class WindowTitlesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (const char* program : {"Xvfb", "openbox", "xprop"}) {
      if (QStandardPaths::findExecutable(QString::fromLatin1(program)).isEmpty())
        return;
    }
    xServer_ = new QProcess;
    // -displayfd 1: the server picks a free display and prints its number.
    xServer_->start(QStringLiteral("Xvfb"),
                    {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                     QStringLiteral("0"), QStringLiteral("1024x768x24"),
                     QStringLiteral("-nolisten"), QStringLiteral("tcp")});
    if (!xServer_->waitForReadyRead(10000))
      return;
    const QString display = QStringLiteral(":") + QString::fromUtf8(xServer_->readLine()).trimmed();
    qputenv("DISPLAY", display.toUtf8());
    qputenv("QT_QPA_PLATFORM", "xcb");
    windowManager_ = new QProcess;
    windowManager_->start(QStringLiteral("openbox"), {});
    // The window manager is ready once it announces itself on the root window.
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline) {
      auto check =
          RunXClient(QStringLiteral("xprop"),
                     {QStringLiteral("-root"), QStringLiteral("_NET_SUPPORTING_WM_CHECK")});
      if (check && check->contains(QStringLiteral("window id")))
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    static int argc = 1;
    static char name[] = "manager_window_titles_tests";
    static char* argv[] = {name, nullptr};
    application_ = new QApplication(argc, argv);
    SetUpApplication();
    ready_ = true;
  }

  static void TearDownTestSuite() {
    delete application_;
    application_ = nullptr;
    for (QProcess* process : {windowManager_, xServer_}) {
      if (!process)
        continue;
      process->terminate();
      process->waitForFinished(5000);
      delete process;
    }
    windowManager_ = xServer_ = nullptr;
  }

  void SetUp() override {
    if (!ready_)
      GTEST_SKIP() << "needs Xvfb, openbox and xprop (scripts/setup installs them)";
  }

  static inline QProcess* xServer_ = nullptr;
  static inline QProcess* windowManager_ = nullptr;
  static inline QApplication* application_ = nullptr;
  static inline bool ready_ = false;
};

// Reads the title of the next modal box as the window manager sees it, then closes the box.
void ReadTitleOfNextBox(QString& title) {
  auto* timer = new QTimer;
  timer->setInterval(20);
  QObject::connect(timer, &QTimer::timeout, [timer, &title] {
    QWidget* box = QApplication::activeModalWidget();
    if (!box)
      return;
    timer->stop();
    timer->deleteLater();
    const quint64 id = box->winId();
    if (WaitForManagedWindow([id](quint64 window) { return window == id; }))
      title = ShownTitle(id);
    else
      title = QStringLiteral("<not managed>");
    if (auto* dialog = qobject_cast<QDialog*>(box))
      dialog->reject();
    else
      box->close();
  });
  timer->start();
}

TEST_F(WindowTitlesTest, WindowsAndBoxesCarryExactlyTheirOwnTitles) {
  test::TTempDir dir;
  test::CreateProgramDatabases(dir.Path());
  auto owned = std::make_unique<TQtUserPrompts>();
  TQtUserPrompts& prompts = *owned;
  TMainForm form(dir.Path().string(), std::move(owned),
                 std::make_unique<test::TFakeServiceClient>());
  prompts.SetParent(&form);
  form.show();
  const quint64 mainId = form.winId();
  ASSERT_TRUE(WaitForManagedWindow([mainId](quint64 window) { return window == mainId; }));
  EXPECT_EQ(ShownTitle(mainId).toStdString(), "Varnel DNS Caching Server 1.3dadi");

  TReportDocument report(MAct100DomReport(), TReportDataSet({"type", "count(domain)", "domain"}));
  const std::vector<std::pair<std::string, std::function<void()>>> boxes = {
      {"About", [&form] { form.About1Click(); }},
      {"DNS Server Configuration ", [&form] { form.ServerConfiguration1Click(); }},
      {"IP Based Report ", [&form] { form.IPBasedQueryReport1Click(); }},
      {"Warning",
       [&prompts] {
         prompts.MessageDlg("Are you sure want to close?", TMessageKind::Warning,
                            TMessageButtons::OkCancel);
       }},
      {kMessageBoxCaption, [&prompts] { prompts.ShowMessage("Queries deleted!"); }},
      {"Preview - Top 100 Requested Domains ", [&prompts, &report] { prompts.ShowReport(report); }},
  };
  for (const auto& [expected, open] : boxes) {
    QString title;
    ReadTitleOfNextBox(title);
    open();
    EXPECT_EQ(title.toStdString(), expected);
  }
  form.hide();
}

TEST_F(WindowTitlesTest, TheProgramsMainWindowCarriesItsCaptionAlone) {
  const fs::path program = fs::path(VARNEL_BIN_DIR) / "VarnelDNS";
  ASSERT_TRUE(fs::exists(program)) << program;
  test::TTempDir dir;
  test::CreateProgramDatabases(dir.Path());
  fs::copy_file(program, dir.Path() / "VarnelDNS");

  QProcess manager;
  manager.start(QString::fromStdString((dir.Path() / "VarnelDNS").string()), {});
  ASSERT_TRUE(manager.waitForStarted(5000));
  const QString pid = QString::number(manager.processId());
  auto window = WaitForManagedWindow([&pid](quint64 candidate) {
    auto text = RunXClient(
        QStringLiteral("xprop"),
        {QStringLiteral("-id"), QString::number(candidate), QStringLiteral("_NET_WM_PID")});
    return text && text->trimmed().endsWith(QStringLiteral("= ") + pid);
  });
  ASSERT_TRUE(window.has_value());
  EXPECT_EQ(ShownTitle(*window).toStdString(), "Varnel DNS Caching Server 1.3dadi");
  manager.terminate();
  manager.waitForFinished(5000);
}

}  // namespace
}  // namespace varnel
