/*
 * Builds the change fragment the audit trail stores. Each Added, Removed, Changed or Secret call,
 * and each field Compare matches, appends one TChange, and Xml writes them in that order. <old>
 * and <new> appear only when the item holds them. Values are escaped so that parsing the stored
 * text gives back the same strings.
 */
#include "processor/audit/Changes.h"

#include <algorithm>

namespace qv::audit {
namespace {

// Escapes the three markup characters and writes other control characters and DEL as decimal
// references: a carriage return becomes "&#13;". Newline and tab pass through, and bytes from 0x80
// up are copied as they are, so UTF-8 is kept.
void AppendText(std::string& out, std::string_view text) {
  for (const char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '\n': case '\t': out += ch; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "&#" + std::to_string(c) + ";";
        } else {
          out += ch;
        }
    }
  }
}

void AppendElement(std::string& out, const char* name, std::string_view text) {
  out += '<';
  out += name;
  out += '>';
  AppendText(out, text);
  out += "</";
  out += name;
  out += '>';
}

// Linear search in which the first match wins, so with duplicate names only the first is compared;
// returns nullptr when the name is absent.
const std::string* Find(const TFields& fields, const std::string& name) {
  const auto it = std::find_if(fields.begin(), fields.end(), [&](const auto& f) { return f.first == name; });
  return it == fields.end() ? nullptr : &it->second;
}

}  // namespace

TChanges& TChanges::Added(std::string_view field, std::string_view value) {
  items_.push_back({std::string(field), std::nullopt, std::string(value)});
  return *this;
}

TChanges& TChanges::Removed(std::string_view field, std::string_view value) {
  items_.push_back({std::string(field), std::string(value), std::nullopt});
  return *this;
}

TChanges& TChanges::Changed(std::string_view field, std::string_view before, std::string_view after) {
  // Equal values add nothing, so a Compare of two identical lists leaves Empty() true.
  if (before != after) items_.push_back({std::string(field), std::string(before), std::string(after)});
  return *this;
}

// With both values left empty, Xml writes the field with neither <old> nor <new>.
TChanges& TChanges::Secret(std::string_view field) {
  items_.push_back({std::string(field), std::nullopt, std::nullopt});
  return *this;
}

TChanges& TChanges::Compare(const TFields& before, const TFields& after) {
  for (const auto& [name, value] : before) {
    if (const std::string* now = Find(after, name)) {
      Changed(name, value, *now);
    } else {
      Removed(name, value);
    }
  }
  for (const auto& [name, value] : after) {
    // This second pass adds only names that before lacks; together with Find, Compare is quadratic
    // in the number of fields.
    if (!Find(before, name)) Added(name, value);
  }
  return *this;
}

std::string TChanges::Xml() const {
  std::string out;
  for (const TChange& c : items_) {
    out += "<change>";
    AppendElement(out, "field", c.Field);
    if (c.Old) AppendElement(out, "old", *c.Old);
    if (c.New) AppendElement(out, "new", *c.New);
    out += "</change>";
  }
  return out;
}

}  // namespace qv::audit
