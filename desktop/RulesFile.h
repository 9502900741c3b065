// RulesFile: the desktop's reading and writing of rules.txt. The default policy becomes a flag;
// every other line becomes one entry, kept as it stands (byte for byte, even where it is not
// UTF-8). Lines are read in pieces of at most 255 characters, never splitting a character; the
// file is written with the policy line first and CR LF line ends.
#pragma once
#include <QByteArray>
#include <QString>
#include <QStringList>

namespace qv::desktop {

inline constexpr int kRulesPieceLength = 255;

struct TRulesContent {
  bool AcceptAll = false;  // "POLICY ACCEPT"; otherwise "POLICY REJECT"
  QStringList Entries;
};

// Adds the file's entries to content and sets its policy when a POLICY line says ACCEPT or
// REJECT (the last such line decides). False, with content untouched, when the file cannot be opened.
bool ReadRulesFile(const QString& path, TRulesContent& content);
void ParseRulesText(const QByteArray& text, TRulesContent& content);

QByteArray FormatRulesFile(const TRulesContent& content);
// False when the file cannot be written; the old file then stays as it was.
bool WriteRulesFile(const QString& path, const TRulesContent& content);

}  // namespace qv::desktop
