/*
 * Builds a fixed-size dialog for the DNS service's settings and moves six values between its
 * controls and a TConfigStore. The controls are created in the constructor and filled from the
 * store on the first show. They are written back in a fixed order only when OK is pressed; Cancel
 * closes without writing. The server list is a plain-text box stored with CR LF line breaks, and a
 * right-click menu built from DnsServerPresets appends a preset's two addresses to it.
 */
#include "manager/server_config_form.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <exception>

#include "manager/artwork.h"
#include "platform/settings.h"

namespace varnel {

namespace {

// Each char becomes the character with the same code, so any byte string converts without loss.
QString Latin1(const std::string& text) {
  return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
}

// Qt's Latin-1 conversion is lossy for characters outside Latin-1.
std::string ToLatin1(const QString& text) {
  return text.toLatin1().toStdString();
}

// Checked is stored as "-1" and unchecked as "0".
const char* BoolText(bool checked) {
  return checked ? "-1" : "0";
}

}  // namespace

const std::vector<TDnsServerPreset>& DnsServerPresets() {
  // Built on the first call and kept for the program's life, so the returned reference stays
  // valid; captions appear in the menu exactly as written, trailing blanks included.
  static const std::vector<TDnsServerPreset> presets = {
      {"Level3 ", "209.244.0.3", "209.244.0.4"},
      {"Google ", "8.8.8.8", "8.8.4.4"},
      {"Securly", "184.169.143.224", "184.169.161.155"},
      {"Comodo", "8.26.56.26", "8.20.247.20"},
      {"OpenDNS ", "208.67.222.222", "208.67.220.220"},
      {"DNS Advantage", "156.154.70.1", "156.154.71.1"},
      {"Norton ConnectSafe", "198.153.192.40", "198.153.194.40"},
      {"GreenTeamDNS", "81.218.119.11", "209.88.198.133"},
      {"SafeDNS", "195.46.39.39", "195.46.39.40"},
      {"OpenNIC", "216.87.84.211", "23.90.4.6"},
      {"Public-Root", "199.5.157.131", "208.71.35.137"},
  };
  return presets;
}

// Only builds the controls; they stay empty until the first show, when FormShow reads the store.
TServerConfigForm::TServerConfigForm(TConfigStore& config, TUserPrompts& prompts,
                                     std::string helpFile, QWidget* parent)
    : QDialog(parent), config_(config), prompts_(prompts), helpFile_(std::move(helpFile)) {
  setWindowTitle(QStringLiteral("DNS Server Configuration "));
  BuildControls();
}

void TServerConfigForm::BuildControls() {
  auto* root = new QVBoxLayout(this);
  root->setSizeConstraint(QLayout::SetFixedSize);

  auto* edits = new QGridLayout;
  labeledEdit1_ = new QLineEdit(this);
  labeledEdit1_->setObjectName(QStringLiteral("LabeledEdit1"));
  labeledEdit2_ = new QLineEdit(this);
  labeledEdit2_->setObjectName(QStringLiteral("LabeledEdit2"));
  auto* portLabel = new QLabel(QStringLiteral("Port Number :"), this);
  portLabel->setBuddy(labeledEdit1_);
  auto* bindLabel = new QLabel(QStringLiteral("Bind IP Address :"), this);
  bindLabel->setBuddy(labeledEdit2_);
  edits->addWidget(portLabel, 0, 0);
  edits->addWidget(bindLabel, 0, 1);
  edits->addWidget(labeledEdit1_, 1, 0);
  edits->addWidget(labeledEdit2_, 1, 1);
  // Extra width in the grid goes to the bind address column rather than the port column.
  edits->setColumnStretch(1, 2);
  root->addLayout(edits);

  checkBox1_ = new QCheckBox(QStringLiteral("Use Recursive Queries"), this);
  checkBox1_->setObjectName(QStringLiteral("CheckBox1"));
  checkBox2_ = new QCheckBox(QStringLiteral("Caching Activated"), this);
  checkBox2_->setObjectName(QStringLiteral("CheckBox2"));
  checkBox4_ = new QCheckBox(QStringLiteral("Save Queries to Database"), this);
  checkBox4_->setObjectName(QStringLiteral("CheckBox4"));
  root->addWidget(checkBox1_);
  root->addWidget(checkBox2_);
  root->addWidget(checkBox4_);

  auto* servers = new QGroupBox(QStringLiteral("DNS Servers"), this);
  auto* serversLayout = new QVBoxLayout(servers);
  auto* hint = new QHBoxLayout;
  auto* hintPicture = new QLabel(servers);
  hintPicture->setPixmap(HintPicture());
  hint->addWidget(hintPicture);
  hint->addWidget(new QLabel(QStringLiteral("Hint: Right Click on DNS Server List"), servers));
  hint->addStretch();
  serversLayout->addLayout(hint);
  memo1_ = new QPlainTextEdit(servers);
  memo1_->setObjectName(QStringLiteral("Memo1"));
  memo1_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  memo1_->setLineWrapMode(QPlainTextEdit::NoWrap);
  memo1_->setToolTip(QStringLiteral("Right Click Activated on DNS Server"));
  // As wide as its frame, which the dialog's widest row sets.
  memo1_->setMinimumWidth(360);
  memo1_->setFixedHeight(120);
  serversLayout->addWidget(memo1_);
  root->addWidget(servers);

  readyListMenu_ = new QMenu(this);
  readyListMenu_->setObjectName(QStringLiteral("ReadyListMenu"));
  const auto& presets = DnsServerPresets();
  // Each lambda captures its own copy of the index, so every menu item calls ChoosePreset with its
  // position in the preset list.
  for (size_t i = 0; i < presets.size(); ++i) {
    QAction* item = readyListMenu_->addAction(QString::fromLatin1(presets[i].Caption));
    connect(item, &QAction::triggered, this, [this, i] { ChoosePreset(static_cast<int>(i)); });
  }
  // The custom policy replaces the text box's default edit menu with the preset menu, which popup
  // shows without blocking.
  memo1_->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(memo1_, &QWidget::customContextMenuRequested, this,
          [this](const QPoint& at) { readyListMenu_->popup(memo1_->mapToGlobal(at)); });

  button2_ = new QPushButton(QStringLiteral("More Information About DNS Cache Server"), this);
  button2_->setObjectName(QStringLiteral("Button2"));
  root->addWidget(button2_);

  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  button1_ = new QPushButton(QStringLiteral("OK"), this);
  button1_->setObjectName(QStringLiteral("Button1"));
  button1_->setDefault(true);
  button3_ = new QPushButton(QStringLiteral("Cancel"), this);
  button3_->setObjectName(QStringLiteral("Button3"));
  buttons->addWidget(button1_);
  buttons->addWidget(button3_);
  root->addLayout(buttons);

  connect(button1_, &QPushButton::clicked, this, &TServerConfigForm::Button1Click);
  connect(button2_, &QPushButton::clicked, this, &TServerConfigForm::Button2Click);
  connect(button3_, &QPushButton::clicked, this, &TServerConfigForm::Button3Click);
}

void TServerConfigForm::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // Filling only once keeps what the user typed if the dialog is hidden and shown again.
  if (!filled_)
    FormShow();
}

