// ByteText: turns a line of a text file into a QString and back without losing a byte. Text is
// UTF-8; a byte that is not part of a well-formed UTF-8 sequence (a line another tool wrote in
// an 8-bit code page, say) becomes the lone surrogate U+DC80 + (byte - 0x80) and is written back
// as that same byte, so lines the administrator never touched are saved exactly as they were read.
#pragma once
#include <QByteArray>
#include <QString>

namespace qv::desktop {

QString DecodeKeepingBytes(const QByteArray& bytes);
QByteArray EncodeKeepingBytes(const QString& text);

// The length of the longest prefix of text of at most limit UTF-16 units that does not end
// inside a surrogate pair (at least 1 when text is not empty).
qsizetype PieceLength(const QString& text, qsizetype from, qsizetype limit);

}  // namespace qv::desktop
