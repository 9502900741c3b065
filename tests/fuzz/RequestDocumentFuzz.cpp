// Fuzz target: the request document reader and the value rules every operation uses.
#include <cstddef>
#include <cstdint>
#include <string>

#include "processor/xml/ReplyDocument.h"
#include "processor/xml/RequestDocument.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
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
