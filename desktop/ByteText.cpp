/*
 * Decodes bytes as UTF-8 but turns each byte outside a well-formed sequence into a lone low
 * surrogate; encoding turns those units back into their bytes. The round trip holds because
 * SequenceLength rejects encoded surrogates, so well-formed input can never produce such a unit by
 * itself.
 */
#include "desktop/ByteText.h"

namespace qv::desktop {
namespace {

// Example: the byte 0x93 becomes U+DC93. Bytes below 0x80 are always valid on their own, so they
// are never escaped.
constexpr char16_t kEscapeBase = 0xDC00;  // + byte (0x80..0xFF)

bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The length of the well-formed UTF-8 sequence at bytes[at], or 0 when there is none.
int SequenceLength(const QByteArray& bytes, qsizetype at) {
  const auto byte = [&](qsizetype i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return 1;
  int length = 0;
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    // Covers bare continuation bytes, C0, C1 and F5..FF.
    return 0;
  }
  // Checks the length before any byte is read, so a sequence cut short at the end is treated as
  // invalid.
  if (at + length > bytes.size()) return 0;
  if (byte(at + 1) < low || byte(at + 1) > high) return 0;
  for (int i = 2; i < length; ++i)
    if (!IsContinuation(byte(at + i))) return 0;
  return length;
}

bool IsEscape(char16_t unit) { return unit >= kEscapeBase + 0x80 && unit <= kEscapeBase + 0xFF; }

}  // namespace

QString DecodeKeepingBytes(const QByteArray& bytes) {
  QString text;
  text.reserve(bytes.size());
  qsizetype run = 0;  // start of the well-formed bytes not yet decoded
  qsizetype at = 0;
  while (at < bytes.size()) {
    const int length = SequenceLength(bytes, at);
    if (length > 0) {
      at += length;
      continue;
    }
    // The pending run holds only well-formed sequences, so fromUtf8 decodes it without
    // replacements. Example: 'a' 0xFF 'b' gives "a", U+DCFF, "b".
    text += QString::fromUtf8(bytes.constData() + run, at - run);
    text += QChar(static_cast<char16_t>(kEscapeBase + static_cast<unsigned char>(bytes[at])));
    run = ++at;
  }
  text += QString::fromUtf8(bytes.constData() + run, at - run);
  return text;
}

QByteArray EncodeKeepingBytes(const QString& text) {
  QByteArray bytes;
  bytes.reserve(text.size());
  qsizetype run = 0;  // start of the characters not yet encoded
  for (qsizetype i = 0; i < text.size(); ++i) {
    const char16_t unit = text[i].unicode();
    // A unit in the escape range that follows a high surrogate is the low half of a real pair and
    // is encoded normally. Example: D800 DC80 is U+10080.
    if (!IsEscape(unit) || (i > 0 && text[i - 1].isHighSurrogate())) continue;
    bytes += QStringView(text).mid(run, i - run).toUtf8();
    bytes += static_cast<char>(unit - kEscapeBase);
    run = i + 1;
  }
  bytes += QStringView(text).mid(run).toUtf8();
  return bytes;
}

qsizetype PieceLength(const QString& text, qsizetype from, qsizetype limit) {
  const qsizetype left = text.size() - from;
  if (left <= limit) return left;
  // Example: for "ab😀" (a b D83D DE00) with from 0 and limit 3, the cut would split the pair, so
  // the result is 2.
  if (limit > 1 && text[from + limit - 1].isHighSurrogate() && text[from + limit].isLowSurrogate()) return limit - 1;
  return limit;
}

}  // namespace qv::desktop
