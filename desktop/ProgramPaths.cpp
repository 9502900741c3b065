#include "desktop/ProgramPaths.h"

#include <QDir>

#include "platform/ProgramFolder.h"

namespace qv::desktop {

QString ProgramFolderPath() { return QDir::cleanPath(QString::fromStdString(qv::ProgramFolder().string())); }

QString ProgramFile(const QString& name) { return QDir(ProgramFolderPath()).filePath(name); }

}  // namespace qv::desktop
