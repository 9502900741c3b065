/*
 * Turns "/GetAuditTrail" and "/CheckBooks" replies into the plain records of the header, parsing
 * with pugixml. Each parser first goes through SuccessRoot, which throws unless the reply parses,
 * has the expected root and an isSuccess of 1. It then walks the entries or findings in reply
 * order. Absent child elements come back as empty strings, because child_value of a missing node
 * is empty.
 */
#include "tests/support/AuditTrailReader.h"

#include <sstream>
#include <stdexcept>

#include <pugixml.hpp>

namespace qv::test {
namespace {

// The returned node lives in doc, so the caller's document must outlive it.
pugi::xml_node SuccessRoot(pugi::xml_document& doc, const std::string& reply, const char* root) {
  if (!doc.load_string(reply.c_str()) || std::string(doc.document_element().name()) != root ||
      std::string(doc.document_element().child_value("isSuccess")) != "1") {
    throw std::runtime_error(std::string("not a successful ") + root + ": " + reply);
  }
  return doc.document_element();
}

std::string InnerXml(pugi::xml_node node) {
  std::ostringstream out;
  for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
    // Raw, without declaration and without self-closing tags, so an empty <change/> is written out
    // as an open and a close tag.
    child.print(out, "", pugi::format_raw | pugi::format_no_declaration | pugi::format_no_empty_element_tags);
  }
  return out.str();
}

}  // namespace

TTrailPage ParseAuditTrail(const std::string& reply) {
  pugi::xml_document doc;
  const pugi::xml_node root = SuccessRoot(doc, reply, "GetAuditTrailReply");
  TTrailPage page;
  for (pugi::xml_node e = root.child("Entries").child("Entry"); e; e = e.next_sibling("Entry")) {
    page.Entries.push_back({e.child_value("seq"), e.child_value("at"), e.child_value("userid"), e.child_value("username"),
                            e.child_value("address"), e.child_value("operation"), e.child_value("entity"),
                            e.child_value("entitykey"), InnerXml(e.child("changes")), e.child_value("hash")});
  }
  // An empty string when the reply has no <more> element.
  page.More = root.child_value("more");
  return page;
}

TBooksCheck ParseBooksCheck(const std::string& reply) {
  pugi::xml_document doc;
  const pugi::xml_node root = SuccessRoot(doc, reply, "CheckBooksReply");
  TBooksCheck check{root.child_value("ok"), root.child_value("checkedat"), {}};
  for (pugi::xml_node f = root.child("Findings").child("Finding"); f; f = f.next_sibling("Finding")) {
    check.Findings.push_back({f.child_value("kind"), f.child_value("key"), f.child_value("detail")});
  }
  return check;
}

}  // namespace qv::test
