#include "service/Configuration.h"

#include <sys/stat.h>

#include <charconv>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <pugixml.hpp>
#include <sstream>
#include <stdexcept>

#include "platform/EventLog.h"
#include "processor/xml/RequestDocument.h"

namespace qv {
namespace {

// An element's text as a value. Like any XML text reader, white space alone counts as no text; an
// element whose text is split by a comment, or which holds elements, cannot be read (the start fails).
std::string TextOf(const pugi::xml_node& element) {
  std::string text = xml::ElementText(element);
  const bool blank = text.find_first_not_of(" \t\r\n") == std::string::npos;
  return blank ? std::string() : text;
}

// "Present": the first child element of that name, when its text is not empty.
std::string Value(const pugi::xml_node& section, const char* name) {
  const pugi::xml_node element = section.child(name);
  return element ? TextOf(element) : std::string();
}

void Event(const std::string& message) { WriteEvent(EventType::Information, 0, 2, message); }

// The file is read as strictly as a request: anything a conforming XML parser refuses (text beside
// the document element, an undefined entity, a duplicate attribute, ...) ends the start.
void Parse(const std::filesystem::path& file, std::optional<xml::TRequestDocument>& doc) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("Cannot read " + file.string() + ": " + std::strerror(errno));
  std::ostringstream text;
  text << in.rdbuf();  // an empty file leaves the text empty: "No document element"
  try {
    doc.emplace(text.str());
  } catch (const xml::TXmlError& e) {
    throw std::runtime_error(std::string(e.what()) + " (" + file.string() + ")");
  }
}

// A path from the file: as written when absolute, else taken from the program folder (not from
// whatever folder the service happened to be started in).
std::string InProgramFolder(const std::string& path, const std::filesystem::path& programFolder) {
  const std::filesystem::path p(path);
  return p.is_absolute() ? path : (programFolder / p).string();
}

void ApplyApplicationSection(const pugi::xml_node& acc, IConfigTarget& target, int& port,
                             const std::filesystem::path& programFolder) {
  if (auto text = Value(acc, "port"); !text.empty()) port = ToPort(text);
  if (auto text = Value(acc, "maxcon"); !text.empty()) target.SetMaxConnections(ToInteger(text));
  std::string logDir = Value(acc, "logdir");
  logDir = logDir.empty() ? (programFolder / "logs").string() : InProgramFolder(logDir, programFolder);
  target.SetLogDir(logDir);
  if (auto text = Value(acc, "cert"); !text.empty()) target.SetCertFile(InProgramFolder(text, programFolder));
  if (auto text = Value(acc, "key"); !text.empty()) target.SetKeyFile(InProgramFolder(text, programFolder));
  ::mkdir(logDir.c_str(), 0755);  // one level only; a failure shows later as missing main.log lines
  for (pugi::xml_node ip : acc.children("IP")) {
    const std::string address = TextOf(ip);
    target.AddApplicationBinding(address, port);
    Event("Configuring Quorvane Service on IP: " + address + ":" + std::to_string(port));
  }
}

void ApplyManagementSection(const pugi::xml_node& management, IConfigTarget& target, int& port) {
  if (auto text = Value(management, "port"); !text.empty()) port = ToPort(text);
  if (auto text = Value(management, "password"); !text.empty()) target.SetManagementPassword(text);
  for (pugi::xml_node ip : management.children("IP")) {
    const std::string address = TextOf(ip);
    target.AddManagementBinding(address, port);
    Event("Configuring Quorvane Management Service on IP: " + address + ":" + std::to_string(port));
  }
}

}  // namespace

std::int32_t ToInteger(const std::string& text) {
  std::int32_t value = 0;
  const char* begin = text.data();
  const char* end = begin + text.size();
  if (begin != end && *begin == '+') ++begin;
  auto [last, ec] = std::from_chars(begin, end, value);
  if (begin == end || ec != std::errc() || last != end) {
    throw std::runtime_error("'" + text + "' is not a valid integer value");
  }
  return value;
}

int ToPort(const std::string& text) {
  const std::int32_t value = ToInteger(text);
  if (value < 1 || value > 65535) throw std::runtime_error("'" + text + "' is not a valid port number");
  return value;
}

void ApplyConfiguration(const std::filesystem::path& file, IConfigTarget& target,
                        const std::filesystem::path& programFolder) {
  std::optional<xml::TRequestDocument> doc;
  Parse(file, doc);
  int applicationPort = 88;   // working ports: set once, kept from one section to the next
  int managementPort = 1011;
  for (pugi::xml_node child : doc->Root().children()) {
    if (child.type() != pugi::node_element) continue;
    const std::string name = child.name();
    if (name == "ACC") ApplyApplicationSection(child, target, applicationPort, programFolder);
    else if (name == "Management") ApplyManagementSection(child, target, managementPort);
  }
}

}  // namespace qv
