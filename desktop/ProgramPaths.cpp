/*
 * Resolves paths against the program folder, as the service sees them: relative names are joined
 * to that folder and absolute paths pass unchanged.
 */
#include "desktop/ProgramPaths.h"

#include <QDir>
#include <QFileInfo>

#include "platform/ProgramFolder.h"

namespace qv::desktop {

QString ProgramFolderPath() { return QDir::cleanPath(QString::fromStdString(qv::ProgramFolder().string())); }

QString ProgramFile(const QString& name) { return QDir(ProgramFolderPath()).filePath(name); }

QString AsServiceSeesIt(const QString& path) {
  // For example, "gc.xml" becomes the program folder joined with gc.xml.
  return QFileInfo(path).isRelative() ? QDir(ProgramFolderPath()).filePath(path) : path;
}

}  // namespace qv::desktop
