// The options store: the clients' key/value settings in the registery table. "/GetOptions"
// answers every pair as an element named by its key; "/ModifyOptions" replaces the whole list.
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
  db::TStatement(ctx.Tr(), kDeleteOptions).Execute();
  db::TStatement insert(ctx.Tr(), kInsertOption);
  for (pugi::xml_node group = doc.Root().child("Options"); group; group = group.next_sibling("Options")) {
    for (pugi::xml_node option = group.first_child(); option; option = option.next_sibling()) {
      if (option.type() != pugi::node_element) continue;
      // A key that no later list could name is refused now, while the old options still stand.
      if (!IsReplyName(option.name())) throw xml::TXmlError(std::string("Option key '") + option.name() + "' cannot be listed");
      insert.Execute({std::string(option.name()), xml::ElementText(option)});
    }
  }
  return xml::SuccessReply("ModifyOptionsReply");
}

}  // namespace qv::ops
