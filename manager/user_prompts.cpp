/*
 * Implements TUserPrompts with modal Qt message boxes, input dialogs and the report preview, each
 * parented to parent_, and converts text between std::string and QString as Latin-1. LocalFileUrl
 * builds the percent-encoded file address that OpenUrl parses back.
 */
#include "manager/user_prompts.h"

#include <QDesktopServices>
#include <QDialog>
#include <QFile>
#include <QInputDialog>
#include <QMessageBox>
#include <QUrl>

#include "manager/application_setup.h"
#include "manager/report_preview.h"

namespace varnel {

std::string LocalFileUrl(const std::string& path, const std::string& fragment) {
  QUrl url = QUrl::fromLocalFile(QFile::decodeName(path.c_str()));
  if (!fragment.empty())
    url.setFragment(QString::fromLatin1(fragment.c_str()));
  return url.toEncoded().toStdString();
}

void TQtUserPrompts::ShowMessage(const std::string& text) {
  QMessageBox box(QMessageBox::NoIcon, QString::fromLatin1(kMessageBoxCaption),
                  QString::fromLatin1(text), QMessageBox::Ok, parent_);
  box.exec();
}

TMessageResult TQtUserPrompts::MessageDlg(const std::string& text, TMessageKind kind,
                                          TMessageButtons buttons) {
  // These defaults already describe the Warning case, so its branch only breaks.
  QMessageBox::Icon icon = QMessageBox::Warning;
  QString title = QStringLiteral("Warning");
  switch (kind) {
    case TMessageKind::Warning:
      break;
    case TMessageKind::Error:
      icon = QMessageBox::Critical;
      title = QStringLiteral("Error");
      break;
    case TMessageKind::Information:
      icon = QMessageBox::Information;
      title = QStringLiteral("Information");
      break;
    case TMessageKind::Confirmation:
      icon = QMessageBox::Question;
      title = QStringLiteral("Confirm");
      break;
  }
  bool okCancel = buttons == TMessageButtons::OkCancel;
  QMessageBox box(
      icon, title, QString::fromLatin1(text),
      okCancel ? (QMessageBox::Ok | QMessageBox::Cancel) : (QMessageBox::Yes | QMessageBox::No),
      parent_);
  // Escape and closing the box pick Cancel or No, so Ok or Yes come only from those buttons.
  box.setEscapeButton(okCancel ? QMessageBox::Cancel : QMessageBox::No);
  int pressed = box.exec();
  if (okCancel)
    return pressed == QMessageBox::Ok ? TMessageResult::Ok : TMessageResult::Cancel;
  return pressed == QMessageBox::Yes ? TMessageResult::Yes : TMessageResult::No;
}

std::string TQtUserPrompts::InputBox(const std::string& caption, const std::string& prompt,
                                     const std::string& defaultText) {
  bool ok = false;
  QString answer =
      QInputDialog::getText(parent_, QString::fromLatin1(caption), QString::fromLatin1(prompt),
                            QLineEdit::Normal, QString::fromLatin1(defaultText), &ok);
  // Cancel gives back the default text, not an empty string.
  if (!ok)
    return defaultText;
  return answer.toLatin1().toStdString();
}

int TQtUserPrompts::ExecDialog(QDialog& dialog) {
  return dialog.exec();
}

void TQtUserPrompts::ShowReport(const TReportDocument& report) {
  // The preview lives on the stack only while its modal loop runs.
  TReportPreview preview(report, parent_);
  preview.exec();
}

void TQtUserPrompts::OpenUrl(const std::string& url) {
  // fromEncoded reads the percent-encoded text as LocalFileUrl produces it; whether the desktop
  // could open it is not reported.
  QDesktopServices::openUrl(QUrl::fromEncoded(QByteArray::fromStdString(url)));
}

}  // namespace varnel
