#pragma once
// The "DNS Server Configuration " dialog: port, bind address, recursion, caching, query
// logging and the upstream server list with a menu of public resolver pairs.

#include <QDialog>
#include <string>
#include <vector>

#include "manager/config_store.h"
#include "manager/user_prompts.h"

class QCheckBox;
class QLineEdit;
class QMenu;
class QPlainTextEdit;
class QPushButton;

namespace varnel {

struct TDnsServerPreset {
  const char* Caption;
  const char* Primary;
  const char* Secondary;
};

// The eleven presets in menu order; captions keep their trailing blanks.
const std::vector<TDnsServerPreset>& DnsServerPresets();

class TServerConfigForm : public QDialog {
  Q_OBJECT

 public:
  // `helpFile` is the full path of the help page opened by Button2.
  TServerConfigForm(TConfigStore& config, TUserPrompts& prompts, std::string helpFile,
                    QWidget* parent = nullptr);

  // Fills the controls from the settings (run when the dialog is shown).
  void FormShow();
  // OK: saves the six settings in order, then closes.
  void Button1Click();
  // Cancel: closes without saving.
  void Button3Click();
  // Opens the help page.
  void Button2Click();
  // Appends preset `index`'s two addresses to the server list.
  void ChoosePreset(int index);

  QLineEdit* LabeledEdit1() const { return labeledEdit1_; }
  QLineEdit* LabeledEdit2() const { return labeledEdit2_; }
  QCheckBox* CheckBox1() const { return checkBox1_; }
  QCheckBox* CheckBox2() const { return checkBox2_; }
  QCheckBox* CheckBox4() const { return checkBox4_; }
  QPlainTextEdit* Memo1() const { return memo1_; }
  QMenu* ReadyListMenu() const { return readyListMenu_; }
  QPushButton* Button1() const { return button1_; }
  QPushButton* Button2() const { return button2_; }
  QPushButton* Button3() const { return button3_; }

  // The server list as stored: lines joined with CR LF.
  std::string MemoText() const;
  void SetMemoText(const std::string& text);

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void BuildControls();
  void AppendMemoLine(const std::string& line);

  TConfigStore& config_;
  TUserPrompts& prompts_;
  std::string helpFile_;
  bool filled_ = false;
  QLineEdit* labeledEdit1_ = nullptr;
  QLineEdit* labeledEdit2_ = nullptr;
  QCheckBox* checkBox1_ = nullptr;
  QCheckBox* checkBox2_ = nullptr;
  QCheckBox* checkBox4_ = nullptr;
  QPlainTextEdit* memo1_ = nullptr;
  QMenu* readyListMenu_ = nullptr;
  QPushButton* button1_ = nullptr;
  QPushButton* button2_ = nullptr;
  QPushButton* button3_ = nullptr;
};

}  // namespace varnel
