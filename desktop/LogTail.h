// LogTail: the newest lines of a text file, read from its end without loading the whole file
// (logs grow without bound). Lines are split at LF, a CR before it is dropped; a line cut by the
// start of the window read is left out.
#pragma once
#include <QString>
#include <QStringList>

namespace qv::desktop {

inline constexpr qint64 kTailBytes = 256 * 1024;

// At most maxLines lines from the last kTailBytes of the file, oldest first. False, with error
// set to the reason, when the file cannot be read.
bool NewestLines(const QString& path, int maxLines, QStringList& lines, QString& error);

}  // namespace qv::desktop
