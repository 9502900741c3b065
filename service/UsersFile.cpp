/*
 * Reads the whole users file, parses it as strictly as a request, then walks the element children
 * of the document element in order and passes each one with status "1" and a user name to the
 * store callback as a TUserEntry.
 */
#include "service/UsersFile.h"

#include <pugixml.hpp>

#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "processor/xml/RequestDocument.h"

namespace qv {
namespace {

std::string Text(pugi::xml_node user, const char* name) {
  return user.child(name).text().get();
}

}  // namespace

void LoadUsers(const std::filesystem::path& file, const TStoreUser& store, const TLogLine& log) {
  std::error_code ec;
  // The error_code form of exists returns false on any file system error, so a path that cannot be
  // checked is treated as missing and nothing is loaded or logged.
  if (!std::filesystem::exists(file, ec)) return;

  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  if (!in) throw std::runtime_error(file.filename().string() + ": cannot be read");
  // Read as strictly as a request: a file that is not well-formed XML is refused as a whole.
  std::optional<xml::TRequestDocument> doc;
  try {
    doc.emplace(text.str());
  } catch (const xml::TXmlError& e) {
    throw std::runtime_error(file.filename().string() + ": " + e.what());
  }
  pugi::xml_node root = doc->Root();

  // Text, comment and other non-element children are skipped, but an element's name is not
  // checked, so any element child counts as a user.
  for (pugi::xml_node user = root.first_child(); user; user = user.next_sibling()) {
    if (user.type() != pugi::node_element) continue;
    // The text must be exactly "1": " 1", "01" or "true" all leave the user out.
    if (Text(user, "status") != std::string("1")) continue;
    std::string name = Text(user, "username");
    if (name.empty()) continue;  // nothing to key it by
    TUserEntry entry;
    entry.Password = Text(user, "password");
    entry.HomeDir = Text(user, "homedir");
    entry.Bandwidth = Text(user, "bandwidth");
    if (entry.Bandwidth.empty()) entry.Bandwidth = "0";
    store(name, std::move(entry));
  }
  log("Users loaded from xml file");
}

}  // namespace qv
