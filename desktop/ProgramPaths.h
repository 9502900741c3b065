// ProgramPaths: the program folder (QUORVANE_HOME or the folder of the program file) and the
// files the desktop keeps in it, as Qt texts.
#pragma once
#include <QString>

namespace qv::desktop {

QString ProgramFolderPath();
QString ProgramFile(const QString& name);  // a path inside the program folder

}  // namespace qv::desktop
