// Reading a request document. The request text is parsed strictly as XML 1.0 (what a conforming
// parser rejects is rejected here too; document type declarations are refused, so no entity is
// ever expanded). Values are read by the house rules: the first direct child element of a name;
// an empty element counts as missing; an element with child elements cannot be read as a value.
#pragma once
#include <optional>
#include <stdexcept>
#include <string>

#include <pugixml.hpp>

namespace qv::xml {

// The request text is not a well-formed document, or a value cannot be read.
class TXmlError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TRequestDocument {
 public:
  explicit TRequestDocument(const std::string& text);  // throws TXmlError
  pugi::xml_node Root() const { return doc_.document_element(); }

 private:
  pugi::xml_document doc_;
};

// The value of the first child element called name: nullopt when absent or empty.
std::optional<std::string> ReadOptional(pugi::xml_node parent, const char* name);
// The same, but a missing value fails (TXmlError naming the element).
std::string ReadRequired(pugi::xml_node parent, const char* name);
// The same, with a default for a missing value.
std::string ReadOr(pugi::xml_node parent, const char* name, const std::string& fallback);
// The text of an element as a value (its text nodes; child elements make it unreadable).
std::string ElementText(pugi::xml_node element);

// The two-level walk of a repeated group: every child of root named group, in document order,
// and in each every child named item, in document order.
template <typename F>
void ForEachItem(pugi::xml_node root, const char* group, const char* item, F&& f) {
  for (pugi::xml_node g = root.child(group); g; g = g.next_sibling(group)) {
    for (pugi::xml_node it = g.child(item); it; it = it.next_sibling(item)) f(it);
  }
}

}  // namespace qv::xml
