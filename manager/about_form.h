#pragma once
// The About box: product picture, logo, title and release number.

#include <QDialog>

class QPushButton;

namespace varnel {

inline constexpr const char* kReleaseNumber = "1.3dadi";

class TAboutForm : public QDialog {
  Q_OBJECT

 public:
  explicit TAboutForm(QWidget* parent = nullptr);
  QPushButton* OkButton() const { return okButton_; }

 private:
  QPushButton* okButton_ = nullptr;
};

}  // namespace varnel
