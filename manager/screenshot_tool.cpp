// manager_screenshots: renders the manager's windows and report pages to PNG files for the
// documentation, with made-up sample data in a temporary program directory.
//
//   manager_screenshots <output folder> [geoip.db]
//
// scripts/screenshots runs it on an X server (Xvfb).

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QImage>
#include <QMenu>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPrintPreviewWidget>
#include <QTemporaryDir>
#include <QTimer>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "manager/about_form.h"
#include "manager/application_setup.h"
#include "manager/main_form.h"
#include "manager/query_reports.h"
#include "manager/report_document.h"
#include "manager/report_preview.h"
#include "manager/server_config_form.h"
#include "platform/program_names.h"
#include "platform/settings.h"

namespace {

using namespace varnel;

// Answers nothing and keeps what would be shown.
class TSilentPrompts : public TUserPrompts {
 public:
  void ShowMessage(const std::string&) override {}
  // Every question is answered Ok, so confirmations go ahead with no user present.
  TMessageResult MessageDlg(const std::string&, TMessageKind, TMessageButtons) override {
    return TMessageResult::Ok;
  }
  std::string InputBox(const std::string&, const std::string&, const std::string&) override {
    // Every 20th sample query comes from this address, so a report asked for it has rows.
    return "192.168.1.20";
  }
  // The dialog is not run and counts as cancelled, so nothing blocks the run.
  int ExecDialog(QDialog&) override { return QDialog::Rejected; }
  // Each report the form shows is copied here, so main can paint its pages afterwards.
  void ShowReport(const TReportDocument& report) override { Reports.push_back(report); }
  void OpenUrl(const std::string&) override {}
  std::vector<TReportDocument> Reports;
};

// A service that starts and stops at once.
class TReadyService : public TServiceControlClient {
 public:
  bool CanControlServices() override { return true; }
  // Start and stop take effect at once and Sleep returns at once, so any wait on the state ends at
  // the first status read.
  bool RequestStart(const std::string&, const std::string&) override {
    state_ = TServiceState::Running;
    return true;
  }
  bool RequestStop(const std::string&, const std::string&) override {
    state_ = TServiceState::Stopped;
    return true;
  }
  std::optional<TServiceStatus> QueryStatus(const std::string&, const std::string&) override {
    return TServiceStatus{state_, 0, 0};
  }
  bool RequestStatistics(const std::string&, const std::string&) override { return false; }
  void Sleep(uint32_t) override {}

 private:
  TServiceState state_ = TServiceState::Stopped;
};

const char* kHosts[] = {"www",  "mail",  "api",   "cdn",    "update", "news",
                        "time", "files", "login", "static", "images", "wpad"};
const char* kZones[] = {"example.com", "example.org",  "example.net", "vendor.test",
                        "assets.test", "service.test", "corp.test",   "shop.test",
                        "video.test",  "maps.test",    "cloud.test",  "games.test"};
const char* kTypes[] = {"A", "AAAA", "MX", "TXT", "NS", "CNAM", "PTR", "SOA"};

void FillSampleData(const std::filesystem::path& dir) {
  // Both databases are created in the temporary program directory under the file names the main
  // form opens.
  SqliteDatabase settings((dir / kSettingsDatabaseFile).string());
  settings.Execute("create table settings (key text, value text)");
  write_to_config(settings, kPortNumberKey, "53");
  write_to_config(settings, kBindAddressKey, "127.0.0.1");
  write_to_config(settings, kUseRecursiveKey, "-1");
  write_to_config(settings, kUseCachingKey, "-1");
  write_to_config(settings, kDnsServersKey, "8.8.8.8\r\n8.8.4.4");
  write_to_config(settings, kSaveToDbKey, "-1");

  SqliteDatabase queries((dir / kQueryDatabaseFile).string());
  queries.Execute("create table dnsquery (rectime text, peerip text, type text, domain text)");
  // One transaction around all 1400 inserts commits them together.
  SqliteTransaction transaction(queries);
  auto insert =
      queries.Prepare("insert into dnsquery (rectime, peerip, type, domain) values (?, ?, ?, ?)");
  const char* networks[] = {"10.0.0.",    "192.168.1.",   "8.8.8.",     "1.1.1.",
                            "81.2.69.",   "193.0.14.",    "202.12.27.", "151.101.1.",
                            "88.198.1.",  "41.203.5.",    "200.160.0.", "133.242.1.",
                            "80.67.169.", "91.198.174.",  "185.15.59.", "31.13.64.",
                            "77.88.55.",  "114.114.114.", "196.216.2.", "210.140.10."};
  unsigned seed = 12345;
  // A linear congruential step returning 15 bits; the fixed seed gives the same sample rows on
  // every run.
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) & 0x7FFF;
  };
  for (int i = 0; i < 1400; ++i) {
    std::string peer = std::string(networks[next() % 20]) + std::to_string(next() % 6 + 1);
    if (i % 20 == 0)
      peer = "192.168.1.20";
    char time[32];
    // The hour runs from 08 for i < 180 up to 15 for the last rows (1399 / 180 = 7).
    std::snprintf(time, sizeof time, "2026-12-12 %02d:%02d:%02d", 8 + i / 180, (i / 3) % 60,
                  (i * 7) % 60);
    // Skewed towards the first names, as real query logs are.
    std::string domain = std::string(kHosts[(next() % 12) * (next() % 12) / 11]) + "." +
                         kZones[(next() % 12) * (next() % 12) / 11];
    // Reset lets the one prepared statement run again with new bindings.
    insert.Reset();
    // About two draws in three give type A; the rest pick any of the eight types.
    insert.Bind(1, std::string(time))
        .Bind(2, peer)
        .Bind(3, std::string(kTypes[next() % 3 == 0 ? next() % 8 : 0]))
        .Bind(4, domain);
    insert.Run();
  }
  transaction.Commit();
}

