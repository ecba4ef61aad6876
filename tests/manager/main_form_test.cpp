/*
 * Tests the manager's main window by building it over a temporary program directory with fake
 * prompts and a fake service client, then calling its click handlers directly. The fixture creates
 * the program databases, and Open hands both fakes to the form while keeping raw pointers to them.
 * Each test loads answers, statuses or callbacks into those fakes before calling a handler. It
 * then checks what the fakes recorded (messages, questions, service calls, sleeps, opened links,
 * reports) and the form's log text, status text and database files. Nothing here starts a real
 * service or shows a real dialog.
 */
#include "manager/main_form.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QCheckBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStatusBar>
#include <QToolBar>
#include <QUrl>
#include <filesystem>
#include <fstream>

#include "manager/server_config_form.h"
#include "platform/settings.h"
#include "test_support.h"
#include "tests/common/file_util.h"

namespace varnel {
namespace {

namespace fs = std::filesystem;
using test::App;
using test::TFakePrompts;
using test::TFakeServiceClient;
using test::TTempDir;

// Each test gets a fresh temporary directory holding the program databases, so Open finds
// query.db, varnel.dll and geoip.db in it; App() is called before any form is built.
class MainFormTest : public ::testing::Test {
 protected:
  MainFormTest() {
    App();
    test::CreateProgramDatabases(dir_.Path());
  }

  // Builds a new form on each call, replacing any earlier one; with canControl false the fake
  // client reports no service rights, which the form checks while it is constructed.
  TMainForm& Open(bool canControl = true) {
    auto prompts = std::make_unique<TFakePrompts>();
    auto control = std::make_unique<TFakeServiceClient>();
    control->CanControl = canControl;
    // The raw pointers are taken before the moves, because the unique_ptrs are empty afterwards;
    // they stay valid only while form_ owns the fakes.
    prompts_ = prompts.get();
    control_ = control.get();
    form_ =
        std::make_unique<TMainForm>(dir_.Path().string(), std::move(prompts), std::move(control));
    return *form_;
  }

  // Opens its own connection to query.db, so it counts the rows that reached the file rather than
  // asking through the form.
  int64_t LoggedRows() {
    SqliteDatabase db(dir_.File("query.db"));
    auto count = db.Prepare("select count(*) from dnsquery");
    count.Step();
    return count.Int(0);
  }

