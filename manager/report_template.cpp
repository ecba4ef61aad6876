/*
 * Builds the three report templates as plain values: name, title, band colours and, for each
 * column, the header text, the field it shows, and the left and width in millimetres of both its
 * header cell and its data cell.
 */
#include "manager/report_template.h"

namespace varnel {

namespace {

const QColor kMaroon(128, 0, 0);
const QColor kGrey(128, 128, 128);

}  // namespace

TReportTemplate MAct100DomReport() {
  TReportTemplate t;
  t.Name = "MAct100DomReport";
  t.Title = "Top 100 Requested Domains ";
  t.TitleTextColor = Qt::black;
  t.TitleFillColor = QColor(216, 216, 216);
  t.HeaderTextColor = Qt::black;
  t.HeaderFillColor = QColor(240, 240, 240);
  t.LineUnderHeaders = false;
  // Each field must match a column name in the matching query's result; otherwise Value answers
  // empty and the column prints blank.
  t.Columns = {
      {"Type", -0.26, 9.36, "type", 0, 8.36},
      {"Count", 8.36, 26.98, "count(domain)", 8.36, 26.98},
      {"Domain", 35.33, 154.67, "domain", 35.33, 154.67},
  };
  return t;
}

TReportTemplate MAct100IPAdrReport() {
  TReportTemplate t;
  t.Name = "MAct100IPAdrReport";
  t.Title = "Top 100 DNS User by Country";
  t.TitleTextColor = Qt::white;
  t.TitleFillColor = kGrey;
  // HeaderFillColor stays unset here, so PaintPage fills no header cells; a rule under the headers
  // is drawn instead.
  t.HeaderTextColor = kMaroon;
  t.LineUnderHeaders = true;
  t.Columns = {
      {"Count", 0, 24.22, "count(peerip)", 0.86, 21.22},
      {"IP", 24.09, 56.97, "peerip", 23.09, 56.97},
      {"Country Code", 82.39, 26.61, "countrycode", 82.05, 17.34},
      {"Country Name", 110.05, 62.34, "countryname", 110.39, 79.61},
  };
  return t;
}

TReportTemplate IPBased1000Records() {
  TReportTemplate t;
  t.Name = "IPBased1000Records";
  t.Title = "IP Based Query Report";
  t.TitleTextColor = Qt::white;
  t.TitleFillColor = kGrey;
  t.HeaderTextColor = kMaroon;
  t.LineUnderHeaders = true;
  t.Columns = {
      {"Record Time", 0, 35.98, "rectime", 0, 35.98},
      {"Type", 35.98, 9.73, "type", 35.98, 8.73},
      {"Query", 46.71, 123.68, "domain", 44.71, 125.68},
  };
  return t;
}

}  // namespace varnel
