// "/GetAuditTrail" lists the audit trail, filtered and in seq order, a page at a time;
// "/CheckBooks" runs the books check and lists its findings. Both only read the books, after the
// entries committed so far have been chained.
#include <optional>
#include <string>
#include <vector>

#include "processor/audit/AuditChain.h"
#include "processor/audit/BooksCheck.h"
#include "processor/audit/ChainKey.h"
#include "processor/audit/HeadJournal.h"
#include "processor/db/Statement.h"
#include "processor/db/Transaction.h"
#include "processor/ops/Operations.h"
#include "processor/xml/ReplyDocument.h"
#include "processor/xml/RequestDocument.h"

namespace qv::ops {
namespace {

// One page of the listing: at most this many entries, and no further entry once the changes
// listed pass the byte limit (a page holds at least one entry). "more" tells the client to ask
// again with afterseq = the last seq it got.
constexpr std::size_t kPageEntries = 10000;
constexpr std::size_t kPageBytes = 16 * 1024 * 1024;

// An optional request value and the condition it adds, with its parameter.
struct TTrailFilter {
  const char* Element;
  const char* Condition;
};

constexpr TTrailFilter kTrailFilters[] = {
    {"from", "\"AT\" >= cast(? as date)"},
    {"to", "\"AT\" < dateadd(1 day to cast(? as date))"},
    {"entity", "entity = ?"},
    {"entitykey", "entitykey = ?"},
    {"user", "username = ?"},
    {"afterseq", "seq > cast(? as bigint)"},
};

struct TTrailQuery {
  std::string Sql;
  std::vector<db::TParam> Params;
};

TTrailQuery TrailQuery(pugi::xml_node root) {
  TTrailQuery q{std::string("select first ") + std::to_string(kPageEntries + 1) + " " + audit::kEntryColumns +
                    " from auditlog where 1 = 1",
                {}};
  for (const TTrailFilter& f : kTrailFilters) {
    if (auto value = xml::ReadOptional(root, f.Element)) {
      q.Sql += std::string(" and ") + f.Condition;
      q.Params.emplace_back(std::move(*value));
    }
  }
  q.Sql += " order by seq";
  return q;
}

// The stored <change> elements as elements of changes; a text that is no longer a fragment of
// elements (changed behind the service's back) is shown as it is, as text.
void AddChanges(pugi::xml_node entry, const std::string& stored) {
  pugi::xml_node changes = xml::AddElement(entry, "changes");
  pugi::xml_document fragment;
  const auto parsed = fragment.load_buffer(stored.data(), stored.size(), pugi::parse_default | pugi::parse_fragment,
                                           pugi::encoding_utf8);
  bool elementsOnly = parsed.status == pugi::status_ok;
  for (pugi::xml_node n = fragment.first_child(); elementsOnly && n; n = n.next_sibling()) {
    elementsOnly = n.type() == pugi::node_element;
  }
  if (!elementsOnly) {
    changes.append_child(pugi::node_pcdata).set_value(stored.c_str());
    return;
  }
  for (pugi::xml_node n = fragment.first_child(); n; n = n.next_sibling()) changes.append_copy(n);
}

void AddEntry(pugi::xml_node entries, const audit::TStoredEntry& e) {
  pugi::xml_node entry = xml::AddElement(entries, "Entry");
  xml::AddText(entry, "seq", std::to_string(e.Seq));
  xml::AddText(entry, "at", e.At);
  xml::AddText(entry, "userid", e.UserId.value_or(""));
  xml::AddText(entry, "username", e.UserName.value_or(""));
  xml::AddText(entry, "address", e.Address.value_or(""));
  xml::AddText(entry, "operation", e.Operation.value_or(""));
  xml::AddText(entry, "entity", e.Entity.value_or(""));
  xml::AddText(entry, "entitykey", e.EntityKey.value_or(""));
  AddChanges(entry, e.Changes.value_or(""));
  xml::AddText(entry, "hash", e.Hash);
}

// Chains what requests have committed so far, then looks at the database in a snapshot taken
// after that, which sees every entry chained.
void SealThenLook(TContext& ctx, std::optional<db::TTransaction>& view) {
  db::TAttachment& attachment = ctx.Tr().Attachment();
  audit::SealPending(attachment, &ctx.Pool.Shared<audit::TChainKey>());
  view.emplace(attachment, true);
}

}  // namespace

std::string GetAuditTrail(TContext& ctx) {
  xml::TRequestDocument doc(ctx.Request);
  const TTrailQuery query = TrailQuery(doc.Root());

  xml::TReplyDocument reply("GetAuditTrailReply");
  xml::AddText(reply.Root(), "isSuccess", "1");
  pugi::xml_node entries = xml::AddElement(reply.Root(), "Entries");
  std::optional<db::TTransaction> view;
  SealThenLook(ctx, view);
  db::TStatement rows(*view, query.Sql);
  rows.Open(query.Params);
  std::size_t count = 0, bytes = 0;
  bool more = false;
  while (rows.Fetch()) {
    if (count == kPageEntries || bytes > kPageBytes) {
      more = true;
      break;
    }
    const audit::TStoredEntry entry = audit::ReadEntry(rows);
    bytes += entry.Changes ? entry.Changes->size() : 0;
    AddEntry(entries, entry);
    ++count;
  }
  xml::AddText(reply.Root(), "more", more ? "1" : "0");
  return reply.Text();
}

std::string CheckBooks(TContext& ctx) {
  const std::string checkedAt = audit::UtcNowText();
  std::optional<db::TTransaction> view;
  SealThenLook(ctx, view);
  auto findings = audit::CheckBooks(*view, ctx.Journal ? ctx.Journal->TrustedHead() : std::nullopt,
                                    &ctx.Pool.Shared<audit::TChainKey>());
  // What the trail showed once stays listed, whatever the database says now.
  if (ctx.Journal) {
    ctx.Journal->Remember(findings);
    findings = audit::WithRemembered(std::move(findings), ctx.Journal->Remembered());
  }

  xml::TReplyDocument reply("CheckBooksReply");
  xml::AddText(reply.Root(), "isSuccess", "1");
  xml::AddText(reply.Root(), "ok", findings.empty() ? "1" : "0");
  xml::AddText(reply.Root(), "checkedat", checkedAt);
  pugi::xml_node list = xml::AddElement(reply.Root(), "Findings");
  for (const audit::TFinding& f : findings) {
    pugi::xml_node finding = xml::AddElement(list, "Finding");
    xml::AddText(finding, "kind", f.Kind);
    xml::AddText(finding, "key", f.Key);
    xml::AddText(finding, "detail", f.Detail);
  }
  return reply.Text();
}

}  // namespace qv::ops
