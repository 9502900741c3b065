// Request reading and reply writing: strict well-formedness, the depth limit, the value rules,
// ASCII output; the scan that judges a document before any tree is built.
#include <gtest/gtest.h>

#include <pugixml.hpp>

#include <set>
#include <string>

#include "processor/xml/DocumentScan.h"
#include "processor/xml/ReplyDocument.h"
#include "processor/xml/RequestDocument.h"

using namespace qv::xml;

TEST(RequestDocument, RejectsWhatAnXmlParserRejects) {
  const char* bad[] = {
      "",                                              // nothing at all
      "   ",                                           // only blanks
      "<a/><b/>",                                      // two document elements
      "<a/>text",                                      // text beside the root
      "text<a/>",
      "<a>&foo;</a>",                                  // undeclared entity
      "<a>x & y</a>",                                  // bare ampersand
      "<a><b></a>",                                    // mismatched tags
      "<a x='1' x='2'/>",                              // duplicate attribute
      "<!DOCTYPE a [<!ENTITY e \"x\">]><a>&e;</a>",   // no document types, so no entity expansion
      "<!DOCTYPE a SYSTEM \"file:///etc/passwd\"><a/>",
      "<a>\x01</a>",                                   // control character
  };
  for (const char* text : bad) {
    EXPECT_THROW(TRequestDocument{text}, TXmlError) << "accepted: " << text;
  }
}

TEST(RequestDocument, AcceptsOrdinaryDocuments) {
  const char* good[] = {
      "<a/>",
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<a>\r\n<b>1</b></a>\r\n",
      "<!-- note & more --><a><![CDATA[x & y]]></a><?pi x?>",
      "<a>&lt;&gt;&amp;&apos;&quot;&#65;&#x42;</a>",
  };
  for (const char* text : good) {
    EXPECT_NO_THROW(TRequestDocument{text}) << text;
  }
}

TEST(RequestDocument, ValueRules) {
  TRequestDocument doc(
      "<Anything><a>first</a><a>second</a><empty/><empty2></empty2><nested><x>1</x></nested>"
      "<spaced> v </spaced><esc>&lt;&amp;</esc><blank> </blank><cdata><![CDATA[<&]]></cdata>"
      "<split>a<!-- c -->b</split><mixed>a<![CDATA[b]]></mixed><noted><!-- c --></noted></Anything>");
  const auto root = doc.Root();
  EXPECT_EQ(ReadRequired(root, "a"), "first");                 // the first of two
  EXPECT_EQ(ReadOptional(root, "empty"), std::nullopt);        // empty counts as missing
  EXPECT_EQ(ReadOptional(root, "empty2"), std::nullopt);
  EXPECT_EQ(ReadOptional(root, "missing"), std::nullopt);
  EXPECT_EQ(ReadOr(root, "empty", "dflt"), "dflt");
  EXPECT_EQ(ReadRequired(root, "spaced"), " v ");              // taken as sent
  EXPECT_EQ(ReadRequired(root, "esc"), "<&");
  EXPECT_EQ(ReadRequired(root, "blank"), " ");                 // white space alone is a value
  EXPECT_EQ(ReadRequired(root, "cdata"), "<&");
  for (const char* notOneText : {"split", "mixed", "noted"}) {
    EXPECT_THROW(ReadOptional(root, notOneText), TXmlError) << notOneText;
  }
  EXPECT_THROW(ReadRequired(root, "empty"), TXmlError);
  EXPECT_THROW(ReadOptional(root, "nested"), TXmlError);       // holds elements
  EXPECT_THROW(ReadRequired(root, "A"), TXmlError);            // names are case-sensitive
}

TEST(RequestDocument, TwoLevelWalkInDocumentOrder) {
  TRequestDocument doc("<r><G><I>1</I><x>skip</x><I>2</I></G><y/><G><I>3</I></G><g><I>no</I></g></r>");
  std::string seen;
  ForEachItem(doc.Root(), "G", "I", [&](pugi::xml_node n) { seen += ElementText(n); });
  EXPECT_EQ(seen, "123");
}

TEST(ReplyDocument, EscapesAndWritesAscii) {
  TReplyDocument reply("R");
  AddText(reply.Root(), "isSuccess", "1");
  AddText(reply.Root(), "v", "a<b&c \xC3\xA9\xE2\x82\xAC");  // é €
  AddElement(reply.Root(), "Empty");
  EXPECT_EQ(reply.Text(), "<R><isSuccess>1</isSuccess><v>a&lt;b&amp;c &#233;&#8364;</v><Empty></Empty></R>");
}

