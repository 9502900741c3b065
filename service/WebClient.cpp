/*
 * Loads the web client once and serves it from memory. The constructor reads every visible regular
 * file under the folder within the size bounds. It then hashes all of them into a version and
 * rewrites HTML and script files through Stamped, so that references to known files carry
 * "?v=<version>". Answer turns a claimed path into a file name, refuses suspicious names, and
 * picks the cache header. A file is cached for good only when it is requested under the current
 * version and is not the entry page.
 */
#include "service/WebClient.h"

#include <algorithm>
#include <fstream>
#include <span>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "processor/Digest.h"

namespace qv {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPrefix = "/app/";
constexpr std::string_view kEntry = "index.html";

// The service's own files only; no inline script or style, no plug-ins, no framing, no form sent
// elsewhere.
const char* const kPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
    "font-src 'self'; manifest-src 'self'; form-action 'self'; base-uri 'none'; frame-ancestors 'none'";

const char* const kForever = "public, max-age=31536000, immutable";
const char* const kRevalidate = "no-cache";

struct TType {
  std::string_view Extension;
  const char* ContentType;
};

// Matched by suffix, and the first match wins; a name with no listed extension is served as
// application/octet-stream. Because every reply carries nosniff, the browser keeps to this type.
constexpr TType kTypes[] = {
    {".html", "text/html; charset=utf-8"},       {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},  {".css", "text/css; charset=utf-8"},
    {".svg", "image/svg+xml"},                   {".png", "image/png"},
    {".ico", "image/x-icon"},                    {".json", "application/json"},
    {".webmanifest", "application/manifest+json"}, {".txt", "text/plain; charset=utf-8"},
};

bool EndsWith(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

const char* ContentTypeOf(std::string_view name) {
  for (const TType& t : kTypes)
    if (EndsWith(name, t.Extension)) return t.ContentType;
  return "application/octet-stream";
}

std::string ReadWhole(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("Cannot read " + file.string());
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A reference written in a file in folder base ("" for the top), as a name of the client; empty
// when it leaves the folder or is no plain relative name.
std::string Resolve(std::string_view base, std::string_view reference) {
  if (reference.empty() || reference.find_first_of(":?#\\ ") != std::string_view::npos || reference[0] == '/')
    return {};
  std::vector<std::string> parts;
  for (std::size_t at = 0; at < base.size();) {
    const std::size_t slash = std::min(base.find('/', at), base.size());
    parts.emplace_back(base.substr(at, slash - at));
    at = slash + 1;
  }
  // The <= bound takes in the segment after the last slash. Empty and "." segments are dropped and
  // ".." pops one. With base "js", "../css/a.css" gives [js], then [], then "css/a.css". A ".."
  // with nothing left to pop leaves the folder and yields empty.
  for (std::size_t at = 0; at <= reference.size();) {
    const std::size_t slash = std::min(reference.find('/', at), reference.size());
    const std::string_view part = reference.substr(at, slash - at);
    if (part == "..") {
      if (parts.empty()) return {};
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.emplace_back(part);
    }
    at = slash + 1;
  }
  std::string name;
  for (const std::string& p : parts) name += (name.empty() ? "" : "/") + p;
  return name;
}

// A file at the top gets base "", so its references resolve from the root of the client.
std::string FolderOf(const std::string& name) {
  const std::size_t slash = name.rfind('/');
  return slash == std::string::npos ? std::string() : name.substr(0, slash);
}

}  // namespace

TWebClient::TWebClient(const fs::path& folder) {
  std::error_code ec;
  std::size_t total = 0;
  fs::recursive_directory_iterator it(folder, ec), end;
  if (ec) throw std::runtime_error("Cannot read the web client's folder " + folder.string() + ": " + ec.message());
  for (; it != end; it.increment(ec)) {
    if (ec) throw std::runtime_error("Cannot read the web client's folder " + folder.string() + ": " + ec.message());
    // symlink_status does not follow links, so a symbolic link is never a regular file here and is
    // left out.
    const fs::file_status status = it->symlink_status(ec);
    if (ec || !fs::is_regular_file(status)) continue;
    // Keys are relative and '/'-separated on every platform, so they compare directly with the
    // request's path after "/app/".
    const std::string name = it->path().lexically_relative(folder).generic_string();
    // Any segment starting with a dot hides the file, as in ".git/config" or "css/.x".
    if (name.empty() || name[0] == '.' || name.find("/.") != std::string::npos) continue;  // hidden
    // Checked before the file is read, so the 257th visible file throws.
    if (files_.size() == kMaxFiles) throw std::runtime_error("The web client has more than 256 files");
    std::string body = ReadWhole(it->path());
    if (body.size() > kMaxFileBytes) throw std::runtime_error("The web client's file " + name + " is too large");
    total += body.size();
    if (total > kMaxTotalBytes) throw std::runtime_error("The web client's files are too large together");
    files_.emplace(name, TFile{std::move(body), ContentTypeOf(name)});
  }
  if (!files_.count(kEntry)) throw std::runtime_error("The web client's folder " + folder.string() + " has no index.html");

  // files_ is ordered by name, so the hash does not depend on directory order. Each body is
  // preceded by its name and its size, which marks where one file ends and the next begins. The
  // version is the first 16 hex digits of the hash.
  std::string all;
  for (const auto& [name, file] : files_) all += name + '\n' + std::to_string(file.Body.size()) + '\n' + file.Body;
  version_ = Sha256Hex(all).substr(0, 16);

  // Each reference to a file of the client (an src or href attribute of a page, an import of a
  // script) gets the version.
  const std::string stamp = "?v=" + version_;
  // Stamping runs after the version is taken, so the version covers the unstamped files. Stamped
  // looks only at the keys of files_, so rewriting bodies in this loop does not change which
  // references it finds.
  for (auto& [name, file] : files_) {
    const bool html = EndsWith(name, ".html");
    const bool script = EndsWith(name, ".js") || EndsWith(name, ".mjs");
    if (html || script) file.Body = Stamped(file.Body, FolderOf(name), html, stamp);
  }
}

std::string TWebClient::Stamped(const std::string& in, const std::string& base, bool html,
                                const std::string& stamp) const {
  // Each marker ends with its opening quote, and the closing quote is searched for as that same
  // character.
  static constexpr std::string_view kPageMarkers[] = {"src=\"", "href=\""};
  static constexpr std::string_view kScriptMarkers[] = {"from '", "from \"", "import '", "import \"", "import('",
                                                        "import(\""};
  std::string out;
  out.reserve(in.size() + 256);
  std::size_t at = 0;
  for (;;) {
    std::size_t next = std::string::npos, length = 0;
    for (std::string_view marker : html ? std::span<const std::string_view>(kPageMarkers)
                                        : std::span<const std::string_view>(kScriptMarkers)) {
      const std::size_t found = in.find(marker, at);
      // Among all markers, the earliest occurrence after at wins.
      if (found < next) next = found, length = marker.size();
    }
    if (next == std::string::npos) break;
    const std::size_t open = next + length;
    const std::size_t close = in.find(in[open - 1], open);
    // An unterminated quote stops the scan, and the rest is copied unchanged.
    if (close == std::string::npos) break;
    // Copies up to the closing quote, and the stamp goes in before it. at stays on the quote, so
    // the next round copies it. In index.html, src="js/app.js" becomes
    // src="js/app.js?v=<version>".
    out.append(in, at, close - at);
    const std::string target = close - open < 256 ? Resolve(base, std::string_view(in).substr(open, close - open)) : "";
    // The entry page is never stamped. It keeps one address and Answer always serves it with
    // no-cache.
    if (!target.empty() && target != kEntry && files_.count(target)) out += stamp;
    at = close;
  }
  out.append(in, at, std::string::npos);
  return out;
}

bool TWebClient::Claims(std::string_view path) { return path == "/app" || path.starts_with(kPrefix); }

THttpReply TWebClient::Answer(std::string_view method, std::string_view path, std::string_view query) const {
  // Starts as a 404 that already carries the security headers, so error and redirect replies have
  // them too.
  THttpReply reply(404, "Not Found");
  reply.ContentType = "text/plain; charset=utf-8";
  reply.Headers = {{"Content-Security-Policy", kPolicy},
                   {"X-Content-Type-Options", "nosniff"},
                   {"X-Frame-Options", "DENY"},
                   {"Referrer-Policy", "no-referrer"},
                   {"Cross-Origin-Opener-Policy", "same-origin"},
                   {"Cross-Origin-Resource-Policy", "same-origin"}};
  // Error and redirect replies are marked no-store and returned as a copy.
  auto status = [&reply](int code, const char* text) {
    reply.Status = code;
    reply.Body = text;
    reply.Headers.emplace_back("Cache-Control", "no-store");
    return reply;
  };
  if (method != "GET" && method != "HEAD") {
    reply.Headers.emplace_back("Allow", "GET, HEAD");
    return status(405, "Method Not Allowed");
  }
  if (path == "/app") {
    reply.Headers.emplace_back("Location", "/app/");
    return status(301, "Moved Permanently");
  }
  // This relies on Claims having passed. "/app" was answered above, so the path starts with
  // "/app/" and the substr cannot go out of range.
  std::string_view name = path.substr(kPrefix.size());
  if (name.empty()) name = kEntry;
  // name is never empty here, so front() is safe. A leading '/' or a "//" marks an empty segment,
  // as in "/app//x".
  const bool refused = name.find("..") != std::string_view::npos || name.find('\\') != std::string_view::npos ||
                       name.find('\0') != std::string_view::npos || name.find("//") != std::string_view::npos ||
                       name.front() == '/';
  if (refused) return status(400, "Bad Request");
  const auto found = files_.find(name);
  // Folders are no keys, so "/app/js" is 404 even when files lie under js/.
  if (found == files_.end()) return status(404, "Not Found");
  reply.Status = 200;
  reply.Body = found->second.Body;
  reply.ContentType = found->second.ContentType;
  // The query must be exactly "v=<version>"; "v=<version>&x=1" or an older version counts as not
  // current.
  const bool current = query == "v=" + version_;
  // A stale or missing version gets no-cache. That way an old address is revalidated instead of
  // being kept for a year.
  reply.Headers.emplace_back("Cache-Control", name != kEntry && current ? kForever : kRevalidate);
  return reply;
}

}  // namespace qv
