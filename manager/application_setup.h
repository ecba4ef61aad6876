#pragma once
// The application-wide settings the manager program and its tools share.

namespace varnel {

// Caption of the plain message boxes.
inline constexpr const char* kMessageBoxCaption = "Varnel DNS";

// Names the application and gives every window the program's icon. Call once, after the
// QApplication is created. No application display name is set: the desktop would append it to
// every window title, and the titles are exactly the texts each window is given.
void SetUpApplication();

}  // namespace varnel
