// Fuzz target: the request document reader and the value rules every operation uses; and the scan
// that judges a document before any tree is built, which must never take what the parser refuses.
#include <cstddef>
#include <cstdint>
#include <string>

#include "processor/xml/DocumentScan.h"
#include "processor/xml/ReplyDocument.h"
#include "processor/xml/RequestDocument.h"

namespace {

void ScanNoMoreLenientThanTheParser(const std::string& text) {
  try {
    qv::xml::ScanDocument(text, "sessionid");
  } catch (const qv::xml::TXmlError&) {
    return;
  }
  pugi::xml_document doc;
  const unsigned flags = pugi::parse_default | pugi::parse_fragment | pugi::parse_declaration | pugi::parse_comments |
                         pugi::parse_pi | pugi::parse_ws_pcdata_single;
  if (!doc.load_buffer(text.data(), text.size(), flags, pugi::encoding_utf8)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  ScanNoMoreLenientThanTheParser(text);
  try {
    qv::xml::TRequestDocument doc(text);
    const auto root = doc.Root();
    for (const char* name : {"sessionid", "user", "password", "date", "acccode", "restore"}) {
      try {
        (void)qv::xml::ReadOptional(root, name);
      } catch (const qv::xml::TXmlError&) {
      }
    }
    qv::xml::ForEachItem(root, "details", "detail", [](pugi::xml_node n) {
      try {
        (void)qv::xml::ReadOr(n, "amount", "0");
      } catch (const qv::xml::TXmlError&) {
      }
    });
    // Whatever was read must come back out as a well-formed reply.
    qv::xml::TReplyDocument reply("R");
    for (pugi::xml_node n : root.children()) {
      if (qv::xml::IsXmlName(n.name())) qv::xml::AddText(reply.Root(), n.name(), n.child_value());
    }
    qv::xml::TRequestDocument again(reply.Text());
  } catch (const qv::xml::TXmlError&) {
  }
  (void)qv::xml::ToAscii(text);
  return 0;
}
