/*
 * Splits a report's rows into pages and paints them in millimetres: a title band on the first page
 * only, then a header band, data bands and a footer with the preparation time and page number. The
 * page arithmetic (RowsBetween, PageCount, FirstRowOfPage, RowsOnPage) depends only on the paper
 * size, so PaintPage can draw any single page on its own. TMmScale turns template millimetres and
 * 96-dpi pixels into device units. Print derives the paper and scale from a paged device and
 * paints every page; ExportToPdf sets up an A4 PDF writer and hands it to Print.
 */
#include "manager/report_document.h"

#include <QFile>
#include <QFont>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QLocale>
#include <QPageLayout>
#include <QPagedPaintDevice>
#include <QPainter>
#include <QPdfWriter>
#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace varnel {

namespace layout = report_layout;

namespace {

// Band positions on `paper`, measured from its top edge.
double FooterTop(const TPaperSize& paper) {
  return paper.Height - layout::kMargin - layout::kPageFooterBandHeight;
}
constexpr double kFirstPageDataTop =
    layout::kMargin + layout::kTitleBandHeight + layout::kPageHeaderBandHeight;
constexpr double kLaterPageDataTop = layout::kMargin + layout::kPageHeaderBandHeight;

// Data bands that fit between `top` and the footer; at least one, so that every page moves on.
int RowsBetween(double top, const TPaperSize& paper) {
  // On A4 the footer starts at 280 mm. First-page data starts at 23 mm, so (280 - 23) / 5 = 51.4
  // gives 51 rows; later pages start at 16 mm and give 52. The tiny epsilon keeps an exact fit
  // from losing a row when the division lands just below a whole number.
  int rows = static_cast<int>((FooterTop(paper) - top) / layout::kDataBandHeight + 1e-9);
  return std::max(rows, 1);
}

// Converts template millimetres into device coordinates.
class TMmScale {
 public:
  explicit TMmScale(double dotsPerMm) : dotsPerMm_(dotsPerMm) {}
  double operator()(double mm) const { return mm * dotsPerMm_; }
  QRectF Rect(double left, double top, double width, double height) const {
    // Left positions are measured from the left margin, so the margin is added here; top is
    // already measured from the paper's top edge.
    return QRectF((*this)(layout::kMargin + left), (*this)(top), (*this)(width), (*this)(height));
  }
  // Screen pixels of the templates are 1/96 inch.
  double Pixels(double pixels) const { return pixels * 25.4 / 96.0 * dotsPerMm_; }

