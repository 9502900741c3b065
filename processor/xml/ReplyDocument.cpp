/*
 * Builds replies on a pugixml tree, saves them as UTF-8, then turns that text into ASCII. ToAscii
 * decodes each byte above 0x7F with NextCodePoint and writes it as a decimal character reference.
 * AddElement checks a name before appending, so an invalid name throws instead of yielding
 * malformed text. MessageFailure and SuccessReply build the two standard replies through that same
 * path. AppendEscaped serves text written by hand outside the tree.
 */
#include "processor/xml/ReplyDocument.h"

#include <sstream>

#include "processor/xml/RequestDocument.h"

namespace qv::xml {
namespace {

// Decodes one UTF-8 sequence at s[i]; returns the code point and advances i (U+FFFD on bad input).
char32_t NextCodePoint(std::string_view s, std::size_t& i) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  // extra is the count of continuation bytes, read from the lead byte's high bits: 0xC3 gives 1,
  // 0xE2 gives 2, 0xF0 gives 3. A continuation byte or 0xF8 and above as lead gives -1.
  int extra = c < 0x80 ? 0 : (c >> 5) == 0x6 ? 1 : (c >> 4) == 0xE ? 2 : (c >> 3) == 0x1E ? 3 : -1;
  if (extra < 0) { ++i; return 0xFFFD; }
  char32_t cp = extra == 0 ? c : extra == 1 ? (c & 0x1F) : extra == 2 ? (c & 0x0F) : (c & 0x07);
  // A lead byte whose sequence would run past the end is refused. On every failure only that one
  // byte is consumed, so the bytes after it are decoded afresh.
  if (i + extra >= s.size()) { ++i; return 0xFFFD; }
  for (int k = 1; k <= extra; ++k) {
    const unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) { ++i; return 0xFFFD; }
    // For C3 A9: cp starts as 0x03, then (0x03 << 6) | 0x29 = 0xE9, which ToAscii writes as
    // "&#233;".
    cp = (cp << 6) | (cc & 0x3F);
  }
  i += extra + 1;
  return cp;
}

// These are the XML 1.0 NameStartChar ranges. IsXmlName only passes ASCII bytes here, so only ':',
// '_' and the letters can match.
bool IsNameStart(char32_t c) {
  return c == ':' || c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= 0xC0 && c <= 0xD6) ||
         (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x2FF) || (c >= 0x370 && c <= 0x37D) ||
         (c >= 0x37F && c <= 0x1FFF) || (c >= 0x200C && c <= 0x200D) || (c >= 0x2070 && c <= 0x218F) ||
         (c >= 0x2C00 && c <= 0x2FEF) || (c >= 0x3001 && c <= 0xD7FF) || (c >= 0xF900 && c <= 0xFDCF) ||
         (c >= 0xFDF0 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0xEFFFF);
}

bool IsNameChar(char32_t c) {
  return IsNameStart(c) || c == '-' || c == '.' || (c >= '0' && c <= '9') || c == 0xB7 ||
         (c >= 0x300 && c <= 0x36F) || (c >= 0x203F && c <= 0x2040);
}

}  // namespace

TReplyDocument::TReplyDocument(const char* rootName) { root_ = doc_.append_child(rootName); }

std::string TReplyDocument::Text() const {
  std::ostringstream out;
  // The text is saved with no indentation and no declaration. An empty element comes out as start
  // and end tag instead of "<a/>".
  doc_.save(out, "", pugi::format_raw | pugi::format_no_declaration | pugi::format_no_empty_element_tags,
            pugi::encoding_utf8);
  return ToAscii(out.str());
}

// Replies are pure ASCII and a character reference cannot stand in a name, so a name must be an
// XML name made of ASCII characters.
bool IsXmlName(std::string_view name) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    if (c >= 0x80) return false;
    if (i == 0 ? !IsNameStart(c) : !IsNameChar(c)) return false;
  }
  return true;
}

pugi::xml_node AddElement(pugi::xml_node parent, std::string_view name) {
  if (!IsXmlName(name)) throw TXmlError("'" + std::string(name) + "' is not a valid XML element name");
  return parent.append_child(std::string(name).c_str());
}

pugi::xml_node AddText(pugi::xml_node parent, std::string_view name, std::string_view text) {
  pugi::xml_node e = AddElement(parent, name);
  // An empty text adds no text node, so the element is written as "<name></name>".
  if (!text.empty()) e.append_child(pugi::node_pcdata).set_value(std::string(text).c_str());
  return e;
}

std::string MessageFailure(const char* root, const std::string& message) {
  TReplyDocument doc(root);
  AddText(doc.Root(), "isSuccess", "0");
  AddText(doc.Root(), "error", message);
  return doc.Text();
}

std::string SuccessReply(const char* root) {
  TReplyDocument doc(root);
  AddText(doc.Root(), "isSuccess", "1");
  return doc.Text();
}

std::string ToAscii(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) {
    const unsigned char c = static_cast<unsigned char>(utf8[i]);
    // ASCII bytes are copied as they are, one at a time.
    if (c < 0x80) { out += static_cast<char>(c); ++i; continue; }
    const char32_t cp = NextCodePoint(utf8, i);
    out += "&#" + std::to_string(static_cast<unsigned long>(cp)) + ";";
  }
  return out;
}

void AppendEscaped(std::string& out, std::string_view utf8, bool attribute) {
  for (std::size_t i = 0; i < utf8.size();) {
    const unsigned char c = static_cast<unsigned char>(utf8[i]);
    if (c >= 0x80) {
      out += "&#" + std::to_string(static_cast<unsigned long>(NextCodePoint(utf8, i))) + ";";
      continue;
    }
    ++i;
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      // A '"' is written as is in character data but as &quot; in attribute values.
      case '"': if (attribute) { out += "&quot;"; } else { out += '"'; } break;
      case '\n': case '\r': case '\t':
        // In attribute values, newline, carriage return and tab are written as references, so a
        // reader's attribute-value normalisation does not turn them into spaces.
        if (attribute) { out += "&#" + std::to_string(c) + ";"; } else { out += static_cast<char>(c); }
        break;
      default:
        // Any other byte below 0x20 is written as a decimal reference, e.g. 0x1B as "&#27;".
        if (c < 0x20) { out += "&#" + std::to_string(c) + ";"; } else { out += static_cast<char>(c); }
    }
  }
}

}  // namespace qv::xml
