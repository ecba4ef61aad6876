#pragma once
// The manager's pictures, drawn in code so the program carries no image files.

#include <QIcon>
#include <QPixmap>

namespace varnel {

// The program's icon: a globe with a lightning-fast "V".
QIcon ProgramIcon();
// The About box's product picture and logo.
QPixmap ProductPicture();
QPixmap LogoPicture();
// The small picture beside the configuration dialog's hint.
QPixmap HintPicture();

}  // namespace varnel
