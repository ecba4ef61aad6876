/*
 * Opens the standard print preview for a report. The dialog asks for pages through paintRequested,
 * and the report answers by printing onto the preview's printer; an added toolbar button writes
 * the same report to PDF. The preview holds the report by reference, so the document must outlive
 * the dialog.
 */
#include "manager/report_preview.h"

#include <QAction>
#include <QActionGroup>
#include <QFile>
#include <QFileDialog>
#include <QMessageBox>
#include <QPageLayout>
#include <QPrintPreviewWidget>
#include <QStyle>
#include <QToolBar>
#include <exception>

namespace varnel {

std::unique_ptr<QPrinter> TReportPreview::MakePrinter() {
  // Full page with zero margins puts the printer's origin at the paper's corner, as Print expects.
  auto printer = std::make_unique<QPrinter>(QPrinter::HighResolution);
  printer->setFullPage(true);
  printer->setPageLayout(QPageLayout(QPageSize(QPageSize::A4), QPageLayout::Portrait,
                                     QMarginsF(0, 0, 0, 0), QPageLayout::Millimeter));
  return printer;
}

TReportPreview::TReportPreview(const TReportDocument& report, QWidget* parent)
    : TReportPreview(report, MakePrinter(), parent) {}

TReportPreview::TReportPreview(const TReportDocument& report, std::unique_ptr<QPrinter> printer,
                               QWidget* parent)
    : QPrintPreviewDialog(printer.get(), parent), report_(report), printer_(std::move(printer)) {
  setWindowTitle(QStringLiteral("Preview - ") + QString::fromLatin1(report.Template().Title));
  // Exceptions are caught and shown as a warning, so none leaves the signal handler.
  connect(this, &QPrintPreviewDialog::paintRequested, this, [this](QPrinter* target) {
    try {
      report_.Print(*target);
    } catch (const std::exception& error) {
      QMessageBox::warning(this, windowTitle(), QString::fromLocal8Bit(error.what()));
    }
  });
  previewWidget_ = findChild<QPrintPreviewWidget*>();
  if (previewWidget_)
    previewWidget_->setZoomFactor(1.0);
  // A fixed zoom is no fitting: "Fit width" and "Fit page" are released, as the dialog does
  // when a zoom is chosen by hand; pressing one of them fits again.
  for (QAction* action : findChildren<QAction*>()) {
    // The fit actions are found by their visible text, so they are released only when the dialog's
    // texts match these exactly.
    if (action->isCheckable() && (action->text() == QStringLiteral("Fit width") ||
                                  action->text() == QStringLiteral("Fit page"))) {
      if (QActionGroup* group = action->actionGroup())
        group->setExclusive(false);
      action->setChecked(false);
    }
  }
  if (auto* toolBar = findChild<QToolBar*>()) {
    toolBar->addSeparator();
    // The button exists only when the dialog's toolbar is found; otherwise ExportAction stays
    // null.
    exportAction_ = toolBar->addAction(style()->standardIcon(QStyle::SP_DialogSaveButton),
                                       QStringLiteral("Export to PDF"));
    connect(exportAction_, &QAction::triggered, this, &TReportPreview::ExportToPdf);
  }
  resize(900, 700);
}

TReportPreview::~TReportPreview() = default;

void TReportPreview::ExportToPdf() {
  QString fileName = QFileDialog::getSaveFileName(
      this, QStringLiteral("Export to PDF"),
      QString::fromLatin1(report_.Template().Name) + QStringLiteral(".pdf"),
      QStringLiteral("PDF files (*.pdf)"));
  // An empty name means the save dialog was cancelled, and nothing is written.
  if (fileName.isEmpty())
    return;
  try {
    // encodeName gives the name in the system's file name encoding, which ExportToPdf decodes
    // again.
    report_.ExportToPdf(QFile::encodeName(fileName).toStdString());
  } catch (const std::exception& error) {
    QMessageBox::warning(this, QStringLiteral("Export to PDF"),
                         QString::fromLocal8Bit(error.what()));
  }
}

}  // namespace varnel
