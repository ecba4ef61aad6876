#pragma once
// A prepared report: a template, its rows and the moment it was prepared, split into pages and
// painted in millimetres on any paint device (printer, PDF writer, preview, image).

#include <QDateTime>
#include <string>

#include "manager/report_data.h"
#include "manager/report_template.h"

class QPainter;
class QPagedPaintDevice;

namespace varnel {

class TReportDocument {
 public:
  TReportDocument(TReportTemplate reportTemplate, TReportDataSet data,
                  QDateTime preparedAt = QDateTime::currentDateTime());

  const TReportTemplate& Template() const { return template_; }
  const TReportDataSet& Data() const { return data_; }
  const QDateTime& PreparedAt() const { return preparedAt_; }

  int PageCount() const;
  // Data rows on page `page` (0-based): the first index and how many.
  int FirstRowOfPage(int page) const;
  int RowsOnPage(int page) const;
  // "[Date] [Time]" of the footer: the preparation time in the short formats of the locale.
  QString FooterDateTime() const;

  // Paints one page; the painter's origin is the paper's top-left corner and `dotsPerMm` its
  // resolution.
  void PaintPage(QPainter& painter, int page, double dotsPerMm) const;
  // Paints every page on a paged device (a printer or PDF writer) whose origin is the paper's
  // corner.
  void Print(QPagedPaintDevice& device) const;
  // Writes the report as an A4 PDF file; throws std::runtime_error when it cannot be written.
  void ExportToPdf(const std::string& fileName) const;

  static int RowsOnFirstPage();
  static int RowsOnLaterPages();

 private:
  TReportTemplate template_;
  TReportDataSet data_;
  QDateTime preparedAt_;
};

}  // namespace varnel
