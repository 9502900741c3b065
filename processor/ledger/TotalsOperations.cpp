// "/RebuildTotals" fills the account totals again from the voucher lines, for an administrator
// after "/CheckBooks" found stale totals. The lines are read through the voucherno indexes, so a
// table whose page list hides rows after an unclean stop still gives every line. The rebuild
// commits by itself, before the request's own transaction, which carries its audit entry; it
// changes no books, only what is read from them. The reply says how many buckets it changed and
// lists the first of them (account, bucket, the totals before, the lines' sums now).
#include "processor/audit/Recorder.h"
#include "processor/db/Transaction.h"
#include "processor/ledger/AccountTotals.h"
#include "processor/ops/Operations.h"
#include "processor/xml/ReplyDocument.h"
#include "processor/xml/RequestDocument.h"

namespace qv::ops {

std::string RebuildTotals(TContext& ctx) {
  xml::TRequestDocument doc(ctx.Request);  // must be a document; nothing is read from it
  const ledger::TRebuildOutcome outcome = ledger::RebuildTotals(ctx.Tr().Attachment());
  ctx.Audit->Record("totals", "all",
                    audit::TChanges().Added("rebuilt", "1").Added("changed", std::to_string(outcome.Changed)));
  xml::TReplyDocument reply("RebuildTotalsReply");
  xml::AddText(reply.Root(), "isSuccess", "1");
  xml::AddText(reply.Root(), "changed", std::to_string(outcome.Changed));
  if (outcome.Changed > 0) {
    pugi::xml_node changes = xml::AddElement(reply.Root(), "Changes");
    for (const ledger::TTotalsChange& c : outcome.Listed) {
      pugi::xml_node change = xml::AddElement(changes, "Change");
      xml::AddText(change, "acccode", c.Account);
      xml::AddText(change, "bucket", c.Bucket);
      xml::AddText(change, "olddebit", c.OldDebit);
      xml::AddText(change, "oldcredit", c.OldCredit);
      xml::AddText(change, "debit", c.Debit);
      xml::AddText(change, "credit", c.Credit);
    }
    xml::AddText(reply.Root(), "more", outcome.Changed > outcome.Listed.size() ? "1" : "0");
  }
  return reply.Text();
}

}  // namespace qv::ops
