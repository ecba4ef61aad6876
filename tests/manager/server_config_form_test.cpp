/*
 * Drives the DNS server configuration dialog against a real settings table in a temporary SQLite
 * file, with prompts and opened links captured by a fake. Open() builds the form and runs
 * FormShow, which fills the controls from the store. Clicks or direct handler calls then write
 * back through TDatabaseStore into the same table, which the tests read with get_val_from_config
 * or test::SettingsRows. The tests fix the defaults, the save order and key set, the preset menu,
 * cancel, a failing boolean conversion, the help link and the server list's layout.
 */
#include "manager/server_config_form.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QFont>
#include <QLayout>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>

#include "platform/settings.h"
#include "test_support.h"

namespace varnel {
namespace {

using test::App;
using test::TFakePrompts;
using test::TTempDir;

// The settings database behind the dialog, as the main window offers it.
class TDatabaseStore : public TConfigStore {
 public:
  // Holds only a reference, so the database must outlive the store. The fixture declares db_
  // before store_ for this reason.
  explicit TDatabaseStore(SqliteDatabase& db) : db_(db) {}
  std::string get_val_from_config(const std::string& key) override {
    return varnel::get_val_from_config(db_, key);
  }
  void write_to_config(const std::string& key, const std::string& value) override {
    varnel::write_to_config(db_, key, value);
  }

 private:
  SqliteDatabase& db_;
};

class ServerConfigFormTest : public ::testing::Test {
 protected:
  // Members initialise in declaration order: dir_ exists before its file is opened, and db_ before
  // store_ binds to it. The settings table starts empty.
  ServerConfigFormTest() : db_(dir_.File("varnel.dll")), store_(db_) {
    App();
    db_.Execute("create table settings (key text, value text)");
  }

  // FormShow must run before the controls are read, because it is the step that fills them from
  // the store.
  std::unique_ptr<TServerConfigForm> Open() {
    auto form = std::make_unique<TServerConfigForm>(store_, prompts_, dir_.File("DERIdez.html"));
    form->FormShow();
    return form;
  }

