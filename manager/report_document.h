#pragma once
// A prepared report: a template, its rows and the moment it was prepared, split into pages and
// painted in millimetres on any paint device (printer, PDF writer, preview, image). Pages are laid
// out on the device's paper: A4 portrait unless the printer holds other paper.

#include <QDateTime>
#include <string>

#include "manager/report_data.h"
#include "manager/report_template.h"

class QPainter;
class QPagedPaintDevice;

namespace varnel {

// The paper a report is laid out on, in millimetres.
struct TPaperSize {
  double Width = report_layout::kPaperWidth;
  double Height = report_layout::kPaperHeight;
};

class TReportDocument {
 public:
  TReportDocument(TReportTemplate reportTemplate, TReportDataSet data,
                  QDateTime preparedAt = QDateTime::currentDateTime());

  const TReportTemplate& Template() const { return template_; }
  const TReportDataSet& Data() const { return data_; }
  const QDateTime& PreparedAt() const { return preparedAt_; }

  int PageCount(const TPaperSize& paper = {}) const;
  // Data rows on page `page` (0-based): the first index and how many.
  int FirstRowOfPage(int page, const TPaperSize& paper = {}) const;
  int RowsOnPage(int page, const TPaperSize& paper = {}) const;
  // "[Date] [Time]" of the footer: the preparation time in the short formats of the locale.
  QString FooterDateTime() const;

  // Paints one page; the painter's origin is the paper's top-left corner and `dotsPerMm` its
  // resolution. The title, the rules and the footer span `paper` between the margins; the
  // columns keep their places, so the paper is at least A4's width (Print makes it so).
  void PaintPage(QPainter& painter, int page, double dotsPerMm, const TPaperSize& paper = {}) const;
  // Paints every page on a paged device (a printer or PDF writer) whose origin is the paper's
  // corner, laid out on the device's paper: a taller or wider page holds more, a narrower one
  // gets the whole page painted smaller. Throws std::runtime_error when the device cannot be
  // painted on.
  void Print(QPagedPaintDevice& device) const;
  // Writes the report as an A4 PDF file (`fileName` in the system's file name encoding); throws
  // std::runtime_error naming the file when it cannot be written.
  void ExportToPdf(const std::string& fileName) const;

  static int RowsOnFirstPage(const TPaperSize& paper = {});
  static int RowsOnLaterPages(const TPaperSize& paper = {});

 private:
  TReportTemplate template_;
  TReportDataSet data_;
  QDateTime preparedAt_;
};

}  // namespace varnel
