// "/AcknowledgeAuditFinding": an administrator has looked into what the trail showed (a chain
// that does not hold, a head it no longer holds, entries out of time order, changes made around
// the service) and says why it may be put aside. The acknowledgement is itself an entry of the
// trail (entity "auditfinding"), sealed like every other: it names the reason, every finding it
// acknowledges and the head it saw, so the books check goes on past a broken link it names and
// drops the time and outside findings up to that head. The service then forgets the findings it
// remembered and trusts the chain's head from there.
//
// Who may: with rights enforced, whoever holds the path; with rights off, a user holding the
// Administrator role.
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "processor/audit/AuditChain.h"
#include "processor/audit/BooksCheck.h"
#include "processor/audit/ChainKey.h"
#include "processor/audit/HeadJournal.h"
#include "processor/db/Statement.h"
#include "processor/db/Transaction.h"
#include "processor/governance/AdminGuard.h"
#include "processor/ops/Operations.h"
#include "processor/xml/ReplyDocument.h"
#include "processor/xml/RequestDocument.h"

namespace qv::ops {
namespace {

constexpr std::size_t kReasonChars = 1000;
constexpr const char* kAdministrator =
    "select first 1 1 from qvrolesassigned a join qvroles r on r.rollid = a.rollid "
    "where a.userid = ? and r.roll = 'Administrator'";

std::string Reason(pugi::xml_node root) {
  std::string reason = xml::ReadOptional(root, "reason").value_or("");
  const auto first = reason.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) throw std::runtime_error("A reason is required");
  reason.erase(0, first);
  reason.erase(reason.find_last_not_of(" \t\r\n") + 1);
  if (reason.size() > kReasonChars * 4) throw std::runtime_error("The reason is longer than 1000 characters");
  return reason;
}

void EnsureAdministrator(TContext& ctx) {
  if (governance::RightsEnforced(ctx.Tr())) return;  // the rights check admitted the request
  if (ctx.SessionUserId.empty() || !db::QueryValue(ctx.Tr(), kAdministrator, {ctx.SessionUserId})) {
    throw std::runtime_error("Only an administrator may acknowledge audit findings");
  }
}

std::string Listed(const std::vector<audit::TFinding>& findings) {
  std::string text;
  for (const audit::TFinding& f : findings) {
    if (!text.empty()) text += audit::kFindingSeparator;
    text += f.Kind + " " + f.Key;
  }
  return text;
}

}  // namespace

std::string AcknowledgeAuditFinding(TContext& ctx) {
  xml::TRequestDocument doc(ctx.Request);
  const std::string reason = Reason(doc.Root());
  EnsureAdministrator(ctx);

  const audit::TChainKey* key = &ctx.Pool.Shared<audit::TChainKey>();
  db::TAttachment& attachment = ctx.Tr().Attachment();
  audit::SealPending(attachment, key);
  std::vector<audit::TFinding> findings;
  audit::TChainHead head;
  {
    db::TTransaction view(attachment, true);
    findings = audit::CheckTrail(view, ctx.Journal ? ctx.Journal->TrustedHead() : std::nullopt, key);
    if (ctx.Journal) findings = audit::WithRemembered(std::move(findings), ctx.Journal->Remembered());
    head = audit::ReadHead(view);
  }
  if (findings.empty()) throw std::runtime_error("There is no audit finding to acknowledge");

  audit::TChanges changes;
  changes.Added("reason", reason).Added("findings", Listed(findings)).Added("through", std::to_string(head.Seq));
  ctx.Audit->Record(audit::kAcknowledgementEntity, "trail", changes);
  ctx.AfterCommit.push_back([&attachment, key, journal = ctx.Journal] {
    if (!journal) return;
    try {
      audit::SealPending(attachment, key);
      db::TTransaction view(attachment, true);
      journal->Acknowledge(audit::ReadHead(view));
    } catch (const std::exception& e) {
      journal->Note(std::string("Audit findings acknowledged, but the head not read: ") + e.what());
    }
  });

  xml::TReplyDocument reply("AcknowledgeAuditFindingReply");
  xml::AddText(reply.Root(), "isSuccess", "1");
  xml::AddText(reply.Root(), "acknowledged", std::to_string(findings.size()));
  return reply.Text();
}

}  // namespace qv::ops