void TServerConfigForm::FormShow() {
  // Set first, so a later show does not fill the controls again even if a read below throws.
  filled_ = true;
  std::string port = config_.get_val_from_config(kPortNumberKey);
  std::string address = config_.get_val_from_config(kBindAddressKey);
  labeledEdit1_->setText(Latin1(port == kMissingConfigValue ? "53" : port));
  labeledEdit2_->setText(Latin1(address == kMissingConfigValue ? "0.0.0.0" : address));
  // A throw from any of these four reads stops there: later controls keep what they had, and the
  // error text is shown while the dialog stays open.
  try {
    checkBox1_->setChecked(ConfigTextToBool(config_.get_val_from_config(kUseRecursiveKey)));
    checkBox2_->setChecked(ConfigTextToBool(config_.get_val_from_config(kUseCachingKey)));
    SetMemoText(config_.get_val_from_config(kDnsServersKey));
    checkBox4_->setChecked(ConfigTextToBool(config_.get_val_from_config(kSaveToDbKey)));
  } catch (const std::exception& error) {
    prompts_.ShowMessage(error.what());
  }
}

void TServerConfigForm::Button1Click() {
  // The edits' text is stored as typed; nothing here checks the port or the address.
  config_.write_to_config(kPortNumberKey, ToLatin1(labeledEdit1_->text()));
  config_.write_to_config(kBindAddressKey, ToLatin1(labeledEdit2_->text()));
  config_.write_to_config(kUseRecursiveKey, BoolText(checkBox1_->isChecked()));
  config_.write_to_config(kUseCachingKey, BoolText(checkBox2_->isChecked()));
  config_.write_to_config(kDnsServersKey, MemoText());
  config_.write_to_config(kSaveToDbKey, BoolText(checkBox4_->isChecked()));
  // Closes as accepted only after all six writes have returned.
  accept();
}

void TServerConfigForm::Button3Click() {
  reject();
}

void TServerConfigForm::Button2Click() {
  prompts_.OpenUrl(LocalFileUrl(helpFile_));
}

void TServerConfigForm::ChoosePreset(int index) {
  // at throws std::out_of_range for an index outside the list; the menu only passes indexes 0 to
  // size minus one.
  const auto& preset = DnsServerPresets().at(static_cast<size_t>(index));
  AppendMemoLine(preset.Primary);
  AppendMemoLine(preset.Secondary);
}

std::string TServerConfigForm::MemoText() const {
  QString text = memo1_->toPlainText();
  // The box separates lines with LF, while the stored text uses CR LF, so "a\nb" is saved as
  // "a\r\nb", with no break added after the last line.
  text.replace(QLatin1Char('\n'), QStringLiteral("\r\n"));
  return ToLatin1(text);
}

void TServerConfigForm::SetMemoText(const std::string& text) {
  QString lines = Latin1(text);
  // CR LF must be replaced before a lone CR; in the other order each CR LF would become two LFs
  // and show an empty line between entries.
  lines.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  lines.replace(QLatin1Char('\r'), QLatin1Char('\n'));
  memo1_->setPlainText(lines);
}

void TServerConfigForm::AppendMemoLine(const std::string& line) {
  // Like adding a line to a list of lines: a final line break does not leave an empty line.
  QString text = memo1_->toPlainText();
  // An empty box gets no leading break; text "x" becomes "x\n" before the line is added, and text
  // already ending in a break is left as it is.
  if (!text.isEmpty() && !text.endsWith(QLatin1Char('\n')))
    text += QLatin1Char('\n');
  text += Latin1(line);
  // setPlainText also clears the box's undo history.
  memo1_->setPlainText(text);
  // Moving the cursor to the end scrolls the added lines into view.
  memo1_->moveCursor(QTextCursor::End);
}

}  // namespace varnel
