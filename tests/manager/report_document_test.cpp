#include "manager/report_document.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QImage>
#include <QPageLayout>
#include <QPainter>
#include <QPdfWriter>
#include <QPrintPreviewWidget>
#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>

#include "manager/report_preview.h"
#include "manager/report_template.h"
#include "test_support.h"

namespace varnel {
namespace {

using test::App;

TReportDataSet Rows(int count) {
  TReportDataSet data({"type", "count(domain)", "domain"});
  for (int i = 0; i < count; ++i)
    data.AddRow({"A", std::to_string(1000 - i), "name" + std::to_string(i) + ".example"});
  return data;
}

int PdfPageCount(const std::string& fileName) {
  std::ifstream file(fileName, std::ios::binary);
  std::stringstream content;
  content << file.rdbuf();
  std::string pdf = content.str();
  // Page objects, not the page tree ("/Type /Pages").
  std::regex page("/Type\\s*/Page[^s]");
  return static_cast<int>(
      std::distance(std::sregex_iterator(pdf.begin(), pdf.end(), page), std::sregex_iterator()));
}

TEST(ReportTemplates, CarryTheirTitlesAndColumns) {
  TReportTemplate domains = MAct100DomReport();
  EXPECT_EQ(domains.Title, "Top 100 Requested Domains ");
  EXPECT_EQ(domains.TitleFillColor, QColor(216, 216, 216));
  ASSERT_TRUE(domains.HeaderFillColor.has_value());
  EXPECT_EQ(*domains.HeaderFillColor, QColor(240, 240, 240));
  EXPECT_FALSE(domains.LineUnderHeaders);
  ASSERT_EQ(domains.Columns.size(), 3u);
  EXPECT_EQ(domains.Columns[1].Field, "count(domain)");

  TReportTemplate countries = MAct100IPAdrReport();
  EXPECT_EQ(countries.Title, "Top 100 DNS User by Country");
  EXPECT_EQ(countries.TitleTextColor, QColor(Qt::white));
  EXPECT_EQ(countries.HeaderTextColor, QColor(128, 0, 0));
  EXPECT_FALSE(countries.HeaderFillColor.has_value());
  EXPECT_TRUE(countries.LineUnderHeaders);
  ASSERT_EQ(countries.Columns.size(), 4u);
  EXPECT_EQ(countries.Columns[0].Field, "count(peerip)");
  EXPECT_EQ(countries.Columns[3].Field, "countryname");

  TReportTemplate address = IPBased1000Records();
  EXPECT_EQ(address.Title, "IP Based Query Report");
  ASSERT_EQ(address.Columns.size(), 3u);
  EXPECT_EQ(address.Columns[0].HeaderText, "Record Time");
  EXPECT_DOUBLE_EQ(address.Columns[2].DataLeft, 44.71);
}

TEST(ReportTemplates, EveryColumnSitsWhereTheLayoutSays) {
  struct Column {
    const char* header;
    double headerLeft, headerWidth;
    const char* field;
    double dataLeft, dataWidth;
  };
  struct Layout {
    TReportTemplate report;
    std::vector<Column> columns;
  };
  const Layout layouts[] = {
      {MAct100DomReport(),
       {{"Type", -0.26, 9.36, "type", 0, 8.36},
        {"Count", 8.36, 26.98, "count(domain)", 8.36, 26.98},
        {"Domain", 35.33, 154.67, "domain", 35.33, 154.67}}},
      {MAct100IPAdrReport(),
       {{"Count", 0, 24.22, "count(peerip)", 0.86, 21.22},
        {"IP", 24.09, 56.97, "peerip", 23.09, 56.97},
        {"Country Code", 82.39, 26.61, "countrycode", 82.05, 17.34},
        {"Country Name", 110.05, 62.34, "countryname", 110.39, 79.61}}},
      {IPBased1000Records(),
       {{"Record Time", 0, 35.98, "rectime", 0, 35.98},
        {"Type", 35.98, 9.73, "type", 35.98, 8.73},
        {"Query", 46.71, 123.68, "domain", 44.71, 125.68}}},
  };
  for (const auto& layout : layouts) {
    ASSERT_EQ(layout.report.Columns.size(), layout.columns.size()) << layout.report.Name;
    for (size_t i = 0; i < layout.columns.size(); ++i) {
      const TReportColumn& got = layout.report.Columns[i];
      const Column& want = layout.columns[i];
      SCOPED_TRACE(layout.report.Name + " " + want.header);
      EXPECT_EQ(got.HeaderText, want.header);
      EXPECT_DOUBLE_EQ(got.HeaderLeft, want.headerLeft);
      EXPECT_DOUBLE_EQ(got.HeaderWidth, want.headerWidth);
      EXPECT_EQ(got.Field, want.field);
      EXPECT_DOUBLE_EQ(got.DataLeft, want.dataLeft);
      EXPECT_DOUBLE_EQ(got.DataWidth, want.dataWidth);
    }
  }
  // The two grey-titled reports share their colours.
  for (const TReportTemplate& report : {MAct100IPAdrReport(), IPBased1000Records()}) {
    EXPECT_EQ(report.TitleFillColor, QColor(128, 128, 128)) << report.Name;
    EXPECT_EQ(report.TitleTextColor, QColor(Qt::white)) << report.Name;
    EXPECT_EQ(report.HeaderTextColor, QColor(128, 0, 0)) << report.Name;
    EXPECT_FALSE(report.HeaderFillColor.has_value()) << report.Name;
    EXPECT_TRUE(report.LineUnderHeaders) << report.Name;
  }
  EXPECT_EQ(MAct100DomReport().TitleTextColor, QColor(Qt::black));
  EXPECT_EQ(MAct100DomReport().HeaderTextColor, QColor(Qt::black));
}

TEST(ReportDocument, SplitsRowsIntoA4Pages) {
  // 277 mm between the margins: the first page holds the title, header and footer bands and
  // 51 data bands of 5 mm, later pages 52.
  EXPECT_EQ(TReportDocument::RowsOnFirstPage(), 51);
  EXPECT_EQ(TReportDocument::RowsOnLaterPages(), 52);
  struct Case {
    int rows;
    int pages;
  } cases[] = {{0, 1}, {1, 1}, {51, 1}, {52, 2}, {100, 2}, {103, 2}, {104, 3}, {1000, 20}};
  for (const auto& c : cases) {
    TReportDocument report(MAct100DomReport(), Rows(c.rows));
    EXPECT_EQ(report.PageCount(), c.pages) << c.rows;
    int total = 0;
    for (int page = 0; page < report.PageCount(); ++page)
      total += report.RowsOnPage(page);
    EXPECT_EQ(total, c.rows);
  }
}

TEST(ReportDocument, ExportsEveryPageToPdf) {
  App();
  test::TTempDir dir;
  for (int rows : {0, 100, 1000}) {
    TReportDocument report(IPBased1000Records(), Rows(rows));
    std::string file = dir.File("report" + std::to_string(rows) + ".pdf");
    report.ExportToPdf(file);
    EXPECT_EQ(PdfPageCount(file), report.PageCount()) << rows;
  }
  TReportDocument report(MAct100DomReport(), Rows(1));
  const std::string missing = dir.File("missing/folder/report.pdf");
  try {
    report.ExportToPdf(missing);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(
        std::string(error.what()).rfind("The PDF file \"" + missing + "\" cannot be written: ", 0),
        0u)
        << error.what();
  }
}

// Rows and footer follow the paper the device holds: more rows on taller paper, fewer across a
// landscape page, a narrower page painted smaller; every page ends with its footer.
TEST(ReportDocument, LaysPagesOutOnTheDevicesPaper) {
  App();
  test::TTempDir dir;
  struct Case {
    const char* name;
    QPageSize size;
    QPageLayout::Orientation orientation;
    int rowsOnFirstPage, rowsOnLaterPages, pagesFor100Rows;
  } cases[] = {
      {"A4 portrait", QPageSize(QPageSize::A4), QPageLayout::Portrait, 51, 52, 2},
      {"A4 landscape", QPageSize(QPageSize::A4), QPageLayout::Landscape, 34, 35, 3},
      {"Letter", QPageSize(QPageSize::Letter), QPageLayout::Portrait, 47, 49, 3},
      // 148 mm wide: painted at 148/210 of the size on a page 298 mm high at that scale.
      {"A5", QPageSize(QPageSize::A5), QPageLayout::Portrait, 51, 52, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QSizeF mm = c.size.size(QPageSize::Millimeter);
    if (c.orientation == QPageLayout::Landscape)
      mm.transpose();
    const double scale = std::min(1.0, mm.width() / 210);
    const TPaperSize paper{mm.width() / scale, mm.height() / scale};
    EXPECT_EQ(TReportDocument::RowsOnFirstPage(paper), c.rowsOnFirstPage);
    EXPECT_EQ(TReportDocument::RowsOnLaterPages(paper), c.rowsOnLaterPages);

    TReportDocument report(IPBased1000Records(), Rows(100));
    const std::string file = dir.File(std::string(c.name) + ".pdf");
    {
      QPdfWriter writer(QString::fromStdString(file));
      writer.setPageLayout(
          QPageLayout(c.size, c.orientation, QMarginsF(0, 0, 0, 0), QPageLayout::Millimeter));
      report.Print(writer);
    }
    EXPECT_EQ(PdfPageCount(file), c.pagesFor100Rows);

    // The last page painted on an image of that paper: the footer rule 17 mm above the bottom,
    // white below the bottom margin.
    const double dotsPerMm = 4 * scale;
    QImage image(static_cast<int>(mm.width() * 4), static_cast<int>(mm.height() * 4),
                 QImage::Format_RGB32);
    image.fill(Qt::white);
    {
      QPainter painter(&image);
      report.PaintPage(painter, c.pagesFor100Rows - 1, dotsPerMm, paper);
    }
    auto at = [&](double xMm, double yMm) {
      return image.pixelColor(static_cast<int>(xMm * 4), static_cast<int>(yMm * 4));
    };
    EXPECT_LT(at(mm.width() / 2, mm.height() - 17 * scale).lightness(), 80);
    EXPECT_EQ(at(mm.width() / 2, mm.height() - 5 * scale), QColor(Qt::white));
  }
}

// A text wider than its cell shows the first characters that fit whole, never part of a letter:
// the narrow cell looks exactly like a wide cell holding those characters.
TEST(ReportDocument, CutsTextAtWholeCharacters) {
  App();
  // The Type column's 8.36 mm cell, and a wide cell 20 mm to its right (200 dots at 10 dots per
  // mm, so both texts sit at the same fraction of a dot).
  TReportTemplate layout = MAct100DomReport();
  layout.Columns = {{"Type", 0, 8.36, "narrow", 0, 8.36}, {"Wide", 20, 8.36, "wide", 20, 100}};
  const double dotsPerMm = 10;
  const QRect narrowCell(100, 230, 84, 50);  // 10..18.4 mm across, 23..28 mm down
  auto cells = [&](const std::string& narrow, const std::string& wide) {
    QImage page(static_cast<int>(210 * dotsPerMm), static_cast<int>(40 * dotsPerMm),
                QImage::Format_RGB32);
    page.fill(Qt::white);
    TReportDataSet data({"narrow", "wide"});
    data.AddRow({narrow, wide});
    TReportDocument report(layout, data);
    {
      QPainter painter(&page);
      report.PaintPage(painter, 0, dotsPerMm);
    }
    return std::make_pair(page.copy(narrowCell), page.copy(narrowCell.translated(200, 0)));
  };
  const QImage nothing = cells("", "").first;
  int matches = 0;
  for (const char* whole : {"C", "CN", "CNA", "CNAM"}) {
    const auto [narrow, wide] = cells("CNAME", whole);
    EXPECT_NE(narrow, nothing);
    matches += narrow == wide ? 1 : 0;
  }
  EXPECT_EQ(matches, 1);
}

TEST(ReportDocument, PaintsTitleFillHeadersAndFooter) {
  App();
  const double dotsPerMm = 4;  // about 100 dpi
  QImage page(static_cast<int>(210 * dotsPerMm), static_cast<int>(297 * dotsPerMm),
              QImage::Format_RGB32);
  page.fill(Qt::white);
  TReportDocument report(MAct100DomReport(), Rows(60),
                         QDateTime(QDate(2026, 1, 5), QTime(9, 7, 3)));
  {
    QPainter painter(&page);
    report.PaintPage(painter, 0, dotsPerMm);
  }
  auto at = [&](double xMm, double yMm) {
    return page.pixelColor(static_cast<int>(xMm * dotsPerMm), static_cast<int>(yMm * dotsPerMm));
  };
  // Title cell: 10..200 mm across, 10..16 mm down, light grey; the band's last millimetre white.
  EXPECT_EQ(at(195, 11), QColor(216, 216, 216));
  EXPECT_EQ(at(195, 16.5), QColor(Qt::white));
  // Header band 17..23 mm in (240, 240, 240).
  EXPECT_EQ(at(195, 18), QColor(240, 240, 240));
  // The footer rule at 280 mm; nothing below the bottom margin.
  EXPECT_LT(at(100, 280).lightness(), 80);
  EXPECT_EQ(at(100, 290), QColor(Qt::white));
  EXPECT_EQ(report.FooterDateTime().isEmpty(), false);
}

TEST(ReportPreview, ShowsEveryPageAtFullSizeWithPdfExport) {
  App();
  TReportDocument report(MAct100IPAdrReport(), Rows(100));
  TReportPreview preview(report);
  ASSERT_NE(preview.PreviewWidget(), nullptr);
  EXPECT_DOUBLE_EQ(preview.PreviewWidget()->zoomFactor(), 1.0);
  ASSERT_NE(preview.ExportAction(), nullptr);
  EXPECT_EQ(preview.ExportAction()->text().toStdString(), "Export to PDF");
  preview.PreviewWidget()->updatePreview();
  EXPECT_EQ(preview.PreviewWidget()->pageCount(), 2);

  // At 100 % neither fitting button is pressed; pressing "Fit page" fits again.
  QAction* fitPage = nullptr;
  for (QAction* action : preview.findChildren<QAction*>()) {
    if (action->text() == QStringLiteral("Fit width") ||
        action->text() == QStringLiteral("Fit page")) {
      EXPECT_FALSE(action->isChecked()) << action->text().toStdString();
    }
    if (action->text() == QStringLiteral("Fit page"))
      fitPage = action;
  }
  ASSERT_NE(fitPage, nullptr);
  fitPage->trigger();
  EXPECT_TRUE(fitPage->isChecked());
  EXPECT_EQ(preview.PreviewWidget()->zoomMode(), QPrintPreviewWidget::FitInView);

  // Turned to landscape, the preview lays the rows out across the wider, lower page.
  preview.PreviewWidget()->setLandscapeOrientation();
  preview.PreviewWidget()->updatePreview();
  EXPECT_EQ(preview.PreviewWidget()->pageCount(), 3);
}

}  // namespace
}  // namespace varnel
