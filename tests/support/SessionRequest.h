// Request documents that name a session, the one way tests put a session id into a request.
#pragma once
#include <string>

namespace qv::test {

// The request document with <sessionid>session</sessionid> as the root's first child; an empty
// request becomes <r> with only the session in it, and an empty root (<Report/>) is opened up.
inline std::string WithSession(const std::string& xml, const std::string& session) {
  const std::string element = "<sessionid>" + session + "</sessionid>";
  const std::size_t end = xml.find('>');
  if (end == std::string::npos) return "<r>" + element + "</r>";
  if (xml[end - 1] != '/') return std::string(xml).insert(end + 1, element);
  const std::string name = xml.substr(1, end - 2);
  return "<" + name + ">" + element + "</" + name + ">" + xml.substr(end + 1);
}

// <r> holding the session and then content (a run of elements, or nothing).
inline std::string InSession(const std::string& session, const std::string& content) {
  return WithSession("<r>" + content + "</r>", session);
}

}  // namespace qv::test
