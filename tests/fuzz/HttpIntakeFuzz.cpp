// Fuzz target: the bytes of an HTTP request after TLS — the HTTP parser, then what the request
// intake takes from it (path, request XML by content type and charset) and the session check on
// the raw body, as the service makes it, beside the same check on the decoded request XML.
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

#include "processor/xml/RequestDocument.h"
#include "service/RequestIntake.h"

namespace http = boost::beast::http;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  http::request_parser<http::string_body> parser;
  parser.body_limit(1 << 20);
  parser.header_limit(16 * 1024);
  boost::beast::error_code ec;
  parser.put(boost::asio::buffer(data, size), ec);
  if (ec || !parser.is_header_done()) return 0;
  if (!parser.is_done()) {
    parser.put_eof(ec);
    if (ec) return 0;
  }
  const auto& req = parser.get();
  const std::string path = qv::RequestPath(req.target());
  const std::string xml = qv::RequestXml(req[http::field::content_type], req.body());
  static qv::TSessionTable sessions;
  bool raw = true;
  bool decoded = true;
  try {
    (void)qv::CheckRequestSession(sessions, path, req[http::field::content_type], req.body(), "127.0.0.1");
  } catch (const qv::xml::TXmlError&) {
    raw = false;
  }
  try {
    (void)qv::CheckSession(sessions, path, xml, "127.0.0.1");
  } catch (const qv::xml::TXmlError&) {
    decoded = false;
  }
  // The raw body and its decoded text are one document (apart from how long a session id may be
  // at most, counted in bytes before and after decoding).
  if (raw != decoded && req.body().size() <= 1024) __builtin_trap();
  return 0;
}
