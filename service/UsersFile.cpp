#include "service/UsersFile.h"

#include <pugixml.hpp>

#include <stdexcept>
#include <system_error>

namespace qv {
namespace {

std::string Text(pugi::xml_node user, const char* name) {
  return user.child(name).text().get();
}

}  // namespace

void LoadUsers(const std::filesystem::path& file, const TStoreUser& store, const TLogLine& log) {
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) return;

  pugi::xml_document doc;
  pugi::xml_parse_result parsed = doc.load_file(file.c_str(), pugi::parse_default);
  if (!parsed) {
    throw std::runtime_error(file.filename().string() + ": " + parsed.description() +
                             " at offset " + std::to_string(parsed.offset));
  }
  pugi::xml_node root = doc.document_element();
  if (!root) throw std::runtime_error(file.filename().string() + ": no document element");

  for (pugi::xml_node user = root.first_child(); user; user = user.next_sibling()) {
    if (user.type() != pugi::node_element) continue;
    if (Text(user, "status") != std::string("1")) continue;
    std::string name = Text(user, "username");
    if (name.empty()) continue;  // nothing to key it by
    UserEntry entry;
    entry.Password = Text(user, "password");
    entry.HomeDir = Text(user, "homedir");
    entry.Bandwidth = Text(user, "bandwidth");
    if (entry.Bandwidth.empty()) entry.Bandwidth = "0";
    store(name, std::move(entry));
  }
  log("Users loaded from xml file");
}

}  // namespace qv
