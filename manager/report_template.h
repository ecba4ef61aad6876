#pragma once
// The layout of the three printable reports: A4 portrait, 10 mm margins, a title band, a page
// header band with the column headers, one data band per row and a page footer band. Sizes
// are in millimetres from the left margin; text heights in pixels of a 96 dpi screen.

#include <QColor>
#include <optional>
#include <string>
#include <vector>

namespace varnel {

struct TReportColumn {
  std::string HeaderText;
  double HeaderLeft;
  double HeaderWidth;
  std::string Field;
  double DataLeft;
  double DataWidth;
};

struct TReportTemplate {
  std::string Name;
  std::string Title;
  QColor TitleTextColor;
  QColor TitleFillColor;
  QColor HeaderTextColor;
  std::optional<QColor> HeaderFillColor;
  bool LineUnderHeaders = false;
  std::vector<TReportColumn> Columns;
};

namespace report_layout {
inline constexpr double kPaperWidth = 210;
inline constexpr double kPaperHeight = 297;
inline constexpr double kMargin = 10;
inline constexpr double kPrintableWidth = kPaperWidth - 2 * kMargin;
inline constexpr double kTitleBandHeight = 7;
inline constexpr double kTitleCellHeight = 6;
inline constexpr double kPageHeaderBandHeight = 6;
inline constexpr double kDataBandHeight = 5;
inline constexpr double kPageFooterBandHeight = 7;
inline constexpr double kPageNumberCellWidth = 20;
inline constexpr int kTitleTextPixels = 16;
inline constexpr int kBandTextPixels = 13;
inline constexpr int kLinePixels = 2;
inline constexpr int kCellGapPixels = 2;
inline constexpr const char* kFontFamily = "Arial";
}  // namespace report_layout

// "Top 100 Requested Domains " over type, count(domain), domain.
TReportTemplate MAct100DomReport();
// "Top 100 DNS User by Country" over count(peerip), peerip, countrycode, countryname.
TReportTemplate MAct100IPAdrReport();
// "IP Based Query Report" over rectime, type, domain.
TReportTemplate IPBased1000Records();

}  // namespace varnel
