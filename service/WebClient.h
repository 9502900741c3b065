// TWebClient: the accountants' browser client, served from the program folder's web/ under /app/
// on the application port, on the same origin as the API. Every file is read once, when the
// service is activated, and kept in memory; a request never touches the file system. References
// between the files (src and href in HTML, import specifiers in scripts) get "?v=<version>", the
// version being a hash of all the files, so a changed file always arrives under a new address and
// everything but the entry page may be cached for good. Every reply carries a content security
// policy that admits the service's own files only (no inline script), nosniff and no framing.
#pragma once
#include <cstddef>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "service/HttpListener.h"

namespace qv {

class TWebClient {
 public:
  static constexpr std::size_t kMaxFiles = 256;
  static constexpr std::size_t kMaxFileBytes = 2 * 1024 * 1024;
  static constexpr std::size_t kMaxTotalBytes = 8 * 1024 * 1024;

  // Reads every regular file under folder (symbolic links and other kinds are left out). Throws
  // std::runtime_error when the folder cannot be read, holds no index.html or is past the bounds.
  explicit TWebClient(const std::filesystem::path& folder);

  // Whether the request's path (percent-decoded) is the client's: "/app" or under "/app/".
  static bool Claims(std::string_view path);

  // The reply to a request the client claims. GET and HEAD only (405 otherwise); "/app" moves to
  // "/app/", which is index.html; a name with "..", a backslash, a NUL or an empty segment is
  // refused (400); a name that is no file of the client (a folder among them) is 404.
  THttpReply Answer(std::string_view method, std::string_view path, std::string_view query) const;

  const std::string& Version() const { return version_; }
  std::size_t Files() const { return files_.size(); }

 private:
  struct TFile {
    std::string Body;
    std::string ContentType;
  };
  // in with the version added to each reference to a file of the client; base: in's folder.
  std::string Stamped(const std::string& in, const std::string& base, bool html, const std::string& stamp) const;

  std::map<std::string, TFile, std::less<>> files_;  // by name relative to the folder, '/'-separated
  std::string version_;
};

}  // namespace qv
