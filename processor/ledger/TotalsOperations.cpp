// "/RebuildTotals" fills the account totals again from the voucher lines, for an administrator
// after "/CheckBooks" found stale totals. The rebuild commits by itself, before the request's own
// transaction, which carries its audit entry; it changes no books, only what is read from them.
#include "processor/audit/Recorder.h"
#include "processor/db/Transaction.h"
#include "processor/ledger/AccountTotals.h"
#include "processor/ops/Operations.h"
#include "processor/xml/ReplyDocument.h"
#include "processor/xml/RequestDocument.h"

namespace qv::ops {

std::string RebuildTotals(TContext& ctx) {
  xml::TRequestDocument doc(ctx.Request);  // must be a document; nothing is read from it
  ledger::RebuildTotals(ctx.Tr().Attachment());
  ctx.Audit->Record("totals", "all", audit::TChanges().Added("rebuilt", "1"));
  xml::TReplyDocument reply("RebuildTotalsReply");
  xml::AddText(reply.Root(), "isSuccess", "1");
  return reply.Text();
}

}  // namespace qv::ops