  TTempDir dir_;
  SqliteDatabase db_;
  TDatabaseStore store_;
  TFakePrompts prompts_;
};

// With no rows, both check boxes default to checked and the server list shows "-1". Saving writes
// six keys in a fixed order, with checked stored as "-1".
TEST_F(ServerConfigFormTest, EmptyTableShowsDefaultsAndOkStoresThemInOrder) {
  auto form = Open();
  EXPECT_EQ(form->windowTitle().toStdString(), "DNS Server Configuration ");
  EXPECT_EQ(form->LabeledEdit1()->text().toStdString(), "53");
  EXPECT_EQ(form->LabeledEdit2()->text().toStdString(), "0.0.0.0");
  EXPECT_TRUE(form->CheckBox1()->isChecked());
  EXPECT_TRUE(form->CheckBox2()->isChecked());
  EXPECT_TRUE(form->CheckBox4()->isChecked());
  EXPECT_EQ(form->Memo1()->toPlainText().toStdString(), "-1");

  form->Button1()->click();
  EXPECT_EQ(form->result(), QDialog::Accepted);
  EXPECT_EQ(test::SettingsRows(db_),
            (std::vector<std::string>{"DNS_Server_Port_Number=53", "DNS_Server_Bind_Adr=0.0.0.0",
                                      "DNS_Server_Use_Recursive=-1", "DNS_Server_Use_Caching=-1",
                                      "DNS_Server_DNS_Servers=-1", "DNS_Server_SavetoDB=-1"}));
  // A clean save raises no prompt.
  EXPECT_TRUE(prompts_.Messages.empty());
}

// A stored "0" leaves its box unchecked while "True" checks it. CRLF in the stored server list
// shows as LF in the memo.
TEST_F(ServerConfigFormTest, StoredValuesAreShownAndEditsSaved) {
  write_to_config(db_, kPortNumberKey, "5353");
  write_to_config(db_, kBindAddressKey, "127.0.0.1");
  write_to_config(db_, kUseRecursiveKey, "0");
  write_to_config(db_, kUseCachingKey, "True");
  write_to_config(db_, kDnsServersKey, "1.1.1.1\r\n9.9.9.9");
  write_to_config(db_, kSaveToDbKey, "-1");
  auto form = Open();
  EXPECT_EQ(form->LabeledEdit1()->text().toStdString(), "5353");
  EXPECT_EQ(form->LabeledEdit2()->text().toStdString(), "127.0.0.1");
  EXPECT_FALSE(form->CheckBox1()->isChecked());
  EXPECT_TRUE(form->CheckBox2()->isChecked());
  EXPECT_EQ(form->Memo1()->toPlainText().toStdString(), "1.1.1.1\n9.9.9.9");

  // Surrounding spaces are trimmed, so the port is saved as "54".
  form->LabeledEdit1()->setText("  54 ");
  form->CheckBox4()->setChecked(false);
  // The trailing newline is dropped and lines are saved joined by CRLF.
  form->Memo1()->setPlainText("1.1.1.1\n9.9.9.9\n");
  form->Button1Click();
  EXPECT_EQ(get_val_from_config(db_, kPortNumberKey), "54");
  EXPECT_EQ(get_val_from_config(db_, kSaveToDbKey), "0");
  EXPECT_EQ(get_val_from_config(db_, kUseRecursiveKey), "0");
  EXPECT_EQ(get_val_from_config(db_, kDnsServersKey), "1.1.1.1\r\n9.9.9.9");
  // Saving updates the rows of the keys; it adds none.
  EXPECT_EQ(test::SettingsRows(db_).size(), 6u);
}

TEST_F(ServerConfigFormTest, PresetsAppendTheirPairInMenuOrder) {
  // Trailing spaces are part of the captions.
  const char* captions[] = {"Level3 ",
                            "Google ",
                            "Securly",
                            "Comodo",
                            "OpenDNS ",
                            "DNS Advantage",
                            "Norton ConnectSafe",
                            "GreenTeamDNS",
                            "SafeDNS",
                            "OpenNIC",
                            "Public-Root"};
  auto form = Open();
  auto items = form->ReadyListMenu()->actions();
  ASSERT_EQ(items.size(), 11);
  for (int i = 0; i < 11; ++i)
    EXPECT_EQ(items[i]->text().toStdString(), captions[i]);

  // With the memo empty, the chosen preset's pair is its whole content.
  form->Memo1()->clear();
  items[1]->trigger();  // "Google "
  form->Button1Click();
  EXPECT_EQ(get_val_from_config(db_, kDnsServersKey), "8.8.8.8\r\n8.8.4.4");

  // Presets append without checking for duplicates.
  items[1]->trigger();  // chosen twice: listed twice
  items[10]->trigger();
  EXPECT_EQ(form->Memo1()->toPlainText().toStdString(),
            "8.8.8.8\n8.8.4.4\n8.8.8.8\n8.8.4.4\n199.5.157.131\n208.71.35.137");
}

TEST_F(ServerConfigFormTest, PresetAfterTheDefaultTextKeepsIt) {
  auto form = Open();
  form->ChoosePreset(0);
  // The default "-1" stays, and the pair follows it on new CRLF-separated lines.
  EXPECT_EQ(form->MemoText(), "-1\r\n209.244.0.3\r\n209.244.0.4");
}

// Cancel discards both the edited port and the added preset, so the table stays empty.
TEST_F(ServerConfigFormTest, CancelWritesNothing) {
  auto form = Open();
  form->LabeledEdit1()->setText("99");
  form->ChoosePreset(3);
  form->Button3()->click();
  EXPECT_EQ(form->result(), QDialog::Rejected);
  EXPECT_TRUE(test::SettingsRows(db_).empty());
}

// "yes" cannot be read as a boolean. The form shows exactly one prompt and skips the later filling
// steps, so the memo stays empty even though servers are stored.
TEST_F(ServerConfigFormTest, BooleanThatCannotBeConvertedStopsTheFilling) {
  write_to_config(db_, kUseCachingKey, "yes");
  write_to_config(db_, kDnsServersKey, "8.8.8.8");
  write_to_config(db_, kSaveToDbKey, "0");
  auto form = Open();
  ASSERT_EQ(prompts_.Messages.size(), 1u);
  EXPECT_EQ(prompts_.Messages[0], "'yes' is not a valid boolean value");
  // Steps after the failing one did not run.
  EXPECT_TRUE(form->Memo1()->toPlainText().isEmpty());
  EXPECT_FALSE(form->CheckBox4()->isChecked());
}

TEST_F(ServerConfigFormTest, MoreInformationOpensTheHelpPage) {
  auto form = Open();
  form->Button2()->click();
  ASSERT_EQ(prompts_.OpenedUrls.size(), 1u);
  // The link is a file URL built from the path given to the constructor.
  EXPECT_EQ(prompts_.OpenedUrls[0], "file://" + dir_.File("DERIdez.html"));
  EXPECT_EQ(form->Button2()->text().toStdString(), "More Information About DNS Cache Server");
}

// The server list spans its frame from side to side, also when larger text widens the dialog.
TEST_F(ServerConfigFormTest, ServerListFillsItsFrame) {
  // Size 0 keeps the default font; 22 pixels widens the dialog.
  for (int pixels : {0, 22}) {
    auto form = Open();
    if (pixels > 0) {
      QFont larger = form->font();
      larger.setPixelSize(pixels);
      form->setFont(larger);
    }
    form->show();
    QApplication::processEvents();
    QWidget* frame = form->Memo1()->parentWidget();
    const QRect inside = frame->layout()->contentsRect();
    EXPECT_EQ(form->Memo1()->geometry().left(), inside.left()) << pixels;
    EXPECT_EQ(form->Memo1()->geometry().right(), inside.right()) << pixels;
    // Requires a usable width as well as edge-to-edge placement.
    EXPECT_GE(form->Memo1()->width(), 360) << pixels;
    form->hide();
  }
}

}  // namespace
}  // namespace varnel
