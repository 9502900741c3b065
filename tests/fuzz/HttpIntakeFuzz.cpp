// Fuzz target: the bytes of an HTTP request after TLS — the HTTP parser, then what the request
// intake takes from it (path, request XML by content type and charset) and the session check.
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
  try {
    (void)qv::CheckSession(sessions, path, xml, "127.0.0.1");
  } catch (const qv::xml::TXmlError&) {
  }
  return 0;
}
