// VarnelDNS: the administrator's window for the Varnel DNS service.

#include <QApplication>
#include <exception>
#include <memory>

#include "manager/application_setup.h"
#include "manager/main_form.h"
#include "manager/platform_service_client.h"
#include "manager/user_prompts.h"
#include "platform/program_dir.h"

int main(int argc, char* argv[]) {
  QApplication application(argc, argv);
  varnel::SetUpApplication();

  // When the platform cannot name the program directory, Qt's directory of the executable is used,
  // converted to the local 8-bit encoding.
  std::string programDir;
  try {
    programDir = varnel::ProgramDirectory();
  } catch (const std::exception&) {
    programDir = QCoreApplication::applicationDirPath().toLocal8Bit().toStdString();
  }
  auto prompts = std::make_unique<varnel::TQtUserPrompts>();
  // The form takes ownership of the prompts, so this raw pointer is kept to hand them the form as
  // parent once it is built.
  varnel::TQtUserPrompts* promptsView = prompts.get();
  varnel::TMainForm form(programDir, std::move(prompts),
                         std::make_unique<varnel::TPlatformServiceClient>());
  promptsView->SetParent(&form);
  form.show();
  return application.exec();
}