TEST(ReplyDocument, RefusesNamesThatAreNotXmlNames) {
  TReplyDocument reply("R");
  // Replies are ASCII: a name with other letters could only be written as a character reference,
  // which a name cannot hold.
  for (const char* name : {"with blank", "1digit", "", "a<b", "\xC3\xA9t\xC3\xA9"}) {
    EXPECT_THROW(AddText(reply.Root(), name, "x"), TXmlError) << name;
  }
  for (const char* name : {"isSuccess", "accpayable", "_x", "a-b.c", "a:b"}) {
    EXPECT_NO_THROW(AddText(reply.Root(), name, "x")) << name;
  }
}

TEST(ReplyDocument, MessageFailureCarriesTheMessage) {
  EXPECT_EQ(MessageFailure("CreateUserReply", "bad & worse"),
            "<CreateUserReply><isSuccess>0</isSuccess><error>bad &amp; worse</error></CreateUserReply>");
}

namespace {

// What the parser alone makes of a document, with the reader's rules for the document level and
// for attributes: the reading as it was before the scan came first.
bool ParserAccepts(const std::string& text) {
  pugi::xml_document doc;
  const unsigned flags = pugi::parse_default | pugi::parse_fragment | pugi::parse_declaration | pugi::parse_comments |
                         pugi::parse_pi | pugi::parse_ws_pcdata_single;
  if (!doc.load_buffer(text.data(), text.size(), flags, pugi::encoding_utf8)) return false;
  int elements = 0;
  for (pugi::xml_node n : doc.children()) {
    if (n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata) return false;
    elements += n.type() == pugi::node_element;
  }
  struct TDuplicates : pugi::xml_tree_walker {
    bool Found = false;
    bool for_each(pugi::xml_node& node) override {
      std::set<std::string> names;
      for (pugi::xml_attribute a : node.attributes()) Found = Found || !names.insert(a.name()).second;
      return true;
    }
  } duplicates;
  doc.traverse(duplicates);
  return elements == 1 && !duplicates.Found;
}

bool ScanAccepts(const std::string& text) {
  try {
    ScanDocument(text);
    return true;
  } catch (const TXmlError&) {
    return false;
  }
}

std::string Nested(int depth, bool closed) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += "<e>";
  for (int i = 0; closed && i < depth; ++i) text += "</e>";
  return text;
}

}  // namespace

// The scan decides before any tree is built, so for a request without a session it is the only
// judge: it must take exactly the documents the parser takes (none of these has a reference,
// a control character or a document type, which the scan checks on its own).
TEST(DocumentScan, TakesWhatTheParserTakes) {
  const char* cases[] = {
      "<a/>", "<a></a>", "<a>text</a>", "<a><b/><c></c></a>", "<a x='1' y=\"2\"/>", "<a x = '1'/>",
      "<a x='1'y='2'/>", "<a x=1/>", "<a x/>", "<a x='1/>", "<a x='<'/>", "<a x='>'/>", "<a/ >", "< a/>",
      "<a></a >", "<a></a b>", "<a></b>", "<a><b></a></b>", "<a></A>", "<a>", "</a>", "<a/></a>", "<a-b.c:d_e1/>",
      "<1a/>", "<-a/>", "<:a/>", "<_a/>", "<a>]]></a>", "<a>x > y</a>", "<?xml version='1.0'?><a/>",
      "  <?xml version='1.0'?><a/>", "<a/><?xml version='1.0'?>", "<a><?xml version='1.0'?></a>",
      "<?XML version='1.0'?><a/>", "<?xml version='1.0' encoding='x'?><a/>", "<?xml version='1.0'encoding='x'?><a/>",
      "<?xml?><a/>", "<?xml version?><a/>", "<?xml version='?>'?><a/>", "<?pi?><a/>", "<?pi data here?><a/>",
      "<?pi<a/>", "<?1pi?><a/>", "<a><?pi x?></a>", "<?xmlx y?><a/>", "<!-- c --><a/>", "<!-- c -- d --><a/>",
      "<!--><a/>", "<!- c --><a/>", "<a><!-- unclosed </a>", "<![CDATA[x]]><a/>", "<a><![CDATA[x]]></a>",
      "<a><![CDATA[x</a>", "<a><![CDAT[x]]></a>", "<!ELEMENT a><a/>", "<a><!foo></a>", "<a>text<</a>",
      "<a>text</a><", "<a/>   ", "<a/>\r\n<!-- c -->\r\n", "x<a/>", "<a/>x", "<a/><b/>", "", "   ",
      "<!-- only -->", "\xEF\xBB\xBF<a/>", "<a x='1' x='1'/>", "<a x='1' y='1' x='2'/>", "<a><b x='1' x='2'/></a>",
      "<a>\xC3\xA9</a>", "<\xC3\xA9t\xC3\xA9/>", "<a \xC3\xA9='1'/>", "<a x=\"1\"\t\ny='2'/>", "<a\n/>",
      "<a\tx='1'>", "<a></a\n>", "<?xml version='1.0'?><?xml version='1.0'?><a/>", "<a><b></b></a>",
      "<a><b/></a><!-- --><?pi?>", "<a x='1' />", "<a x='1'/ >", "<a><b></b ></a>", "<a></a><?pi", "<a>x</a >y",
  };
  for (const char* text : cases) EXPECT_EQ(ScanAccepts(text), ParserAccepts(text)) << "[" << text << "]";
}