 private:
  double dotsPerMm_;
};

// Arial when installed, else a face of about its width, so the columns hold what they held.
QString ReportFontFamily() {
  // The family is chosen once, on first use, and reused for every later font.
  static const QString family = [] {
    for (const char* candidate :
         {layout::kFontFamily, "Liberation Sans", "Arimo", "DejaVu Sans Condensed"}) {
      if (QFontDatabase::hasFamily(QString::fromLatin1(candidate)))
        return QString::fromLatin1(candidate);
    }
    return QString::fromLatin1(layout::kFontFamily);
  }();
  return family;
}

QFont BandFont(const TMmScale& mm, int pixels, bool bold) {
  QFont font(ReportFontFamily());
  // At 300 dpi a 13-pixel band font is 13 × 25.4 / 96 ≈ 3.44 mm, about 40.6 dots, so 41. The floor
  // of 1 keeps a tiny scale from giving a zero size.
  font.setPixelSize(std::max(1, static_cast<int>(std::lround(mm.Pixels(pixels)))));
  font.setBold(bold);
  return font;
}

// Text sits 2 pixels in from the cell's sides, as in the report designer's text cells; it is
// cut at the last whole character that fits, never through a letter.
void DrawCell(QPainter& painter, const TMmScale& mm, const QRectF& cell, const QString& text,
              Qt::Alignment alignment) {
  // Saving first keeps this cell's clip from reaching the next cell; restore removes it again.
  painter.save();
  painter.setClipRect(cell);
  double gap = mm.Pixels(layout::kCellGapPixels);
  QRectF inner = cell.adjusted(gap, 0, -gap, 0);
  QFontMetricsF metrics(painter.font(), painter.device());
  QString shown = text;
  // Characters are dropped from the end one at a time until the rest fits the inner width; text
  // whose first character does not fit ends up empty.
  while (!shown.isEmpty() && metrics.horizontalAdvance(shown) > inner.width())
    shown.chop(1);
  painter.drawText(inner, static_cast<int>(alignment) | Qt::TextSingleLine, shown);
  painter.restore();
}

QString Latin1(const std::string& text) {
  return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

TReportDocument::TReportDocument(TReportTemplate reportTemplate, TReportDataSet data,
                                 QDateTime preparedAt)
    : template_(std::move(reportTemplate)),
      data_(std::move(data)),
      preparedAt_(std::move(preparedAt)) {}

int TReportDocument::RowsOnFirstPage(const TPaperSize& paper) {
  return RowsBetween(kFirstPageDataTop, paper);
}

int TReportDocument::RowsOnLaterPages(const TPaperSize& paper) {
  return RowsBetween(kLaterPageDataTop, paper);
}

int TReportDocument::PageCount(const TPaperSize& paper) const {
  // On A4, 100 rows give rest = 49 and 1 + (49 + 51) / 52 = 2 pages; 1000 rows give 1 + 1000 / 52
  // = 20. Zero rows still give one page with title, headers and footer.
  int rest = data_.RowCount() - RowsOnFirstPage(paper);
  if (rest <= 0)
    return 1;
  return 1 + (rest + RowsOnLaterPages(paper) - 1) / RowsOnLaterPages(paper);
}

int TReportDocument::FirstRowOfPage(int page, const TPaperSize& paper) const {
  if (page <= 0)
    return 0;
  return RowsOnFirstPage(paper) + (page - 1) * RowsOnLaterPages(paper);
}

int TReportDocument::RowsOnPage(int page, const TPaperSize& paper) const {
  int capacity = page == 0 ? RowsOnFirstPage(paper) : RowsOnLaterPages(paper);
  int left = data_.RowCount() - FirstRowOfPage(page, paper);
  // Clamping gives a page past the end no rows and the last page only what is left. With 100 rows
  // on A4, page index 1 gets 49.
  return std::clamp(left, 0, capacity);
}

QString TReportDocument::FooterDateTime() const {
  QLocale locale;
  return locale.toString(preparedAt_.date(), QLocale::ShortFormat) + QLatin1Char(' ') +
         locale.toString(preparedAt_.time(), QLocale::ShortFormat);
}

void TReportDocument::PaintPage(QPainter& painter, int page, double dotsPerMm,
                                const TPaperSize& paper) const {
  TMmScale mm(dotsPerMm);
  const double width = paper.Width - 2 * layout::kMargin;
  const double footerTop = FooterTop(paper);
  // The painter's state is saved so the hints, pens and fonts set here do not outlive the page.
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setRenderHint(QPainter::TextAntialiasing);
  const Qt::Alignment vcenter = Qt::AlignVCenter;
  QPen line(Qt::black, mm.Pixels(layout::kLinePixels));
  line.setCapStyle(Qt::FlatCap);

  // y walks down the page in millimetres, with each band adding its height, so the title pushes
  // the headers down on the first page only.
  double y = layout::kMargin;
  if (page == 0) {
    QRectF cell = mm.Rect(0, y, width, layout::kTitleCellHeight);
    painter.fillRect(cell, template_.TitleFillColor);
    painter.setPen(template_.TitleTextColor);
    painter.setFont(BandFont(mm, layout::kTitleTextPixels, true));
    DrawCell(painter, mm, cell, Latin1(template_.Title), Qt::AlignHCenter | vcenter);
    y += layout::kTitleBandHeight;
  }

  painter.setFont(BandFont(mm, layout::kBandTextPixels, true));
  for (const auto& column : template_.Columns) {
    // Header cells use their own left and width, which may differ from the data cells under them.
    QRectF cell = mm.Rect(column.HeaderLeft, y, column.HeaderWidth, layout::kPageHeaderBandHeight);
    if (template_.HeaderFillColor)
      painter.fillRect(cell, *template_.HeaderFillColor);
    painter.setPen(template_.HeaderTextColor);
    DrawCell(painter, mm, cell, Latin1(column.HeaderText), Qt::AlignLeft | vcenter);
  }
  y += layout::kPageHeaderBandHeight;
  if (template_.LineUnderHeaders) {
    painter.setPen(line);
    painter.drawLine(QPointF(mm(layout::kMargin), mm(y)),
                     QPointF(mm(layout::kMargin + width), mm(y)));
  }

  painter.setFont(BandFont(mm, layout::kBandTextPixels, false));
  painter.setPen(Qt::black);
  // The row count comes from the same RowsBetween arithmetic that placed the footer, so on paper
  // of A4's height or more the last data band ends above the footer.
  int first = FirstRowOfPage(page, paper);
  int count = RowsOnPage(page, paper);
  for (int row = first; row < first + count; ++row) {
    for (const auto& column : template_.Columns) {
      QRectF cell = mm.Rect(column.DataLeft, y, column.DataWidth, layout::kDataBandHeight);
      DrawCell(painter, mm, cell, Latin1(data_.Value(row, column.Field)), Qt::AlignLeft | vcenter);
    }
    y += layout::kDataBandHeight;
  }

  // Page footer: a rule across its top, the preparation time at the left, the page number in a
  // 20 mm cell that ends at the right margin.
  painter.setPen(line);
  // The footer sits at a fixed distance from the paper's bottom edge, however many rows the page
  // holds.
  painter.drawLine(QPointF(mm(layout::kMargin), mm(footerTop)),
                   QPointF(mm(layout::kMargin + width), mm(footerTop)));
  painter.setPen(Qt::black);
  double textHeight = layout::kPageFooterBandHeight;
  DrawCell(painter, mm, mm.Rect(0, footerTop, width / 2, textHeight), FooterDateTime(),
           Qt::AlignLeft | vcenter);
  DrawCell(painter, mm,
           mm.Rect(width - layout::kPageNumberCellWidth, footerTop, layout::kPageNumberCellWidth,
                   textHeight),
           QStringLiteral("Page %1").arg(page + 1), Qt::AlignRight | vcenter);
  painter.restore();
}

void TReportDocument::Print(QPagedPaintDevice& device) const {
  QPainter painter;
  if (!painter.begin(&device))
    throw std::runtime_error("The report cannot be printed");
  // The device's origin is the paper's corner and its paint area the paper; its resolution is
  // read per axis but the templates are square, so one scale serves both.
  double dotsPerMm = device.logicalDpiX() / 25.4;
  // The paper is the device's paint area converted back to millimetres; A4 at 300 dpi is about
  // 2480 × 3508 dots, giving 210 × 297 mm.
  TPaperSize paper{device.width() / dotsPerMm, device.height() / dotsPerMm};
  if (paper.Width < layout::kPaperWidth) {
    // Narrower paper: the whole page is painted smaller, onto a taller page of A4's width.
    double scale = paper.Width / layout::kPaperWidth;
    paper = TPaperSize{layout::kPaperWidth, paper.Height / scale};
    dotsPerMm *= scale;
  }
  for (int page = 0; page < PageCount(paper); ++page) {
    // The painter starts on the first page, so only later pages call newPage.
    if (page > 0)
      device.newPage();
    PaintPage(painter, page, dotsPerMm, paper);
  }
  painter.end();
}

void TReportDocument::ExportToPdf(const std::string& fileName) const {
  QFile file(QFile::decodeName(fileName.c_str()));
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
    throw std::runtime_error("The PDF file \"" + fileName +
                             "\" cannot be written: " + file.errorString().toStdString());
  }
  QPdfWriter writer(&file);
  // 300 dpi with A4 and zero margins puts the writer's origin at the paper's corner, which Print's
  // layout relies on.
  writer.setResolution(300);
  writer.setTitle(Latin1(template_.Title));
  writer.setPageLayout(QPageLayout(QPageSize(QPageSize::A4), QPageLayout::Portrait,
                                   QMarginsF(0, 0, 0, 0), QPageLayout::Millimeter));
  Print(writer);
  // Write errors can show up only while painting, so the file is checked again once Print returns.
  if (file.error() != QFileDevice::NoError) {
    throw std::runtime_error("The PDF file \"" + fileName +
                             "\" cannot be written: " + file.errorString().toStdString());
  }
}

}  // namespace varnel
