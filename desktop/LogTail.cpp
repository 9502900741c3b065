/*
 * Reads at most the last kTailBytes of a file and returns its last maxLines lines.
 */
#include "desktop/LogTail.h"

#include <QFile>

namespace qv::desktop {

bool NewestLines(const QString& path, int maxLines, QStringList& lines, QString& error) {
  lines.clear();
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    error = file.errorString();
    return false;
  }
  const qint64 size = file.size();
  const qint64 from = std::max<qint64>(0, size - kTailBytes);
  if (!file.seek(from)) {
    error = file.errorString();
    return false;
  }
  QByteArray text = file.read(size - from);
  // When the window starts inside the file, its first line is partial. With no LF in the window,
  // nothing is returned.
  if (from > 0) {
    const qsizetype firstEnd = text.indexOf('\n');
    text = firstEnd < 0 ? QByteArray() : text.mid(firstEnd + 1);  // the first line is cut
  }
  QList<QByteArray> raw = text.split('\n');
  // A file ending in LF leaves an empty last piece, which is not a line.
  if (!raw.isEmpty() && raw.last().isEmpty()) raw.removeLast();
  const qsizetype first = std::max<qsizetype>(0, raw.size() - maxLines);
  for (qsizetype i = first; i < raw.size(); ++i) {
    QByteArray line = raw[i];
    if (line.endsWith('\r')) line.chop(1);
    lines.append(QString::fromUtf8(line));
  }
  return true;
}

}  // namespace qv::desktop
