// Request intake: what HandleRequest takes from an HTTP request (the path, percent-decoded and
// without its query; the request XML, only from a form-encoded body, decoded by its charset into
// UTF-8 and not URL-decoded), and CheckSession, which admits "/Login" unconditionally and every
// other request only when the sessionid element of its document names a session record of the
// table that was made from the same client address. The session id is found by one pass over the
// body (xml::ScanDocument), which also checks the whole document, without decoding the body or
// building its tree: a request that is not admitted costs no more memory than its body.
#pragma once
#include <memory>
#include <string>
#include <string_view>

#include "processor/User.h"
#include "service/Sessions.h"

namespace qv {

// Percent-decodes text ("%41" → "A"; a '%' not followed by two hex digits stays as it is).
std::string PercentDecode(std::string_view text);

// The path of a request target: the part before '?', percent-decoded.
std::string RequestPath(std::string_view target);

// Bytes in the named charset to UTF-8: UTF-8 (invalid bytes become U+FFFD), ISO-8859-1,
// windows-1252 and US-ASCII; an empty or unknown name reads as ISO-8859-1.
std::string DecodeCharset(std::string_view bytes, std::string_view charset);

// The request XML of a request: the body decoded by the charset parameter of the content type
// when the media type is application/x-www-form-urlencoded (compared without regard to case),
// else the empty text.
std::string RequestXml(std::string_view contentType, std::string_view body);

// The session id a request document names: the text of the first sessionid child of the document
// element, the empty text when there is none. bytes: the document in the given charset. Throws
// xml::TXmlError when the document is not well-formed (the empty text included), is nested too
// deeply, or the element cannot be read as a value.
std::string SessionIdOf(std::string_view bytes, std::string_view charset);

struct TSessionCheck {
  bool Authorised = false;
  std::shared_ptr<TUser> Record;  // null for "/Login" and when not authorised
};

// Throws xml::TXmlError when a request other than "/Login" does not carry a well-formed document
// (the empty text included). requestXml: the request XML, decoded.
TSessionCheck CheckSession(const TSessionTable& sessions, const std::string& path,
                           const std::string& requestXml, const std::string& peerAddress);
// The same on the request's raw body and content type.
TSessionCheck CheckRequestSession(const TSessionTable& sessions, const std::string& path,
                                  std::string_view contentType, std::string_view body,
                                  const std::string& peerAddress);

}  // namespace qv
