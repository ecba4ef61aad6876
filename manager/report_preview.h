#pragma once
// The report preview window: the standard print preview (print, zoom, page navigation, page
// setup) at 100 % with an extra button that exports the report to a PDF file.

#include <QPrintPreviewDialog>
#include <QPrinter>
#include <memory>

#include "manager/report_document.h"

class QPrintPreviewWidget;

namespace varnel {

class TReportPreview : public QPrintPreviewDialog {
  Q_OBJECT

 public:
  TReportPreview(const TReportDocument& report, QWidget* parent = nullptr);
  ~TReportPreview() override;

  QPrintPreviewWidget* PreviewWidget() const { return previewWidget_; }
  QAction* ExportAction() const { return exportAction_; }
  // Asks for a file name and writes the report there as PDF.
  void ExportToPdf();

 private:
  TReportPreview(const TReportDocument& report, std::unique_ptr<QPrinter> printer, QWidget* parent);
  static std::unique_ptr<QPrinter> MakePrinter();

  const TReportDocument& report_;
  std::unique_ptr<QPrinter> printer_;
  QPrintPreviewWidget* previewWidget_ = nullptr;
  QAction* exportAction_ = nullptr;
};

}  // namespace varnel
