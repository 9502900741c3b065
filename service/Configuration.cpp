#include "service/Configuration.h"

#include <sys/stat.h>

#include <charconv>
#include <pugixml.hpp>
#include <stdexcept>

#include "platform/EventLog.h"

namespace qv {
namespace {

// "Present": the first child element of that name, when its text is not empty.
std::string Value(const pugi::xml_node& section, const char* name) {
  return section.child(name).text().get();
}

void Event(const std::string& message) { WriteEvent(EventType::Information, 0, 2, message); }

pugi::xml_document Parse(const std::filesystem::path& file) {
  pugi::xml_document doc;
  const pugi::xml_parse_result result = doc.load_file(file.c_str());
  if (!result) {
    throw std::runtime_error(std::string(result.description()) + " (" + file.string() + ", offset " +
                             std::to_string(result.offset) + ")");
  }
  int elements = 0;
  for (pugi::xml_node node : doc.children()) elements += node.type() == pugi::node_element;
  if (elements != 1) {
    throw std::runtime_error((elements == 0 ? "No document element" : "More than one document element") +
                             std::string(" (") + file.string() + ")");
  }
  return doc;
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
    const std::string address = ip.text().get();
    target.AddApplicationBinding(address, port);
    Event("Configuring Quorvane Service on IP: " + address + ":" + std::to_string(port));
  }
}

void ApplyManagementSection(const pugi::xml_node& management, IConfigTarget& target, int& port) {
  if (auto text = Value(management, "port"); !text.empty()) port = ToPort(text);
  if (auto text = Value(management, "password"); !text.empty()) target.SetManagementPassword(text);
  for (pugi::xml_node ip : management.children("IP")) {
    const std::string address = ip.text().get();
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
  const pugi::xml_document doc = Parse(file);
  int applicationPort = 88;   // working ports: set once, kept from one section to the next
  int managementPort = 1011;
  for (pugi::xml_node child : doc.document_element().children()) {
    if (child.type() != pugi::node_element) continue;
    const std::string name = child.name();
    if (name == "ACC") ApplyApplicationSection(child, target, applicationPort, programFolder);
    else if (name == "Management") ApplyManagementSection(child, target, managementPort);
  }
}

}  // namespace qv
