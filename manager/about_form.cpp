/*
 * Builds the fixed-size About dialog on a grid. The product picture spans rows 0 to 2 of column 0,
 * and the logo, bold title and release number stack in column 1. An OK button centred across both
 * columns on row 3 closes the dialog through accept.
 */
#include "manager/about_form.h"

#include <QFont>
#include <QGridLayout>
#include <QLabel>
#include <QPushButton>

#include "manager/artwork.h"

namespace varnel {

TAboutForm::TAboutForm(QWidget* parent) : QDialog(parent) {
  setWindowTitle(QStringLiteral("About"));
  auto* layout = new QGridLayout(this);
  // SetFixedSize pins the dialog to its layout's size hint, so it cannot be resized.
  layout->setSizeConstraint(QLayout::SetFixedSize);
  layout->setHorizontalSpacing(16);

  auto* product = new QLabel(this);
  product->setPixmap(ProductPicture());
  layout->addWidget(product, 0, 0, 3, 1, Qt::AlignTop);

  auto* logo = new QLabel(this);
  logo->setPixmap(LogoPicture());
  layout->addWidget(logo, 0, 1);

  auto* title = new QLabel(QStringLiteral("DNS Caching Server"), this);
  title->setObjectName(QStringLiteral("Title"));
  QFont titleFont = title->font();
  titleFont.setPixelSize(24);
  titleFont.setBold(true);
  title->setFont(titleFont);
  layout->addWidget(title, 1, 1);

  auto* release =
      new QLabel(QStringLiteral("Release Number : ") + QString::fromLatin1(kReleaseNumber), this);
  release->setObjectName(QStringLiteral("ReleaseNumber"));
  layout->addWidget(release, 2, 1);

  okButton_ = new QPushButton(QStringLiteral("OK"), this);
  // As the default button, it is triggered by Enter.
  okButton_->setDefault(true);
  layout->addWidget(okButton_, 3, 0, 1, 2, Qt::AlignHCenter);
  connect(okButton_, &QPushButton::clicked, this, &QDialog::accept);
}

}  // namespace varnel
