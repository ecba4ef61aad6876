/*
 * Sets the application name and gives every window the painted globe icon.
 */
#include "manager/application_setup.h"

#include <QApplication>

#include "manager/artwork.h"

namespace varnel {

void SetUpApplication() {
  QApplication::setApplicationName(QStringLiteral("VarnelDNS"));
  QApplication::setWindowIcon(ProgramIcon());
}

}  // namespace varnel
