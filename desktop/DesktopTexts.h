// DesktopTexts: the fixed names, captions and the font shared by the desktop's windows.
#pragma once
#include <QFont>
#include <QString>

namespace qv::desktop {

inline constexpr const char* kApplicationTitle = "Quorvane Application Server Desktop";
inline constexpr const char* kMainCaption = "Quorvane Cloud Server";
inline constexpr const char* kServiceName = "QuorvaneServer";

// Tahoma where it is installed, otherwise a close sans-serif face; 8 points like the original forms.
QFont DesktopFont();

// Makes the pictures of the program's resources available (needed once per process, since the
// resources live in a static library).
void InitDesktopResources();

}  // namespace qv::desktop
