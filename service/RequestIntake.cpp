/*
 * Turns raw HTTP request parts into what the request handler reads: the target becomes a
 * percent-decoded path, and a form-encoded body becomes UTF-8 text through the charset of its
 * content type. The session id is located by xml::ScanDocument on the raw bytes, and only that
 * element's content is then decoded and parsed. CheckSession and CheckRequestSession both admit
 * "/Login" without a lookup. Every other path goes through Admit, which finds the id in the
 * session table and also requires the record's peer address to equal the caller's.
 */
#include "service/RequestIntake.h"

#include <algorithm>
#include <cctype>
#include <cstdint>

#include "processor/xml/DocumentScan.h"
#include "processor/xml/RequestDocument.h"

namespace qv {
namespace {

// Returns a hex digit's value in either case, or -1 so that PercentDecode can leave a malformed
// escape alone.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Lowers ASCII only: bytes outside A-Z, including UTF-8 lead and continuation bytes, pass through
// unchanged.
std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Trims only spaces and tabs, the blanks allowed around header values and parameters.
std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Encodes one code point as one to four UTF-8 bytes; e.g. U+00E9 is below 0x800, so it becomes
// C0|3 = C3 and 80|0x29 = A9.
void AppendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// FromUtf8 writes this once for each byte that does not start a valid sequence.
constexpr std::uint32_t kReplacement = 0xFFFD;

// windows-1252 0x80..0x9F; the five unassigned bytes keep their C1 code points.
constexpr std::uint16_t kWindows1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// Each ISO-8859-1 byte is its own code point, so bytes from 0x80 up grow to two UTF-8 bytes and
// the output can be twice the input size.
std::string FromLatin1(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char c : bytes) AppendUtf8(out, c);
  return out;
}

std::string FromWindows1252(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  // Only bytes 0x80 to 0x9F differ from ISO-8859-1; they are looked up at c - 0x80, and every
  // other byte maps to itself.
  for (unsigned char c : bytes) AppendUtf8(out, (c >= 0x80 && c < 0xA0) ? kWindows1252High[c - 0x80] : c);
  return out;
}

// Length of the valid UTF-8 sequence at the start of bytes, or 0.
std::size_t ValidUtf8Length(std::string_view bytes) {
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  unsigned char c = at(0);
  std::size_t len;
  std::uint32_t cp;
  if (c < 0x80) return 1;
  // 0xC0 and 0xC1 could only start overlong two-byte forms, and lead bytes above 0xF4 would pass
  // U+10FFFF, so both fall to the invalid case.
  if (c >= 0xC2 && c <= 0xDF) { len = 2; cp = c & 0x1F; }
  else if (c >= 0xE0 && c <= 0xEF) { len = 3; cp = c & 0x0F; }
  else if (c >= 0xF0 && c <= 0xF4) { len = 4; cp = c & 0x07; }
  else return 0;
  // A sequence cut off by the end of the input is invalid: its lead byte becomes one replacement
  // character, and each continuation byte after it becomes one too.
  if (bytes.size() < len) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    if ((at(i) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (at(i) & 0x3F);
  }
  // Rejects overlong three- and four-byte forms, UTF-16 surrogates and values above U+10FFFF; e.g.
  // ED A0 80 builds 0xD800 and yields 0.
  if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
    return 0;
  return len;
}

std::string FromUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    // Invalid input advances one byte at a time, so n bad bytes yield n replacement characters and
    // decoding resumes at the next valid lead byte.
    std::size_t len = ValidUtf8Length(bytes);
    if (len == 0) {
      AppendUtf8(out, kReplacement);
      len = 1;
    } else {
      out.append(bytes.substr(0, len));
    }
    bytes.remove_prefix(len);
  }
  return out;
}

struct TMediaType {
  std::string Type;     // lower case
  std::string Charset;  // lower case, unquoted; empty when not named
};

// The part before the first ';' is the media type; among the parameters only charset is kept, the
// last one winning when it repeats, and parameters without '=' are skipped. E.g. "Text/XML;
// Charset=\"UTF-8\"" gives "text/xml" and "utf-8".
TMediaType ParseContentType(std::string_view value) {
  TMediaType media;
  std::size_t semi = value.find(';');
  media.Type = Lower(Trim(value.substr(0, semi)));
  while (semi != std::string_view::npos) {
    value.remove_prefix(semi + 1);
    semi = value.find(';');
    std::string_view param = Trim(value.substr(0, semi));
    std::size_t eq = param.find('=');
    if (eq == std::string_view::npos || Lower(Trim(param.substr(0, eq))) != "charset") continue;
    std::string_view name = Trim(param.substr(eq + 1));
    if (name.size() >= 2 && name.front() == '"' && name.back() == '"') name = name.substr(1, name.size() - 2);
    media.Charset = Lower(name);
  }
  return media;
}

}  // namespace

