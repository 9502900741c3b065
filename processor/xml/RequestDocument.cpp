#include "processor/xml/RequestDocument.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <set>
#include <string_view>

namespace qv::xml {
namespace {

// XML 1.0's Char production: a character reference to anything else (NUL, other control
// characters, surrogates) is refused like the raw character would be.
bool IsXmlChar(unsigned long c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

// Outside comments, CDATA sections and processing instructions every '&' must begin one of the
// five predefined entities or a character reference, and no control character may appear.
void CheckCharactersAndReferences(std::string_view text) {
  static constexpr std::string_view kEntities[] = {"lt;", "gt;", "amp;", "apos;", "quot;"};
  std::size_t i = 0;
  auto skipTo = [&](std::string_view end) {
    const auto pos = text.find(end, i);
    if (pos == std::string_view::npos) throw TXmlError("Unterminated markup");
    i = pos + end.size();
  };
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') throw TXmlError("Invalid character in document");
    if (text.compare(i, 4, "<!--") == 0) { i += 4; skipTo("-->"); continue; }
    if (text.compare(i, 9, "<![CDATA[") == 0) { i += 9; skipTo("]]>"); continue; }
    if (text.compare(i, 2, "<?") == 0) { i += 2; skipTo("?>"); continue; }
    if (text.compare(i, 9, "<!DOCTYPE") == 0) throw TXmlError("Document type declarations are not accepted");
    if (c == '&') {
      std::string_view rest = text.substr(i + 1);
      bool ok = false;
      for (auto e : kEntities) ok = ok || rest.substr(0, e.size()) == e;
      if (!ok && !rest.empty() && rest[0] == '#') {
        std::size_t j = 1;
        const bool hex = rest.size() > 1 && rest[1] == 'x';
        if (hex) ++j;
        const std::size_t start = j;
        unsigned long code = 0;
        while (j < rest.size() && (hex ? std::isxdigit(static_cast<unsigned char>(rest[j])) : std::isdigit(static_cast<unsigned char>(rest[j])))) {
          const unsigned char d = static_cast<unsigned char>(rest[j]);
          const unsigned digit = std::isdigit(d) ? d - '0' : std::tolower(d) - 'a' + 10;
          code = std::min(code * (hex ? 16 : 10) + digit, 0x110000UL);  // anything beyond stays out of range
          ++j;
        }
        ok = j > start && j < rest.size() && rest[j] == ';' && IsXmlChar(code);
      }
      if (!ok) throw TXmlError("Undefined or malformed entity reference");
    }
    ++i;
  }
}

void CheckElements(pugi::xml_node node) {
  for (pugi::xml_node child : node.children()) {
    if (child.type() != pugi::node_element) continue;
    std::set<std::string_view> names;
    for (pugi::xml_attribute a : child.attributes()) {
      if (!names.insert(a.name()).second) throw TXmlError(std::string("Duplicate attribute ") + a.name());
    }
    CheckElements(child);
  }
}

}  // namespace

TRequestDocument::TRequestDocument(const std::string& text) {
  CheckCharactersAndReferences(text);
  // Comments and processing instructions are kept as nodes, so an element whose text they split is
  // not read as one value; a value made only of white space is kept as sent.
  const unsigned flags = pugi::parse_default | pugi::parse_fragment | pugi::parse_declaration | pugi::parse_comments |
                         pugi::parse_pi | pugi::parse_ws_pcdata_single;
  const pugi::xml_parse_result r = doc_.load_buffer(text.data(), text.size(), flags, pugi::encoding_utf8);
  if (!r) throw TXmlError(std::string(r.description()) + " at offset " + std::to_string(r.offset));
  int elements = 0;
  for (pugi::xml_node n : doc_.children()) {
    switch (n.type()) {
      case pugi::node_element: ++elements; break;
      case pugi::node_pcdata: case pugi::node_cdata: throw TXmlError("Text outside the document element");
      default: break;
    }
  }
  if (elements == 0) throw TXmlError("No document element found");
  if (elements > 1) throw TXmlError("More than one document element");
  CheckElements(doc_);
}

std::string ElementText(pugi::xml_node element) {
  const pugi::xml_node first = element.first_child();
  if (!first) return std::string();
  for (pugi::xml_node n = first; n; n = n.next_sibling()) {
    if (n.type() == pugi::node_element) {
      throw TXmlError(std::string("Element ") + element.name() + " holds elements and cannot be read as a value");
    }
  }
  const bool oneText = !first.next_sibling() && (first.type() == pugi::node_pcdata || first.type() == pugi::node_cdata);
  if (!oneText) throw TXmlError(std::string("Element ") + element.name() + " does not hold one text and cannot be read as a value");
  return first.value();
}

std::optional<std::string> ReadOptional(pugi::xml_node parent, const char* name) {
  pugi::xml_node e = parent.child(name);
  if (!e) return std::nullopt;
  std::string text = ElementText(e);
  if (text.empty()) return std::nullopt;
  return text;
}

std::string ReadRequired(pugi::xml_node parent, const char* name) {
  auto v = ReadOptional(parent, name);
  if (!v) throw TXmlError(std::string("Missing value: ") + name);
  return *v;
}

std::string ReadOr(pugi::xml_node parent, const char* name, const std::string& fallback) {
  auto v = ReadOptional(parent, name);
  return v ? *v : fallback;
}

}  // namespace qv::xml
