// The first look at an XML document: one pass over its bytes, without building a tree and without
// recursion, that decides whether it is one document as the request reader takes it: characters
// and references (no document type, no undefined entity, no control character), the parser's
// rules for tags, attributes, comments, CDATA sections and processing instructions, one document
// element and no text beside it, no attribute twice in an element, at most kMaxAttributes
// attributes in an element and elements nested at most kMaxDepth deep. Its memory is a stack of
// kMaxDepth name positions and kMaxAttributes attribute names, whatever the document.
//
// It also finds the content of the first child element of the document element with a given
// name: that is how a request's session id is found before anything else is done with it.
#pragma once
#include <cstddef>
#include <string_view>

namespace qv::xml {

// No document of this protocol nests anywhere near this deep.
inline constexpr int kMaxDepth = 256;
// Nor does any element of it carry anywhere near this many attributes.
inline constexpr std::size_t kMaxAttributes = 256;

// Where the asked-for child element of the document element holds its content.
struct TChildContent {
  bool Found = false;
  std::size_t Begin = 0;       // offset of the content: just after the start tag
  std::size_t End = 0;         // offset of the end tag (Begin for an empty-element tag)
  bool HoldsElements = false;  // the content has elements of its own
};

// Throws TXmlError, in the parser's words with the offset, when text is not such a document.
// The bytes are UTF-8 or any charset that keeps ASCII as it is: every byte above 0x7F counts as
// a name or text character. A UTF-8 byte order mark at the start is skipped when bom is true.
// child: the element name to look for among the children of the document element, or nullptr.
TChildContent ScanDocument(std::string_view text, const char* child = nullptr, bool bom = true);

}  // namespace qv::xml