// Decoded bytes are placed as they are, so "%C3%A9" gives two UTF-8 bytes and "%00" a NUL byte;
// '+' is not turned into a space.
std::string PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

namespace {

// The length of "scheme://host" when target is a whole URL (a request line may carry one), else 0.
std::size_t AuthorityLength(std::string_view target) {
  const std::size_t marker = target.find("://");
  // A "://" at position 0 has no scheme in front of it, so the target is not a whole URL.
  if (marker == std::string_view::npos || marker == 0) return 0;
  for (std::size_t i = 0; i < marker; ++i) {
    const unsigned char c = static_cast<unsigned char>(target[i]);
    // The scheme must begin with a letter, followed by letters, digits, '+', '-' or '.'.
    const bool schemeChar = std::isalpha(c) || (i > 0 && (std::isdigit(c) || c == '+' || c == '-' || c == '.'));
    if (!schemeChar) return 0;
  }
  return std::min(target.find('/', marker + 3), target.size());
}

}  // namespace

std::string RequestPath(std::string_view target) {
  // Query and fragment are cut before percent-decoding, so an encoded "%3F" stays part of the
  // path.
  target = target.substr(0, target.find_first_of("?#"));
  if (const std::size_t authority = AuthorityLength(target); authority > 0) {
    target.remove_prefix(authority);
    if (target.empty()) return "/";
  }
  return PercentDecode(target);
}

std::string DecodeCharset(std::string_view bytes, std::string_view charset) {
  const std::string name = Lower(charset);
  if (name == "utf-8" || name == "utf8") return FromUtf8(bytes);
  if (name == "windows-1252" || name == "cp1252" || name == "x-cp1252") return FromWindows1252(bytes);
  // ISO-8859-1 (also for US-ASCII, whose bytes all agree with it, and for unknown names)
  return FromLatin1(bytes);
}

std::string RequestXml(std::string_view contentType, std::string_view body) {
  TMediaType media = ParseContentType(contentType);
  // Any other media type, a missing header included, yields the empty text.
  if (media.Type != "application/x-www-form-urlencoded") return {};
  return DecodeCharset(body, media.Charset);
}

namespace {

// Longer than any session id by far: content beyond this cannot name a session.
constexpr std::size_t kLongestSessionId = 4096;

bool IsUtf8(std::string_view charset) {
  const std::string name = Lower(charset);
  return name == "utf-8" || name == "utf8";
}

// A missing record and a record made from another peer address both give the same unauthorised
// result with no record, so the caller cannot tell which of the two it was.
TSessionCheck Admit(const TSessionTable& sessions, const std::string& id, const std::string& peerAddress) {
  std::shared_ptr<TUser> record = sessions.FindSession(id);
  if (!record || record->PeerAddress != peerAddress) return {false, nullptr};
  return {true, std::move(record)};
}

}  // namespace

// Only the element's own content is decoded and read, exactly as the request reader reads a value.
std::string SessionIdOf(std::string_view bytes, std::string_view charset) {
  // The scan runs on the undecoded bytes and is told only whether they are UTF-8; the offsets it
  // returns index into bytes.
  const xml::TChildContent content = xml::ScanDocument(bytes, "sessionid", IsUtf8(charset));
  if (!content.Found) return {};
  if (content.HoldsElements) throw xml::TXmlError("Element sessionid holds elements and cannot be read as a value");
  // Content longer than the limit counts as naming no session and is not decoded, which bounds the
  // work spent on a request that cannot be admitted.
  if (content.End - content.Begin > kLongestSessionId) return {};
  const std::string text = DecodeCharset(bytes.substr(content.Begin, content.End - content.Begin), charset);
  // Only the decoded element content is parsed, so the tree built here holds this one element and
  // never the whole body.
  const xml::TRequestDocument value("<sessionid>" + text + "</sessionid>");
  return xml::ElementText(value.Root());
}

TSessionCheck CheckSession(const TSessionTable& sessions, const std::string& path,
                           const std::string& requestXml, const std::string& peerAddress) {
  // "/Login" is admitted before any scan, so its body is not examined here.
  if (path == "/Login") return {true, nullptr};
  // requestXml has already been decoded to UTF-8, so the charset passed here is fixed.
  return Admit(sessions, SessionIdOf(requestXml, "utf-8"), peerAddress);
}

TSessionCheck CheckRequestSession(const TSessionTable& sessions, const std::string& path,
                                  std::string_view contentType, std::string_view body,
                                  const std::string& peerAddress) {
  if (path == "/Login") return {true, nullptr};
  const TMediaType media = ParseContentType(contentType);
  // A body of any other media type is scanned as empty input.
  const std::string_view bytes = media.Type == "application/x-www-form-urlencoded" ? body : std::string_view();
  return Admit(sessions, SessionIdOf(bytes, media.Charset), peerAddress);
}

}  // namespace qv