TEST(DocumentScan, NestingDeeperThanTheLimitIsRefused) {
  struct Case {
    int Depth;
    bool Closed;
    bool Accepted;
  } cases[] = {{kMaxDepth, true, true}, {kMaxDepth + 1, true, false}, {100000, true, false}, {100000, false, false}};
  for (const Case& c : cases) {
    const std::string text = Nested(c.Depth, c.Closed);
    if (c.Accepted) {
      EXPECT_NO_THROW(TRequestDocument{text}) << c.Depth;
      continue;
    }
    try {
      TRequestDocument doc(text);
      ADD_FAILURE() << c.Depth << " levels accepted";
    } catch (const TXmlError& e) {
      EXPECT_NE(std::string(e.what()).find("nested deeper than 256 levels"), std::string::npos) << e.what();
    }
  }
}

// An element may carry kMaxAttributes attributes; one more is refused as soon as it is met, like
// an over-deep document, whatever follows; a name twice is still found among those it keeps.
TEST(DocumentScan, AttributesBeyondTheLimitAreRefused) {
  auto element = [](std::size_t count, bool twice) {
    std::string text = "<r><e";
    for (std::size_t i = 0; i < count; ++i) text += " a" + std::to_string(twice && i + 1 == count ? 0 : i) + "='1'";
    return text + "/></r>";
  };
  struct Case {
    std::size_t Count;
    bool Twice;
    const char* Error;  // nullptr: accepted
  } cases[] = {{kMaxAttributes, false, nullptr},
               {kMaxAttributes, true, "Duplicate attribute a0"},
               {kMaxAttributes + 1, false, "Element with more than 256 attributes at offset"},
               {kMaxAttributes + 1, true, "Element with more than 256 attributes at offset"},
               {1000000, false, "Element with more than 256 attributes at offset"}};
  for (const Case& c : cases) {
    const std::string text = element(c.Count, c.Twice);
    if (!c.Error) {
      EXPECT_NO_THROW(TRequestDocument{text}) << c.Count;
      continue;
    }
    try {
      ScanDocument(text, "sessionid");
      ADD_FAILURE() << c.Count << " attributes accepted";
    } catch (const TXmlError& e) {
      EXPECT_NE(std::string(e.what()).find(c.Error), std::string::npos) << e.what();
    }
  }
}

TEST(DocumentScan, FindsTheFirstChildOfTheDocumentElementByName) {
  struct Case {
    const char* Text;
    bool Found;
    const char* Content;
    bool HoldsElements;
  } cases[] = {
      {"<r><s>abc</s></r>", true, "abc", false},
      {"<r><x/><s>1</s><s>2</s></r>", true, "1", false},  // the first of two
      {"<r><x><s>no</s></x></r>", false, "", false},       // not a child of the document element
      {"<s>root</s>", false, "", false},                   // nor the document element itself
      {"<r><s/></r>", true, "", false},
      {"<r><s a='1' >v</s ></r>", true, "v", false},
      {"<r><s><t/>x</s></r>", true, "<t/>x", true},
      {"<r><sx>v</sx><S>v</S><s>w</s></r>", true, "w", false},  // the name exactly
      {"<r><s><!-- c -->x<![CDATA[y]]></s></r>", true, "<!-- c -->x<![CDATA[y]]>", false},
  };
  for (const Case& c : cases) {
    const std::string text = c.Text;
    const TChildContent found = ScanDocument(text, "s");
    EXPECT_EQ(found.Found, c.Found) << text;
    if (!found.Found) continue;
    EXPECT_EQ(text.substr(found.Begin, found.End - found.Begin), c.Content) << text;
    EXPECT_EQ(found.HoldsElements, c.HoldsElements) << text;
  }
}
