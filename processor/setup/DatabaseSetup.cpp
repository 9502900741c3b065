/*
 * Builds a new accounting database file from scratch. CreateDatabase runs the original schema
 * statements, which SchemaStatements splits out of the embedded SQL text. It then writes the
 * initial content in one transaction: three roles, an administrator holding all of them, the five
 * top-level accounts and, on request, a demonstration chart with vouchers. Finally it hands the
 * attachment to the schema upgrade. InsertAccount derives each account's order key from its
 * parent's row, so every table of rows is inserted parents first.
 */
#include "processor/setup/DatabaseSetup.h"

#include <sstream>
#include <stdexcept>
#include <vector>

#include "SchemaText.h"
#include "processor/Passwords.h"
#include "processor/db/Attachment.h"
#include "processor/db/Statement.h"
#include "processor/db/Transaction.h"
#include "processor/setup/SchemaUpgrade.h"

namespace qv {
namespace {

// One account to insert, with every value passed to the database as text; for a child row Type is
// not used, because InsertAccount copies the parent's type.
struct TAccountRow {
  const char* Parent;  // parent's code; nullptr for a top-level account
  const char* Code;
  const char* Name;
  const char* Type;
  const char* OpenDb;
  const char* OpenCr;
};

// The top-level accounts every database starts with.
constexpr TAccountRow kTopLevel[] = {
    {nullptr, "1", "Assets", "Assets", "0", "0"},
    {nullptr, "2", "Liabilities", "Liabilities", "0", "0"},
    {nullptr, "3", "Equity", "Equity", "0", "0"},
    {nullptr, "4", "Income", "Income", "0", "0"},
    {nullptr, "5", "Expenses", "Expenses", "0", "0"},
};

// The demonstration chart, parents before children (codes and keys derived like "/CreateAccount").
constexpr TAccountRow kDemoChart[] = {
    {"1", "1-1", "Cash in Hand", "", "2500.00", "0"},
    {"1", "1-2", "Bank Account", "", "18000.00", "0"},
    {"1", "1-3", "Accounts Receivable", "", "0", "0"},
    {"1-3", "1-3-1", "Northwind Traders", "", "1200.00", "0"},
    {"1-3", "1-3-2", "Contoso Retail", "", "850.50", "0"},
    {"1", "1-4", "Office Equipment", "", "4300.00", "0"},
    {"2", "2-1", "Accounts Payable", "", "0", "0"},
    {"2-1", "2-1-1", "Paper Supply Co", "", "0", "640.00"},
    {"2-1", "2-1-2", "City Utilities", "", "0", "210.50"},
    {"2", "2-2", "Tax Payable", "", "0", "0"},
    {"3", "3-1", "Owner Capital", "", "0", "26000.00"},
    {"4", "4-1", "Sales", "", "0", "0"},
    {"4", "4-2", "Consulting Fees", "", "0", "0"},
    {"5", "5-1", "Rent", "", "0", "0"},
    {"5", "5-2", "Salaries", "", "0", "0"},
    {"5", "5-3", "Utilities", "", "0", "0"},
};

struct TDemoLine { const char* Code; const char* Description; const char* Debit; const char* Credit; };
// Kind is pasted into table and sequence names (<kind>master, <kind>detail, <kind>master_ID), so
// it must be one of the three listed kinds.
struct TDemoVoucher {
  const char* Kind;  // dv | cv | jv
  const char* Date;
  const char* Description;
  std::vector<TDemoLine> Lines;
};

// Built on the first call and kept for the life of the process, since the line lists are
// std::vector and cannot be constexpr.
const std::vector<TDemoVoucher>& DemoVouchers() {
  static const std::vector<TDemoVoucher> vouchers = {
      {"dv", "2026-01-05", "Office rent January", {{"5-1", "Rent January", "1200.00", "0"}}},
      {"dv", "2026-01-12", "Paper and toner", {{"2-1-1", "Invoice 4471", "640.00", "0"}}},
      {"cv", "2026-01-15", "Payment received", {{"1-3-1", "Invoice 2026-001", "0", "1200.00"}}},
      {"cv", "2026-01-20", "Cash sales", {{"4-1", "Counter sales", "0", "930.00"}, {"4-2", "Advice hours", "0", "450.00"}}},
      {"jv", "2026-01-31", "Salaries January",
       {{"5-2", "Salaries", "3100.00", "0"}, {"1-2", "Bank transfer", "0", "3100.00"}}},
      {"jv", "2026-02-02", "Utilities accrual",
       {{"5-3", "Electricity", "210.50", "0"}, {"2-1-2", "City Utilities", "0", "210.50"}}},
  };
  return vouchers;
}

void InsertAccount(db::TTransaction& tr, const TAccountRow& row) {
  if (!row.Parent) {
    // A top-level code is padded with leading zeros to four characters, so code "1" gets order key
    // "0001". pcode 0 marks the account as having no parent.
    const std::string key = std::string(4 - std::string(row.Code).size(), '0') + row.Code;
    db::TStatement(tr,
                   "insert into accmain (pcode, acccode, accname, acctype, description, opendb, opencr, isenabled, orderkey) "
                   "values (0, ?, ?, ?, ?, ?, ?, 1, ?)")
        .Execute({row.Code, row.Name, row.Type, row.Name, row.OpenDb, row.OpenCr, key});
    return;
  }
  // Parent's id, type and key; the child's number follows the parent's children.
  db::TStatement parent(tr, "select id, acctype, orderkey from accmain where acccode = ?");
  parent.Open({row.Parent});
  // The parent must already be in this transaction, which is why the demo chart lists parents
  // before children. An unknown parent throws and aborts the whole creation.
  if (!parent.Fetch()) throw std::runtime_error(std::string("Demo chart: unknown parent ") + row.Parent);
  const std::string id = parent.Text(0), type = parent.Text(1), parentKey = parent.Text(2);
  // The lookup is closed before the insert below runs on the same transaction.
  parent.Close();
  const std::string code = row.Code;
  const std::string number = code.substr(code.rfind('-') + 1);
  // The child's number is the text after the last dash, padded to four digits and appended to the
  // parent's key. "1-3" under "0001" gives "00010003", and "1-3-1" then gives "000100030001", so
  // sorting by order key puts every account right after its parent's subtree begins.
  const std::string key = parentKey + std::string(number.size() < 4 ? 4 - number.size() : 0, '0') + number;
  db::TStatement(tr,
                 "insert into accmain (pcode, acccode, accname, acctype, description, opendb, opencr, isenabled, orderkey) "
                 "values (?, ?, ?, ?, ?, ?, ?, 1, ?)")
      .Execute({id, row.Code, row.Name, type, row.Name, row.OpenDb, row.OpenCr, key});
}

void InsertDemoVoucher(db::TTransaction& tr, const TDemoVoucher& v) {
  const std::string kind = v.Kind;
  // The voucher number comes from the kind's sequence, e.g. dvmaster_ID for "dv", advanced by one
  // per voucher.
  const std::string number = *db::QueryValue(tr, "select gen_id(" + kind + "master_ID, 1) from rdb$database");
  db::TStatement(tr, "insert into " + kind + "master (voucherno, voucherdate, description) values (?, ?, ?)")
      .Execute({number, v.Date, v.Description});
  for (const TDemoLine& line : v.Lines) {
    // jv detail rows carry both amounts. A dv row gets only the debit column and a cv row only the
    // credit, so the other amount in such a demo line is not written.
    if (kind == "jv") {
      db::TStatement(tr, "insert into jvdetail (voucherno, acccode, description, debit, credit) values (?, ?, ?, ?, ?)")
          .Execute({number, line.Code, line.Description, line.Debit, line.Credit});
    } else {
      const std::string column = kind == "dv" ? "debit" : "credit";
      db::TStatement(tr, "insert into " + kind + "detail (voucherno, acccode, description, " + column + ") values (?, ?, ?, ?)")
          .Execute({number, line.Code, line.Description, kind == "dv" ? line.Debit : line.Credit});
    }
  }
}

void InsertInitialContent(db::TTransaction& tr, const std::string& adminUser, const std::string& adminPassword) {
  struct TRole { const char* Id; const char* Name; const char* Description; };
  constexpr TRole kRoles[] = {
      {"1", "Administrator", "Manages users, roles, options and backups"},
      {"2", "Accountant", "Keeps the chart of accounts, vouchers and reports"},
      {"3", "Clerk", "Enters vouchers"},
  };
  // Role ids are fixed text "1" to "3", so the same ids serve the administrator's assignments
  // below.
  for (const TRole& r : kRoles) {
    db::TStatement(tr, "insert into qvroles (rollid, roll, description) values (?, ?, ?)").Execute({r.Id, r.Name, r.Description});
  }
  // The administrator is enabled with user level 1, and only the hash of the password is stored.
  db::TStatement(tr,
                 "insert into users (username, password, fullname, description, isenabled, userlevel) "
                 "values (?, ?, ?, ?, 1, 1)")
      .Execute({adminUser, HashPassword(adminPassword), "Administrator", "Created at installation"});
  // The new user's id is read back by name; the row was written earlier in this same transaction,
  // so the query finds it.
  const std::string adminId = *db::QueryValue(tr, "select userid from users where username = ?", {adminUser});
  for (const TRole& r : kRoles) {
    db::TStatement(tr, "insert into qvrolesassigned (rollid, userid) values (?, ?)").Execute({r.Id, adminId});
  }
  // The top-level accounts must exist before InsertDemo, whose chart hangs under their codes "1"
  // to "5".
  for (const TAccountRow& row : kTopLevel) InsertAccount(tr, row);
}

void InsertDemo(db::TTransaction& tr) {
  // The chart goes in before the vouchers, whose lines refer to its account codes.
  for (const TAccountRow& row : kDemoChart) InsertAccount(tr, row);
  for (const TDemoVoucher& v : DemoVouchers()) InsertDemoVoucher(tr, v);
  // These registry entries name the demo chart's parent accounts for receivables ("1-3") and
  // payables ("2-1").
  db::TStatement(tr, "insert into registery (rkey, rvalue) values (?, ?)").Execute({"accreceiveable", "1-3"});
  db::TStatement(tr, "insert into registery (rkey, rvalue) values (?, ?)").Execute({"accpayable", "2-1"});
}

}  // namespace

std::vector<std::string> SchemaStatements() {
  std::istringstream in(kSchemaSql);
  std::vector<std::string> statements;
  std::string line, current;
  while (std::getline(in, line)) {
    const auto first = line.find_first_not_of(" \t\r");
    // Blank lines and lines starting with -- (after leading blanks) are dropped; a -- later in a
    // line stays part of the statement.
    if (first == std::string::npos || line.compare(first, 2, "--") == 0) continue;
    current += line + "\n";
    const auto last = line.find_last_not_of(" \t\r");
    // A statement ends at a line whose last non-blank character is a semicolon, and the last
    // semicolon with everything after it is cut. For example, "  x INT);\n" closes the statement
    // ending in "  x INT)". A semicolon inside a line does not split.
    if (line[last] == ';') {
      current.erase(current.rfind(';'));
      statements.push_back(current);
      current.clear();
    }
  }
  return statements;
}

void CreateDatabase(const std::filesystem::path& file, const std::string& adminUser, const std::string& adminPassword,
                    bool demo) {
  // An existing file is never overwritten.
  if (std::filesystem::exists(file)) throw std::runtime_error("Database already exists: " + file.string());
  auto att = db::TAttachment::Create(file.string());
  // Every schema statement runs before the content transaction starts, since the inserts need the
  // tables.
  for (const std::string& sql : SchemaStatements()) att.ExecuteImmediate(sql);
  db::TTransaction tr(att);
  InsertInitialContent(tr, adminUser, adminPassword);
  if (demo) InsertDemo(tr);
  // The content is committed before the upgrade, which opens its own transactions on this
  // attachment and whose first-run steps work from the rows already there.
  tr.Commit();
  // What this version adds to the original schema, exactly as an older database gets it.
  setup::UpgradeSchema(att);
}

}  // namespace qv