// Each saved path is printed to standard output and each failure to standard error, so the calling
// script sees both.
bool Save(const QImage& image, const QString& file) {
  if (!image.save(file)) {
    std::fprintf(stderr, "cannot write %s\n", file.toLocal8Bit().constData());
    return false;
  }
  std::printf("%s\n", file.toLocal8Bit().constData());
  return true;
}

QImage Grab(QWidget& widget) {
  widget.show();
  // Processing events lets the shown widget lay out and paint before it is grabbed.
  QApplication::processEvents();
  return widget.grab().toImage();
}

bool SaveReportPages(const TReportDocument& report, const QString& out, const QString& stem) {
  // At 150 dpi an A4 page is 1240 × 1753 pixels.
  const double dotsPerMm = 150 / 25.4;  // 150 dpi
  bool ok = true;
  // PageCount and PaintPage use their default A4 paper, which matches the image size.
  for (int page = 0; page < report.PageCount(); ++page) {
    QImage image(static_cast<int>(210 * dotsPerMm), static_cast<int>(297 * dotsPerMm),
                 QImage::Format_RGB32);
    image.setDotsPerMeterX(static_cast<int>(dotsPerMm * 1000));
    image.setDotsPerMeterY(static_cast<int>(dotsPerMm * 1000));
    image.fill(Qt::white);
    {
      // The painter is scoped so that it ends before the image is saved.
      QPainter painter(&image);
      report.PaintPage(painter, page, dotsPerMm);
    }
    ok &= Save(image, out + "/" + stem + "_page" + QString::number(page + 1) + ".png");
  }
  return ok;
}

}  // namespace

int main(int argc, char* argv[]) {
  // QApplication comes first because the forms below need it, and it removes Qt's own options from
  // argv before the argument count is checked.
  QApplication application(argc, argv);
  SetUpApplication();
  if (argc < 2) {
    std::fprintf(stderr, "usage: manager_screenshots <output folder> [geoip.db]\n");
    return 2;
  }
  // Absolute: the main window makes the program directory the current one.
  const QString out = QDir(QString::fromLocal8Bit(argv[1])).absolutePath();
  QDir().mkpath(out);
  // The temporary directory and the sample databases in it are removed when main returns.
  QTemporaryDir program;
  const std::filesystem::path dir = program.path().toStdString();
  FillSampleData(dir);
  if (argc > 2)
    std::filesystem::copy_file(argv[2], dir / kGeoipDatabaseFile);

  auto prompts = std::make_unique<TSilentPrompts>();
  TSilentPrompts& shown = *prompts;
  TMainForm form(dir.string(), std::move(prompts), std::make_unique<TReadyService>());
  form.StartServer1Click();
  bool ok = Save(Grab(form), out + "/main_window.png");

  TServerConfigForm config(form, shown, form.ProgramFile(kHelpFile), &form);
  ok &= Save(Grab(config), out + "/config_dialog.png");
  config.hide();

  TAboutForm about(&form);
  ok &= Save(Grab(about), out + "/about_box.png");
  about.hide();

  form.DomainBasedQueryReport1Click();
  form.MostActiveIPAddresses1Click();
  form.IPBasedQueryReport1Click();
  // Three reports are expected once these handlers have run; fewer means one of them did not reach
  // ShowReport.
  if (shown.Reports.size() != 3) {
    std::fprintf(stderr, "the reports could not be prepared\n");
    return 1;
  }
  // A fixed preparation time keeps the pictures the same from run to run.
  const QDateTime preparedAt(QDate(2026, 12, 12), QTime(16, 30, 0));
  std::vector<TReportDocument> reports;
  for (const auto& report : shown.Reports)
    reports.emplace_back(report.Template(), report.Data(), preparedAt);
  ok &= SaveReportPages(reports[0], out, QStringLiteral("report_top_domains"));
  ok &= SaveReportPages(reports[1], out, QStringLiteral("report_users_by_country"));
  ok &= SaveReportPages(reports[2], out, QStringLiteral("report_ip_based"));

  // The preview keeps a reference to reports[0]; the vector is not changed after this point, so
  // the reference stays valid while the preview exists.
  TReportPreview preview(reports[0], &form);
  preview.resize(900, 700);
  preview.show();
  QApplication::processEvents();
  // updatePreview asks for the pages again, then the constructor's 100 % zoom is replaced by 75 %.
  if (preview.PreviewWidget()) {
    preview.PreviewWidget()->updatePreview();
    preview.PreviewWidget()->setZoomFactor(0.75);
  }
  QApplication::processEvents();
  ok &= Save(preview.grab().toImage(), out + "/report_preview.png");
  preview.hide();
  form.hide();
  // The exit code is 1 when any image could not be saved.
  return ok ? 0 : 1;
}
