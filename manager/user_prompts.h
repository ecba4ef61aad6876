#pragma once
// Everything the manager asks of the user or hands to the desktop goes through this interface,
// so that tests can answer the questions and see the messages.

#include <string>

class QDialog;
class QWidget;

namespace varnel {

class TReportDocument;

enum class TMessageKind { Warning, Error, Information, Confirmation };

// The buttons a question offers, and the one the user pressed.
enum class TMessageButtons { OkCancel, YesNo };
enum class TMessageResult { Ok, Cancel, Yes, No };

class TUserPrompts {
 public:
  virtual ~TUserPrompts() = default;

  // A plain message box with one OK button.
  virtual void ShowMessage(const std::string& text) = 0;
  // A question; closing the box without a button counts as Cancel or No.
  virtual TMessageResult MessageDlg(const std::string& text, TMessageKind kind,
                                    TMessageButtons buttons) = 0;
  // A one-line input box; Cancel returns `defaultText`.
  virtual std::string InputBox(const std::string& caption, const std::string& prompt,
                               const std::string& defaultText) = 0;
  // Runs a dialog modally and returns QDialog::exec's result.
  virtual int ExecDialog(QDialog& dialog) = 0;
  // Shows a prepared report in the modal preview window.
  virtual void ShowReport(const TReportDocument& report) = 0;
  // The desktop's "open" action for a web address or a local file, given as percent-encoded
  // text (LocalFileUrl).
  virtual void OpenUrl(const std::string& url) = 0;
};

// The address of the local file `path` (in the system's file name encoding), with the section
// anchor `fragment` when it is not empty, as the percent-encoded text OpenUrl takes.
std::string LocalFileUrl(const std::string& path, const std::string& fragment = {});

// The real boxes and windows, owned by `parent`'s window.
class TQtUserPrompts : public TUserPrompts {
 public:
  explicit TQtUserPrompts(QWidget* parent = nullptr) : parent_(parent) {}
  void SetParent(QWidget* parent) { parent_ = parent; }

  void ShowMessage(const std::string& text) override;
  TMessageResult MessageDlg(const std::string& text, TMessageKind kind,
                            TMessageButtons buttons) override;
  std::string InputBox(const std::string& caption, const std::string& prompt,
                       const std::string& defaultText) override;
  int ExecDialog(QDialog& dialog) override;
  void ShowReport(const TReportDocument& report) override;
  void OpenUrl(const std::string& url) override;

 private:
  QWidget* parent_;
};

}  // namespace varnel
