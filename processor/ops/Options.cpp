// The options store: the clients' key/value settings in the registery table. "/GetOptions"
// answers every pair as an element named by its key; "/ModifyOptions" replaces the whole list and
// records each key it added, changed or removed in the audit trail.
#include <map>
#include <string>

#include "processor/audit/Recorder.h"
#include "processor/db/Statement.h"
#include "processor/ops/Operations.h"
#include "processor/xml/ReplyDocument.h"
#include "processor/xml/RequestDocument.h"

namespace qv::ops {
namespace {

constexpr const char* kAllOptions = "select rkey,rvalue from registery";
constexpr const char* kDeleteOptions = "delete from registery";
constexpr const char* kInsertOption = "insert into registery (rkey, rvalue) values (?, ?)";

// Whether a key can be written as an element name of a reply. Replies are pure ASCII and a
// character reference cannot stand in a name, so a name must be an XML name in ASCII letters.
bool IsReplyName(const std::string& key) {
  for (unsigned char c : key) {
    if (c >= 0x80) return false;
  }
  return xml::IsXmlName(key);
}

// A key's value; a key stored more than once has its values one per line.
void AddValue(std::map<std::string, std::string>& options, const std::string& key, const std::string& value) {
  const auto [it, added] = options.emplace(key, value);
  if (!added) it->second += "\n" + value;
}

std::map<std::string, std::string> StoredOptions(db::TTransaction& tr) {
  std::map<std::string, std::string> options;
  db::TStatement stored(tr, kAllOptions);
  stored.Open();
  while (stored.Fetch()) AddValue(options, stored.Text(0), stored.Text(1));
  return options;
}

// One audit entry per key added, changed or removed, in the order of the keys; the value is the
// field rvalue.
void RecordOptionChanges(audit::TRecorder& audit, const std::map<std::string, std::string>& before,
                         const std::map<std::string, std::string>& after) {
  auto fields = [](const std::map<std::string, std::string>& options, const std::string& key) {
    const auto it = options.find(key);
    return it == options.end() ? audit::TFields{} : audit::TFields{{"rvalue", it->second}};
  };
  std::map<std::string, std::string> keys = before;
  keys.insert(after.begin(), after.end());
  for (const auto& [key, ignored] : keys) {
    audit.Record("option", key, audit::TChanges().Compare(fields(before, key), fields(after, key)));
  }
}

}  // namespace

std::string GetOptions(TContext& ctx) {
  xml::TReplyDocument reply("GetOptionsReply");
  xml::AddText(reply.Root(), "isSuccess", "1");
  db::TStatement options(ctx.Tr(), kAllOptions);
  options.Open();
  while (options.Fetch()) {
    const std::string key = options.Text(0);
    // A stored key that cannot become an element fails the whole reply rather than let it carry
    // a malformed document.
    if (!IsReplyName(key)) throw xml::TXmlError("Option key '" + key + "' is not a valid XML element name");
    xml::AddText(reply.Root(), key, options.Text(1));
  }
  return reply.Text();
}

std::string ModifyOptions(TContext& ctx) {
  xml::TRequestDocument doc(ctx.Request);
  const std::map<std::string, std::string> before = StoredOptions(ctx.Tr());
  std::map<std::string, std::string> after;
  db::TStatement(ctx.Tr(), kDeleteOptions).Execute();
  db::TStatement insert(ctx.Tr(), kInsertOption);
  for (pugi::xml_node group = doc.Root().child("Options"); group; group = group.next_sibling("Options")) {
    for (pugi::xml_node option = group.first_child(); option; option = option.next_sibling()) {
      if (option.type() != pugi::node_element) continue;
      // A key that no later list could name is refused now, while the old options still stand.
      if (!IsReplyName(option.name())) throw xml::TXmlError(std::string("Option key '") + option.name() + "' cannot be listed");
      insert.Execute({std::string(option.name()), xml::ElementText(option)});
      AddValue(after, option.name(), xml::ElementText(option));
    }
  }
  RecordOptionChanges(*ctx.Audit, before, after);
  return xml::SuccessReply("ModifyOptionsReply");
}

}  // namespace qv::ops
