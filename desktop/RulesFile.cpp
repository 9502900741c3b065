/*
 * Reads and writes rules.txt through TRulesContent. The reader splits the bytes into lines, cuts
 * each line into pieces, and lets TakeLine turn each piece into either the policy flag or one
 * entry. The writer puts the policy line first.
 */
#include "desktop/RulesFile.h"

#include <QFile>
#include <QSaveFile>

#include "desktop/ByteText.h"

namespace qv::desktop {
namespace {

// A POLICY line: characters 1 to 6 are "POLICY", characters 8 to 13 the policy word.
void TakeLine(const QString& line, TRulesContent& content) {
  if (line.left(6) == QLatin1String("POLICY")) {
    // For example, "POLICY ACCEPT" gives "ACCEPT". Any other word leaves the flag unchanged, and
    // the line is still not kept as an entry.
    const QString word = line.mid(7, 6);
    if (word == QLatin1String("ACCEPT")) content.AcceptAll = true;
    if (word == QLatin1String("REJECT")) content.AcceptAll = false;
    return;
  }
  QString entry = line;
  entry.remove(QLatin1Char('\n'));
  content.Entries.append(entry);
}

}  // namespace

void ParseRulesText(const QByteArray& text, TRulesContent& content) {
  QList<QByteArray> lines = text.split('\n');
  // Without this, a file ending in a line end would gain an empty entry.
  if (!lines.isEmpty() && lines.last().isEmpty()) lines.removeLast();  // nothing after the last line end
  for (QByteArray raw : lines) {
    if (raw.endsWith('\r')) raw.chop(1);
    const QString line = DecodeKeepingBytes(raw);
    // An empty line still becomes one empty entry; the piece loop below would add nothing for it.
    if (line.isEmpty()) {
      TakeLine(line, content);
      continue;
    }
    for (qsizetype at = 0, piece = 0; at < line.size(); at += piece) {
      // For example, a 300-character line becomes two entries of 255 and 45 characters when no
      // character straddles the cut.
      piece = PieceLength(line, at, kRulesPieceLength);
      TakeLine(line.mid(at, piece), content);
    }
  }
}

bool ReadRulesFile(const QString& path, TRulesContent& content) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return false;
  ParseRulesText(file.readAll(), content);
  return true;
}

QByteArray FormatRulesFile(const TRulesContent& content) {
  QByteArray out = content.AcceptAll ? "POLICY ACCEPT\r\n" : "POLICY REJECT\r\n";
  for (const QString& entry : content.Entries) {
    out += EncodeKeepingBytes(entry);
    out += "\r\n";
  }
  return out;
}

bool WriteRulesFile(const QString& path, const TRulesContent& content) {
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly)) return false;
  file.write(FormatRulesFile(content));
  return file.commit();
}

}  // namespace qv::desktop
