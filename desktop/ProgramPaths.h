// ProgramPaths: the program folder (QUORVANE_HOME or the folder of the program file) and the
// files the desktop keeps in it, as Qt texts.
#pragma once
#include <QString>

namespace qv::desktop {

QString ProgramFolderPath();
QString ProgramFile(const QString& name);  // a path inside the program folder
// A path as the service takes it: a relative one from the program folder, not from the folder the
// desktop happened to be started in.
QString AsServiceSeesIt(const QString& path);

}  // namespace qv::desktop
