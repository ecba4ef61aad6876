// The real message and input boxes, answered by pressing their buttons from a timer.

#include "manager/user_prompts.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QDialogButtonBox>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <functional>

#include "test_support.h"

namespace varnel {
namespace {

using test::App;

// Runs `answer` on the modal box once it is shown.
void AnswerNextBox(std::function<void(QWidget&)> answer) {
  // The timer polls every 10 ms, and it keeps firing while the modal box runs its own event loop.
  // It must be started before the blocking call that opens the box. Once a modal widget appears,
  // the timer stops, frees itself and runs answer exactly once.
  auto* timer = new QTimer;
  timer->setInterval(10);
  QObject::connect(timer, &QTimer::timeout, [timer, answer] {
    if (QWidget* box = QApplication::activeModalWidget()) {
      timer->stop();
      timer->deleteLater();
      answer(*box);
    }
  });
  timer->start();
}

void Press(QWidget& box, const QString& caption) {
  for (QAbstractButton* button : box.findChildren<QAbstractButton*>()) {
    // Buttons may carry & shortcut markers, so these are removed before comparing with the
    // caption.
    if (button->text().remove(QLatin1Char('&')) == caption) {
      button->click();
      return;
    }
  }
  // A missing button fails the test but leaves the box open.
  ADD_FAILURE() << "no button " << caption.toStdString();
}

TEST(QtUserPrompts, QuestionsReturnThePressedButton) {
  App();
  TQtUserPrompts prompts;
  std::string text;
  AnswerNextBox([&text](QWidget& box) {
    // The cast holds because MessageDlg shows a QMessageBox.
    text = static_cast<QMessageBox&>(box).text().toStdString();
    Press(box, QStringLiteral("Cancel"));
  });
  EXPECT_EQ(prompts.MessageDlg("Are you sure want to close?", TMessageKind::Warning,
                               TMessageButtons::OkCancel),
            TMessageResult::Cancel);
  EXPECT_EQ(text, "Are you sure want to close?");

  AnswerNextBox([](QWidget& box) { Press(box, QStringLiteral("Yes")); });
  EXPECT_EQ(prompts.MessageDlg("Delete?", TMessageKind::Warning, TMessageButtons::YesNo),
            TMessageResult::Yes);

  // Closing a Yes/No box without pressing a button gives No.
  AnswerNextBox([](QWidget& box) { static_cast<QDialog&>(box).reject(); });
  EXPECT_EQ(prompts.MessageDlg("Delete?", TMessageKind::Warning, TMessageButtons::YesNo),
            TMessageResult::No);
}

TEST(QtUserPrompts, InputBoxGivesTheDefaultOnCancel) {
  App();
  TQtUserPrompts prompts;
  std::string caption, label;
  AnswerNextBox([&](QWidget& box) {
    caption = box.windowTitle().toStdString();
    label = box.findChild<QLabel*>()->text().toStdString();
    box.findChild<QLineEdit*>()->setText(QStringLiteral("10.0.0.1"));
    static_cast<QDialog&>(box).reject();
  });
  EXPECT_EQ(prompts.InputBox("IP Based Report ", "Enter the IP Number:", "0.0.0.0"), "0.0.0.0");
  EXPECT_EQ(caption, "IP Based Report ");
  EXPECT_EQ(label, "Enter the IP Number:");

  AnswerNextBox([](QWidget& box) {
    box.findChild<QLineEdit*>()->setText(QStringLiteral(" 10.0.0.1"));
    static_cast<QDialog&>(box).accept();
  });
  // Accepted text is returned as typed, with its leading space kept.
  EXPECT_EQ(prompts.InputBox("IP Based Report ", "Enter the IP Number:", "0.0.0.0"), " 10.0.0.1");
}

TEST(QtUserPrompts, ShowMessageWaitsForOk) {
  App();
  TQtUserPrompts prompts;
  std::string text;
  AnswerNextBox([&text](QWidget& box) {
    text = static_cast<QMessageBox&>(box).text().toStdString();
    Press(box, QStringLiteral("OK"));
  });
  prompts.ShowMessage("Queries deleted!");
  EXPECT_EQ(text, "Queries deleted!");
}

}  // namespace
}  // namespace varnel
