// Creating and rewriting vouchers of the three kinds: "/CreateDebitVoucher",
// "/CreateCreditVoucher", "/CreateJournalVoucher" and the three "/Modify...Voucher".
// All statements of a request share its transaction, which Dispatch rolls back on any failure:
// a failing creation leaves no master without its lines, a failing modification leaves the
// voucher exactly as it was. The only trace of a failed creation is its voucher number, used up
// because a generator advances outside transactions. While a period is locked, a voucher dated
// in it is neither created nor changed (checked before a number is drawn).
#include <string>
#include <vector>

#include "processor/db/Statement.h"
#include "processor/governance/PeriodLock.h"
#include "processor/ops/Operations.h"
#include "processor/ops/VoucherKinds.h"
#include "processor/xml/ReplyDocument.h"
#include "processor/xml/RequestDocument.h"

namespace qv::ops {
namespace {

// --- Statements, composed from the kind's fixed names only ---

std::string NextNumberSql(const TVoucherKind& kind) {
  return std::string("select gen_id(") + kind.Generator + ", 1) from rdb$database";
}

std::string InsertMasterSql(const TVoucherKind& kind) {
  return std::string("insert into ") + kind.Master + " (voucherno, voucherdate, description) values (?, ?, ?)";
}

std::string UpdateMasterSql(const TVoucherKind& kind) {
  return std::string("update ") + kind.Master + " set voucherdate = ?, description = ? where voucherno = ?";
}

std::string DeleteLinesSql(const TVoucherKind& kind) {
  return std::string("delete from ") + kind.Detail + " where voucherno = ?";
}

std::string InsertLineSql(const TVoucherKind& kind) {
  std::string columns = "voucherno, acccode, description";
  std::string values = "?, ?, ?";
  for (const TAmountField& amount : kind.Amounts) {
    columns += std::string(", ") + amount.Column;
    values += ", ?";
  }
  return std::string("insert into ") + kind.Detail + " (" + columns + ") values (" + values + ")";
}

// --- Steps ---

// Every "detail" of every "details" child of the root, in document order; each line is read
// and inserted before the next one is read. A missing "acccode" fails; description defaults to
// the empty text and each amount to "0".
void InsertLines(db::TTransaction& tr, const TVoucherKind& kind, pugi::xml_node root, const std::string& number) {
  db::TStatement insert(tr, InsertLineSql(kind));
  xml::ForEachItem(root, "details", "detail", [&](pugi::xml_node line) {
    std::vector<db::TParam> params{number, xml::ReadRequired(line, "acccode"), xml::ReadOr(line, "description", "")};
    for (const TAmountField& amount : kind.Amounts) params.emplace_back(xml::ReadOr(line, amount.Element, "0"));
    insert.Execute(params);
  });
}

std::string CreateVoucher(TContext& ctx, const TVoucherKind& kind) {
  xml::TRequestDocument doc(ctx.Request);
  const pugi::xml_node root = doc.Root();
  const std::string date = xml::ReadRequired(root, "date");
  const std::string description = xml::ReadOr(root, "description", "");

  governance::CheckNewVoucher(ctx.Tr(), date);  // before a number is drawn
  const std::string number = db::QueryValue(ctx.Tr(), NextNumberSql(kind)).value();
  db::TStatement(ctx.Tr(), InsertMasterSql(kind)).Execute({number, date, description});
  InsertLines(ctx.Tr(), kind, root, number);
  return xml::kSuccessFixed;
}

// The number is the client's text; the engine converts it. A number without a master row of the
// kind changes nothing, and any line sent for it is refused by the detail table's foreign key.
std::string ModifyVoucher(TContext& ctx, const TVoucherKind& kind) {
  xml::TRequestDocument doc(ctx.Request);
  const pugi::xml_node root = doc.Root();
  const std::string date = xml::ReadRequired(root, "date");
  const std::string number = xml::ReadRequired(root, "voucherno");
  const std::string description = xml::ReadOr(root, "description", "");

  governance::CheckVoucherChange(ctx.Tr(), kind.Master, number, date);
  db::TStatement(ctx.Tr(), UpdateMasterSql(kind)).Execute({date, description, number});
  db::TStatement(ctx.Tr(), DeleteLinesSql(kind)).Execute({number});
  InsertLines(ctx.Tr(), kind, root, number);
  return xml::kSuccessFixed;
}

}  // namespace

std::string CreateDebitVoucher(TContext& ctx) { return CreateVoucher(ctx, kDebitVoucher); }
std::string CreateCreditVoucher(TContext& ctx) { return CreateVoucher(ctx, kCreditVoucher); }
std::string CreateJournalVoucher(TContext& ctx) { return CreateVoucher(ctx, kJournalVoucher); }
std::string ModifyDebitVoucher(TContext& ctx) { return ModifyVoucher(ctx, kDebitVoucher); }
std::string ModifyCreditVoucher(TContext& ctx) { return ModifyVoucher(ctx, kCreditVoucher); }
std::string ModifyJournalVoucher(TContext& ctx) { return ModifyVoucher(ctx, kJournalVoucher); }

}  // namespace qv::ops
