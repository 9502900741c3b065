// Building a reply document: one root element, children appended in order, values set as text
// (markup characters escaped). Serialised without a declaration and without indentation, and
// as pure ASCII: every other character becomes a numeric character reference, so a client that
// reads the body as ISO-8859-1 and one that reads it as UTF-8 see the same document.
#pragma once
#include <string>
#include <string_view>

#include <pugixml.hpp>

namespace qv::xml {

class TReplyDocument {
 public:
  explicit TReplyDocument(const char* rootName);
  pugi::xml_node Root() { return root_; }
  std::string Text() const;

 private:
  pugi::xml_document doc_;
  pugi::xml_node root_;
};

// Appends an element with a text (an empty text gives an empty element). The name must be an
// XML name; a name that is not fails (TXmlError) instead of producing a malformed reply.
pugi::xml_node AddText(pugi::xml_node parent, std::string_view name, std::string_view text);
pugi::xml_node AddElement(pugi::xml_node parent, std::string_view name);

bool IsXmlName(std::string_view name);

// The message failure reply: <root><isSuccess>0</isSuccess><error>message</error></root>.
std::string MessageFailure(const char* root, const std::string& message);
// A document with "isSuccess" 1 only.
std::string SuccessReply(const char* root);

// UTF-8 to ASCII with numeric character references for everything above 0x7F; invalid bytes
// become U+FFFD.
std::string ToAscii(std::string_view utf8);
// Appends text escaped for XML character data / attribute values, already in ASCII.
void AppendEscaped(std::string& out, std::string_view utf8, bool attribute);

// Fixed reply texts.
inline constexpr const char* kNotAuthorized =
    "<ErrorReply><isSuccess>0</isSuccess><error>Not Authorized</error></ErrorReply>";
inline constexpr const char* kSuccessFixed = "<ErrorReply><isSuccess>1</isSuccess></ErrorReply>";
inline constexpr const char* kInvalidParent =
    "<ErrorReply><isSuccess>0</isSuccess><error>Invalid parent account</error></ErrorReply>";
// "/Login" with an unknown user name or a wrong password (or from an address held back).
inline constexpr const char* kLoginRefused =
    "<LoginReply><isSuccess>0</isSuccess><error>Invalid username or password</error></LoginReply>";
inline constexpr const char* kBackupNotFound =
    "<ErrorReply><isSuccess>0</isSuccess><error>Backup not found</error></ErrorReply>";
inline constexpr const char* kNotPermitted =
    "<ErrorReply><isSuccess>0</isSuccess><error>Not permitted</error></ErrorReply>";

}  // namespace qv::xml