  // dir_ is declared before form_, so members are destroyed in reverse order: the form, and the
  // databases it holds open, go before the directory is removed.
  TTempDir dir_;
  std::unique_ptr<TMainForm> form_;
  TFakePrompts* prompts_ = nullptr;
  TFakeServiceClient* control_ = nullptr;
};

// Separators become "|" so that an expected caption list also shows where each separator falls.
std::vector<std::string> Captions(const QList<QAction*>& actions) {
  std::vector<std::string> captions;
  for (QAction* action : actions)
    captions.push_back(action->isSeparator() ? "|" : action->text().toStdString());
  return captions;
}

TEST_F(MainFormTest, WindowMenusAndToolBar) {
  TMainForm& form = Open();
  EXPECT_EQ(form.windowTitle().toStdString(), "Varnel DNS Caching Server 1.3dadi");
  // The client area below the menu is 493 by 332 pixels.
  EXPECT_EQ(form.width(), 493);
  EXPECT_EQ(form.height() - form.menuBar()->sizeHint().height(), 332);
  EXPECT_FALSE(form.windowIcon().isNull());
  EXPECT_EQ(form.centralWidget()->parentWidget(), &form);
  EXPECT_TRUE(form.Memo1()->isReadOnly());

  std::vector<std::vector<std::string>> menus;
  std::vector<std::string> titles;
  // Every top-level menu bar action must carry a submenu, since menu() is dereferenced for each of
  // the five.
  for (QAction* menu : form.menuBar()->actions()) {
    titles.push_back(menu->text().toStdString());
    menus.push_back(Captions(menu->menu()->actions()));
  }
  EXPECT_EQ(titles, (std::vector<std::string>{"File", "Server", "Reports", "Tools", "Help"}));
  EXPECT_EQ(menus[0], (std::vector<std::string>{"Exit"}));
  EXPECT_EQ(menus[1], (std::vector<std::string>{"Start Server", "Stop Server", "Statistics", "|",
                                                "Server Configuration"}));
  EXPECT_EQ(menus[2],
            (std::vector<std::string>{"Top 100 Requested Domains", "Top 100 DNS User by Country",
                                      "IP Based Query Report"}));
  EXPECT_EQ(menus[3], (std::vector<std::string>{"Delete Cache Folder", "Delete Queries Database"}));
  EXPECT_EQ(menus[4], (std::vector<std::string>{"Check Updates", "Support Forum", "About"}));

  EXPECT_EQ(
      Captions(form.ToolBar()->actions()),
      (std::vector<std::string>{"Clear log screen", "|", "Server Configuration", "|", "About",
                                "Support Forum", "|", "Exit", "|", "Start Server", "Stop Server"}));
  // Every toolbar button that is not a separator needs an icon and a tooltip equal to its caption.
  for (QAction* button : form.ToolBar()->actions()) {
    if (!button->isSeparator()) {
      EXPECT_FALSE(button->icon().isNull()) << button->text().toStdString();
      EXPECT_EQ(button->toolTip(), button->text());
    }
  }
  // Two status bar panels, 100 pixels and at least 50.
  auto panels = form.statusBar()->findChildren<QLabel*>(QString(), Qt::FindDirectChildrenOnly);
  // Only direct children of the status bar are counted, so labels nested deeper do not count as
  // panels.
  ASSERT_EQ(panels.size(), 2);
  EXPECT_EQ(panels[0]->minimumWidth(), 100);
  EXPECT_EQ(panels[1]->minimumWidth(), 50);
  EXPECT_EQ(form.ServiceStateText(), "");
  EXPECT_TRUE(form.LogText().empty());
}

// Beyond the three paths, opening also makes the program directory the working directory.
TEST_F(MainFormTest, OpensTheThreeDatabasesOfTheProgramDirectory) {
  TMainForm& form = Open();
  ASSERT_NE(form.QCon(), nullptr);
  ASSERT_NE(form.ConfigCon(), nullptr);
  ASSERT_NE(form.GeoipCon(), nullptr);
  EXPECT_EQ(form.QCon()->Path(), dir_.File("query.db"));
  EXPECT_EQ(form.ConfigCon()->Path(), dir_.File("varnel.dll"));
  EXPECT_EQ(form.GeoipCon()->Path(), dir_.File("geoip.db"));
  EXPECT_EQ(fs::current_path(), dir_.Path());
  // The value is written with blanks around it and read back without them; a key never written
  // reads as "-1".
  form.write_to_config(kPortNumberKey, " 5300 ");
  EXPECT_EQ(form.get_val_from_config(kPortNumberKey), "5300");
  EXPECT_EQ(form.get_val_from_config(kBindAddressKey), "-1");
  EXPECT_TRUE(prompts_->Messages.empty());
}

// Replacing varnel.dll with a folder makes its open fail: query.db, opened before it, stays open,
// geoip.db after it is never opened, and one message names the file.
TEST_F(MainFormTest, ADatabaseThatCannotBeOpenedIsShownAndTheRestSkipped) {
  fs::remove(dir_.File("varnel.dll"));
  fs::create_directory(dir_.File("varnel.dll"));  // a folder cannot be opened as a database
  TMainForm& form = Open(false);
  ASSERT_EQ(prompts_->Messages.size(), 1u);
  EXPECT_NE(prompts_->Messages[0].find("varnel.dll"), std::string::npos);
  EXPECT_NE(form.QCon(), nullptr);
  EXPECT_EQ(form.GeoipCon(), nullptr);
  // The rights check did not run, and settings read as missing.
  EXPECT_TRUE(form.LogText().empty());
  EXPECT_EQ(form.get_val_from_config(kPortNumberKey), "-1");
  // With no config connection the write is only called, with nothing checked: it must return
  // without throwing.
  form.write_to_config(kPortNumberKey, "1");
}

// Without rights the notice is logged when the form opens; each start or stop then prompts and
// logs the same line, and no request reaches the service client.
TEST_F(MainFormTest, WithoutRightsTheLogSaysSoAndServiceCommandsStop) {
  TMainForm& form = Open(false);
  EXPECT_EQ(form.LogText(),
            "Application need to admin rights for Varnel DNS Service control.\n"
            "Otherwise you can control manually from Windows Services.");
  form.StartServer1Click();
  form.StopServer1Click();
  EXPECT_EQ(prompts_->Messages,
            (std::vector<std::string>{"You need admin rights for service control",
                                      "You need admin rights for service control"}));
  EXPECT_TRUE(control_->Calls.empty());
  EXPECT_NE(form.LogText().find("Windows Services.\nYou need admin rights for service control\n"
                                "You need admin rights for service control"),
            std::string::npos);
  EXPECT_EQ(form.ServiceStateText(), "");
}

TEST_F(MainFormTest, StartAndStopShowTheOutcome) {
  TMainForm& form = Open();
  // The fake hands these statuses out in order: the form keeps reading them while the start is
  // pending and reports success once Running comes.
  control_->Statuses = {TServiceStatus{TServiceState::StartPending, 0, 5000},
                        TServiceStatus{TServiceState::Running, 0, 0}};
  form.StartServer1Click();
  EXPECT_EQ(control_->Calls.front(), "start DNSService");
  EXPECT_EQ(prompts_->Messages, (std::vector<std::string>{"Varnel DNS Service Started"}));
  EXPECT_EQ(form.ServiceStateText(), "Server Working");
  EXPECT_EQ(form.LogText(), "Varnel DNS Service Started");

  // A start that fails shows nothing and leaves the status bar.
  control_->RequestSucceeds = false;
  // A failed request adds no message and leaves the status text "Server Working" from the start
  // before.
  form.StartServer1Click();
  EXPECT_EQ(prompts_->Messages.size(), 1u);
  EXPECT_EQ(form.ServiceStateText(), "Server Working");

  control_->RequestSucceeds = true;
  // The same sequence for stopping; the log keeps the earlier start line and adds the stop line
  // below it.
  control_->Statuses = {TServiceStatus{TServiceState::StopPending, 1, 5000},
                        TServiceStatus{TServiceState::Stopped, 0, 0}};
  form.StopServer1Click();
  EXPECT_EQ(prompts_->Messages.back(), "Varnel DNS Service Stopped.");
  EXPECT_EQ(form.ServiceStateText(), "Server Stopped");
  EXPECT_EQ(form.LogText(), "Varnel DNS Service Started\nVarnel DNS Service Stopped");

  form.ClearLogClick();
  EXPECT_EQ(form.LogText(), "");
}

// Statistics asks the service and shows the lines of the file it writes, once it is new; a
// service that does not run, or writes nothing within 5 s, is said so.
TEST_F(MainFormTest, StatisticsShowTheLinesTheServiceWrote) {
  TMainForm& form = Open();
  const std::string file = dir_.File("statistics.txt");
  // The file written before the request stands for an older report; the form must wait for a newer
  // one rather than show this.
  WriteFile(file, "Queries: total 1\n");  // an older file, not shown
  // Sleeps are recorded before OnSleep runs, so the file is replaced during the third sleep, and
  // the form reads it after exactly three 100 ms waits.
  control_->OnSleep = [&] {
    // Replaced as the service replaces it: a new file renamed over the old one.
    if (control_->Sleeps.size() == 3) {
      WriteFile(file + ".new",
                "Statistics since the start at 2026-12-13 07:00:00, 5 s ago\n"
                "Queries: total 2, UDP 2, TCP 0\n");
      fs::rename(file + ".new", file);
    }
  };
  form.Statistics1Click();
  EXPECT_EQ(control_->Calls, (std::vector<std::string>{"statistics DNSService"}));
  // Three sleeps of 100 ms each: the new file counts as found on the check after the third.
  EXPECT_EQ(control_->Sleeps, (std::vector<uint32_t>{100, 100, 100}));
  EXPECT_EQ(form.LogText(),
            "Statistics since the start at 2026-12-13 07:00:00, 5 s ago\n"
            "Queries: total 2, UDP 2, TCP 0");
  EXPECT_TRUE(prompts_->Messages.empty());

  // Nothing new: the wait ends after 5 s.
  form.ClearLogClick();
  // With no replacement the form polls until its limit: 50 sleeps of 100 ms, the 5 s the message
  // refers to.
  control_->OnSleep = nullptr;
  control_->Sleeps.clear();
  form.Statistics1Click();
  EXPECT_EQ(control_->Sleeps.size(), 50u);
  EXPECT_EQ(form.LogText(), "Varnel DNS Service wrote no statistics to " + file);

  // A service that does not run cannot be asked.
  form.ClearLogClick();
  // A request that fails ends at once: no sleeps, one message, and the log stays empty.
  control_->RequestSucceeds = false;
  control_->Sleeps.clear();
  form.Statistics1Click();
  EXPECT_TRUE(control_->Sleeps.empty());
  EXPECT_EQ(prompts_->Messages,
            (std::vector<std::string>{
                "The statistics could not be requested: Varnel DNS Service is not running."}));
  EXPECT_EQ(form.LogText(), "");
}

// The rights check comes before the request, so no call reaches the client.
TEST_F(MainFormTest, StatisticsNeedServiceRights) {
  TMainForm& form = Open(false);
  form.Statistics1Click();
  EXPECT_TRUE(control_->Calls.empty());
  EXPECT_EQ(prompts_->Messages,
            (std::vector<std::string>{"You need admin rights for service control"}));
}

// Exit asks first; Cancel keeps the window visible and the connections open.
TEST_F(MainFormTest, CloseQuestionKeepsOrClosesTheConnections) {
  TMainForm& form = Open();
  form.show();
  prompts_->Answers = {TMessageResult::Cancel};
  form.Exit1Click();
  ASSERT_EQ(prompts_->Questions.size(), 1u);
  EXPECT_EQ(prompts_->Questions[0].Text, "Are you sure want to close?");
  EXPECT_EQ(prompts_->Questions[0].Kind, TMessageKind::Warning);
  EXPECT_EQ(prompts_->Questions[0].Buttons, TMessageButtons::OkCancel);
  EXPECT_TRUE(form.isVisible());
  EXPECT_NE(form.QCon(), nullptr);

  // close() asks the same question, and Ok lets the window close and releases all three database
  // connections.
  prompts_->Answers = {TMessageResult::Ok};
  form.close();
  EXPECT_FALSE(form.isVisible());
  EXPECT_EQ(form.QCon(), nullptr);
  EXPECT_EQ(form.ConfigCon(), nullptr);
  EXPECT_EQ(form.GeoipCon(), nullptr);
}

// Answering No leaves both rows and shows no message.
TEST_F(MainFormTest, DeleteQueriesDatabaseTwice) {
  TMainForm& form = Open();
  test::AddQueries(*form.QCon(), {{"2026-01-01 10:00:00", "10.0.0.1", "A", "a.test"},
                                  {"2026-01-01 10:00:00", "10.0.0.2", "A", "b.test"}});
  prompts_->Answers = {TMessageResult::No};
  form.DeleteQueriesDatabase1Click();
  EXPECT_EQ(LoggedRows(), 2);
  EXPECT_EQ(prompts_->Questions.at(0).Text,
            "Are you sure want to delete all records from database?");
  EXPECT_EQ(prompts_->Questions.at(0).Buttons, TMessageButtons::YesNo);
  EXPECT_TRUE(prompts_->Messages.empty());

  // Runs twice so that a second delete after a refill must also empty the table and shrink the
  // file.
  for (int run = 0; run < 2; ++run) {
    // Enough rows to fill many pages, which the compaction gives back.
    std::vector<test::TLoggedQuery> rows(
        3000, {"2026-01-01 10:00:00", "10.0.0.3", "A", std::string(60, 'x') + ".test"});
    test::AddQueries(*form.QCon(), rows);
    auto sizeBefore = fs::file_size(dir_.File("query.db"));
    prompts_->Answers = {TMessageResult::Yes};
    form.DeleteQueriesDatabase1Click();
    EXPECT_EQ(prompts_->Messages.back(), "Queries deleted!");
    EXPECT_EQ(LoggedRows(), 0);
    EXPECT_LT(fs::file_size(dir_.File("query.db")) * 4, sizeBefore);
  }
  EXPECT_EQ(prompts_->Messages.size(), 2u);
  // The service's log line is not written: the service is not stopped.
  EXPECT_EQ(form.LogText().find("Server Stopped"), std::string::npos);

  // The reports show no rows after it.
  prompts_->Answers = {TMessageResult::Yes};
  form.DeleteQueriesDatabase1Click();
  form.DomainBasedQueryReport1Click();
  ASSERT_EQ(prompts_->Reports.size(), 1u);
  EXPECT_EQ(prompts_->Reports[0].Data().RowCount(), 0);
}

// A missing dnsquery table makes the delete fail, and the form reports that with its own fixed
// message.
TEST_F(MainFormTest, DeleteQueriesDatabaseWithoutTheTable) {
  SqliteDatabase(dir_.File("query.db")).Execute("drop table dnsquery");
  TMainForm& form = Open();
  prompts_->Answers = {TMessageResult::Yes};
  form.DeleteQueriesDatabase1Click();
  EXPECT_EQ(prompts_->Messages, (std::vector<std::string>{"Table can not deleted"}));
}

TEST_F(MainFormTest, DeleteCacheFolderKeepsTheHandedZones) {
  // The cache holds a plain file, a hidden file in a subfolder and a link to a folder outside, so
  // the delete must handle nesting, dot files and links.
  fs::create_directories(dir_.Path() / "Zones" / "Cached" / "deeper");
  fs::create_directories(dir_.Path() / "Zones" / "Handed");
  std::ofstream(dir_.Path() / "Zones" / "Cached" / "example.com.a") << "cached\n";
  std::ofstream(dir_.Path() / "Zones" / "Cached" / "deeper" / ".hidden") << "x\n";
  std::ofstream(dir_.Path() / "Zones" / "Handed" / "example.org") << "zone\n";
  // A link inside the cache is removed as a link; its target stays.
  fs::create_directories(dir_.Path() / "elsewhere");
  std::ofstream(dir_.Path() / "elsewhere" / "keep.txt") << "keep\n";
  fs::create_directory_symlink(dir_.Path() / "elsewhere",
                               dir_.Path() / "Zones" / "Cached" / "link");

  TMainForm& form = Open();
  // Answering No deletes nothing and shows no message.
  prompts_->Answers = {TMessageResult::No};
  form.Options1Click();
  EXPECT_TRUE(fs::exists(dir_.Path() / "Zones" / "Cached" / "example.com.a"));
  EXPECT_EQ(prompts_->Questions.at(0).Text, "Are you sure want to delete zone cache?");
  EXPECT_TRUE(prompts_->Messages.empty());

  prompts_->Answers = {TMessageResult::Yes};
  // Yes removes the whole Cached folder while Handed and the link's target stay.
  form.Options1Click();
  EXPECT_FALSE(fs::exists(dir_.Path() / "Zones" / "Cached"));
  EXPECT_TRUE(fs::exists(dir_.Path() / "Zones" / "Handed" / "example.org"));
  EXPECT_TRUE(fs::exists(dir_.Path() / "elsewhere" / "keep.txt"));
  EXPECT_EQ(prompts_->Messages, (std::vector<std::string>{"Zones cache folder deleted!"}));

  // Nothing to delete: the message comes all the same.
  prompts_->Answers = {TMessageResult::Yes};
  form.Options1Click();
  EXPECT_EQ(prompts_->Messages.size(), 2u);
}

TEST_F(MainFormTest, ReportsReachThePreview) {
  TMainForm& form = Open();
  test::AddQueries(*form.QCon(), {{"2026-01-01 10:00:00", "10.0.0.1", "A", "a.test"},
                                  {"2026-01-01 10:00:01", "10.0.0.1", "MX", "a.test"},
                                  {"2026-01-01 10:00:02", "192.168.1.1", "A", "b.test"}});
  test::AddGeoRange(*form.GeoipCon(), 167772160, 184549375, "TN", "Ten Net");

  form.DomainBasedQueryReport1Click();
  form.MostActiveIPAddresses1Click();
  ASSERT_EQ(prompts_->Reports.size(), 2u);
  EXPECT_EQ(prompts_->Reports[0].Template().Name, "MAct100DomReport");
  // Two distinct domains, a.test and b.test, give two rows.
  EXPECT_EQ(prompts_->Reports[0].Data().RowCount(), 2);
  EXPECT_EQ(prompts_->Reports[1].Template().Name, "MAct100IPAdrReport");
  EXPECT_EQ(prompts_->Reports[1].Data().Value(0, "countrycode"), "TN");
  EXPECT_EQ(prompts_->Reports[1].Data().Value(1, "countrycode"), "");

  prompts_->InputAnswer = "10.0.0.1";
  form.IPBasedQueryReport1Click();
  ASSERT_EQ(prompts_->Inputs.size(), 1u);
  EXPECT_EQ(prompts_->Inputs[0].Caption, "IP Based Report ");
  EXPECT_EQ(prompts_->Inputs[0].Prompt, "Enter the IP Number:");
  EXPECT_EQ(prompts_->Inputs[0].Default, "0.0.0.0");
  ASSERT_EQ(prompts_->Reports.size(), 3u);
  EXPECT_EQ(prompts_->Reports[2].Template().Name, "IPBased1000Records");
  EXPECT_EQ(prompts_->Reports[2].Data().RowCount(), 2);

  // "0.0.0.0" and Cancel show nothing; an address that never asked shows an empty report.
  prompts_->InputAnswer = "0.0.0.0";
  form.IPBasedQueryReport1Click();
  prompts_->InputAnswer.reset();
  form.IPBasedQueryReport1Click();
  EXPECT_EQ(prompts_->Reports.size(), 3u);
  prompts_->InputAnswer = "10.1.1.1";
  form.IPBasedQueryReport1Click();
  ASSERT_EQ(prompts_->Reports.size(), 4u);
  EXPECT_EQ(prompts_->Reports[3].Data().RowCount(), 0);
  EXPECT_TRUE(prompts_->Messages.empty());
}

// With both tables dropped, the domain report fails and its message begins with the fixed prefix
// and names the missing table.
TEST_F(MainFormTest, ReportErrorsAreShown) {
  SqliteDatabase(dir_.File("query.db")).Execute("drop table dnsquery");
  SqliteDatabase(dir_.File("geoip.db")).Execute("drop table geo");
  TMainForm& form = Open();
  form.DomainBasedQueryReport1Click();
  ASSERT_EQ(prompts_->Messages.size(), 1u);
  EXPECT_EQ(prompts_->Messages[0].rfind("There was an error: ", 0), 0u) << prompts_->Messages[0];
  EXPECT_NE(prompts_->Messages[0].find("dnsquery"), std::string::npos);

  // The country report shows the plain error text: a bad address, then a missing geo table.
  form.QCon()->Execute("create table dnsquery (rectime text, peerip text, type text, domain text)");
  // "10.0.0" has three parts, so converting it raises the address error, whose text is shown as it
  // stands.
  test::AddQueries(*form.QCon(), {{"2026-01-01 10:00:00", "10.0.0", "A", "a.test"}});
  form.MostActiveIPAddresses1Click();
  EXPECT_EQ(prompts_->Messages.back(), "Invalid IP4 Address string");
  form.QCon()->Execute("delete from dnsquery");
  test::AddQueries(*form.QCon(), {{"2026-01-01 10:00:00", "10.0.0.1", "A", "a.test"}});
  // With a valid address the lookup reaches the dropped geo table; in both failures no report is
  // handed to the preview.
  form.MostActiveIPAddresses1Click();
  EXPECT_NE(prompts_->Messages.back().find("geo"), std::string::npos) << prompts_->Messages.back();
  EXPECT_TRUE(prompts_->Reports.empty());
}

TEST_F(MainFormTest, ServerConfigurationSavesThroughTheMainWindow) {
  TMainForm& form = Open();
  // The callback stands in for the user: FormShow loads the settings, the bind address is changed
  // and Button1Click saves and closes, giving the dialog's result back.
  prompts_->OnDialog = [](QDialog& dialog) {
    auto& config = dynamic_cast<TServerConfigForm&>(dialog);
    config.FormShow();
    config.LabeledEdit2()->setText("127.0.0.1");
    config.Button1Click();
    return dialog.result();
  };
  form.ServerConfiguration1Click();
  EXPECT_EQ(prompts_->DialogTitles, (std::vector<std::string>{"DNS Server Configuration "}));
  // Only the bind address was edited, yet the port reads "53" after the save.
  EXPECT_EQ(form.get_val_from_config(kBindAddressKey), "127.0.0.1");
  EXPECT_EQ(form.get_val_from_config(kPortNumberKey), "53");
}

TEST_F(MainFormTest, HelpCommandsAndAboutBox) {
  TMainForm& form = Open();
  std::vector<std::string> texts;
  // Every label of the About box is collected so the test can look for the product name and
  // release line among them.
  prompts_->OnDialog = [&texts](QDialog& dialog) {
    for (QLabel* label : dialog.findChildren<QLabel*>())
      texts.push_back(label->text().toStdString());
    return QDialog::Accepted;
  };
  form.About1Click();
  EXPECT_EQ(prompts_->DialogTitles, (std::vector<std::string>{"About"}));
  EXPECT_NE(std::find(texts.begin(), texts.end(), "DNS Caching Server"), texts.end());
  EXPECT_NE(std::find(texts.begin(), texts.end(), "Release Number : 1.3dadi"), texts.end());

  form.Checknew1Click();
  form.SupportForum1Click();
  // Both help commands open the local help page in the program directory, each with its own
  // section anchor.
  std::string help = "file://" + dir_.File("DERIdez.html");
  EXPECT_EQ(prompts_->OpenedUrls, (std::vector<std::string>{help + "#updates", help + "#support"}));
}

// The help links of a program directory whose name is not ASCII (UTF-8 on this system) lead to
// the shipped help page and to sections it holds.
TEST(MainFormHelp, LinksOpenTheHelpSectionsFromANonAsciiDirectory) {
  App();
  TTempDir root;
  // "j\xC3\xBCrgen" is the UTF-8 byte form of the folder name, written out as bytes so the path
  // does not depend on how the source file is encoded.
  const fs::path program = root.Path() / "j\xC3\xBCrgen" / "varnel";
  fs::create_directories(program);
  test::CreateProgramDatabases(program);
  // The shipped help page is copied in so the anchors checked below can be found in it.
  fs::copy_file(fs::path(VARNEL_BIN_DIR) / "DERIdez.html", program / "DERIdez.html");
  const std::string page = ReadFile(program / "DERIdez.html");

  auto owned = std::make_unique<TFakePrompts>();
  TFakePrompts& prompts = *owned;
  TMainForm form(program.string(), std::move(owned), std::make_unique<TFakeServiceClient>());
  form.Checknew1Click();
  form.SupportForum1Click();
  // Button2 of the configuration dialog opens the help page without an anchor, giving the third
  // link with its empty fragment.
  prompts.OnDialog = [](QDialog& dialog) {
    dialog.findChild<QPushButton*>(QStringLiteral("Button2"))->click();
    return QDialog::Rejected;
  };
  form.ServerConfiguration1Click();

  const std::vector<std::string> sections = {"updates", "support", ""};
  ASSERT_EQ(prompts.OpenedUrls.size(), sections.size());
  for (size_t i = 0; i < sections.size(); ++i) {
    const std::string& link = prompts.OpenedUrls[i];
    SCOPED_TRACE(link);
    // Percent-encoded ASCII, as the desktop's open action takes it.
    EXPECT_NE(link.find("/j%C3%BCrgen/varnel/DERIdez.html"), std::string::npos);
    // StrictMode rejects malformed links, and converting back with QFile::encodeName must give the
    // exact bytes of the program path.
    const QUrl url = QUrl::fromEncoded(QByteArray::fromStdString(link), QUrl::StrictMode);
    ASSERT_TRUE(url.isValid());
    EXPECT_EQ(QFile::encodeName(url.toLocalFile()).toStdString(),
              (program / "DERIdez.html").string());
    EXPECT_EQ(url.fragment().toStdString(), sections[i]);
    // Each non-empty fragment must match an id in the page, so the links lead to sections it
    // really holds.
    if (!sections[i].empty()) {
      EXPECT_NE(page.find("id=\"" + sections[i] + "\""), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace varnel
