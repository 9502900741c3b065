// Request reading and reply writing: strict well-formedness, the value rules, ASCII output.
#include <gtest/gtest.h>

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
