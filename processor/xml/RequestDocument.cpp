#include "processor/xml/RequestDocument.h"

#include "processor/xml/DocumentScan.h"

namespace qv::xml {

TRequestDocument::TRequestDocument(const std::string& text) {
  // The whole document is checked first, without a tree: the parser below then never meets a
  // document nested deeper than kMaxDepth, nor one it would read more leniently.
  ScanDocument(text);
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
