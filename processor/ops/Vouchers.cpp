// Creating and rewriting vouchers of the three kinds: "/CreateDebitVoucher",
// "/CreateCreditVoucher", "/CreateJournalVoucher" and the three "/Modify...Voucher".
// All statements of a request share its transaction, which Dispatch rolls back on any failure:
// a failing creation leaves no master without its lines, a failing modification leaves the
// voucher exactly as it was. The only trace of a failed creation is its voucher number, used up
// because a generator advances outside transactions. Each creation and modification records the
// voucher's fields as stored, before and after, in the audit trail. While a period is locked, a
// voucher dated in it is neither created nor changed: a creation is refused before a number is
// drawn, a modification once its new date is stored; a date the engine cannot convert fails where
// it would without a lock, at the statement that hands it to the engine.
#include <cctype>
#include <string>
#include <vector>

#include "processor/audit/Recorder.h"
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
  return std::string("insert into ") + kind.Master +
         " (voucherno, voucherdate, description) values (?, ?, ?) returning voucherdate, description";
}

std::string MasterSql(const TVoucherKind& kind) {
  return std::string("select voucherdate, description, voucherno from ") + kind.Master + " where voucherno = ?";
}

std::string LinesSql(const TVoucherKind& kind) {
  std::string columns = "acccode, description";
  for (const TAmountField& amount : kind.Amounts) columns += std::string(", ") + amount.Column;
  return "select " + columns + " from " + kind.Detail + " where voucherno = ?";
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
  return std::string("insert into ") + kind.Detail + " (" + columns + ") values (" + values + ") returning " +
         columns.substr(columns.find(',') + 2);
}

// --- The voucher as the audit trail lists it: date, description, then per line in order
// line<n>.acccode, line<n>.description and its amounts by their request names ---

void AddMaster(audit::TFields& fields, const db::TStatement& row) {
  fields.emplace_back("date", row.Text(0));
  fields.emplace_back("description", row.Text(1));
}

// A line from a row of acccode, description and the kind's amount columns.
void AddLine(audit::TFields& fields, const TVoucherKind& kind, std::size_t number, const db::TStatement& row) {
  const std::string prefix = "line" + std::to_string(number) + ".";
  fields.emplace_back(prefix + "acccode", row.Text(0));
  fields.emplace_back(prefix + "description", row.Text(1));
  for (std::size_t i = 0; i < kind.Amounts.size(); ++i) fields.emplace_back(prefix + kind.Amounts[i].Element, row.Text(2 + i));
}

// The stored master row of that number (the first, should there be several); key becomes the
// number as stored when there is one.
audit::TFields StoredMaster(db::TTransaction& tr, const TVoucherKind& kind, const std::string& number,
                            std::string* key = nullptr) {
  audit::TFields fields;
  db::TStatement master(tr, MasterSql(kind));
  master.Open({number});
  if (master.Fetch()) {
    AddMaster(fields, master);
    if (key) *key = master.Text(2);
  }
  return fields;
}

void AddStoredLines(audit::TFields& fields, db::TTransaction& tr, const TVoucherKind& kind, const std::string& number) {
  db::TStatement lines(tr, LinesSql(kind));
  lines.Open({number});
  for (std::size_t n = 1; lines.Fetch(); ++n) AddLine(fields, kind, n, lines);
}

std::string VoucherKey(const TVoucherKind& kind, const std::string& number) {
  std::string key(kind.Code);
  for (char& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return key + "-" + number;
}

// --- Steps ---

// Every "detail" of every "details" child of the root, in document order; each line is read
// and inserted before the next one is read. A missing "acccode" fails; description defaults to
// the empty text and each amount to "0".
// The lines as stored go to fields.
void InsertLines(db::TTransaction& tr, const TVoucherKind& kind, pugi::xml_node root, const std::string& number,
                 audit::TFields& fields) {
  db::TStatement insert(tr, InsertLineSql(kind));
  std::size_t count = 0;
  xml::ForEachItem(root, "details", "detail", [&](pugi::xml_node line) {
    std::vector<db::TParam> params{number, xml::ReadRequired(line, "acccode"), xml::ReadOr(line, "description", "")};
    for (const TAmountField& amount : kind.Amounts) params.emplace_back(xml::ReadOr(line, amount.Element, "0"));
    insert.Execute(params);
    AddLine(fields, kind, ++count, insert);
  });
}

std::string CreateVoucher(TContext& ctx, const TVoucherKind& kind) {
  xml::TRequestDocument doc(ctx.Request);
  const pugi::xml_node root = doc.Root();
  const std::string date = xml::ReadRequired(root, "date");
  const std::string description = xml::ReadOr(root, "description", "");

  governance::CheckNewVoucher(ctx.Tr(), date);  // holds the period; refuses before a number is drawn
  const std::string number = db::QueryValue(ctx.Tr(), NextNumberSql(kind)).value();
  db::TStatement master(ctx.Tr(), InsertMasterSql(kind));
  master.Execute({number, date, description});
  audit::TFields voucher;
  AddMaster(voucher, master);
  InsertLines(ctx.Tr(), kind, root, number, voucher);
  ctx.Audit->Record("voucher", VoucherKey(kind, number), audit::TChanges().Compare({}, voucher));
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

  governance::HoldPeriod(ctx.Tr());
  std::string key = number;
  audit::TFields before = StoredMaster(ctx.Tr(), kind, number, &key);
  const std::string oldDate = before.empty() ? std::string() : before.front().second;
  AddStoredLines(before, ctx.Tr(), kind, number);
  db::TStatement(ctx.Tr(), UpdateMasterSql(kind)).Execute({date, description, number});
  governance::CheckChangedVoucher(ctx.Tr(), kind.Master, number, oldDate);
  db::TStatement(ctx.Tr(), DeleteLinesSql(kind)).Execute({number});
  audit::TFields after = StoredMaster(ctx.Tr(), kind, number);
  InsertLines(ctx.Tr(), kind, root, number, after);
  ctx.Audit->Record("voucher", VoucherKey(kind, key), audit::TChanges().Compare(before, after));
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
