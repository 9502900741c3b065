// ScaleDatabase: grows a demo database to a size worth measuring — leaf accounts below the demo
// chart's parents up to a total number of accounts, and vouchers of the three kinds spread over
// two years (or as many days as asked), with a fixed number of lines in all. Deterministic (fixed
// seed), one transaction, every statement prepared once and run with bound values. The lines are
// loaded with the account totals' triggers switched off, and the totals are then built from all
// of them in one pass, as a bulk load is best done.
#pragma once
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "processor/db/Attachment.h"
#include "processor/db/Statement.h"
#include "processor/db/Transaction.h"
#include "processor/ledger/AccountTotals.h"
#include "processor/setup/SchemaCatalog.h"

namespace qv::bench {

struct TScale {
  int Accounts = 1000;   // accounts in all, the demo chart's included
  int Vouchers = 10000;  // added vouchers, the kinds taking turns
  int Lines = 100000;    // added voucher lines, spread evenly over the vouchers
  std::chrono::sys_days FirstDay = std::chrono::sys_days{std::chrono::year{2025} / 1 / 1};
  int Days = 730;        // the vouchers' dates run over this many days from FirstDay
};

inline std::string DateText(std::chrono::sys_days day) {
  const std::chrono::year_month_day d{day};
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                static_cast<unsigned>(d.day()));
  return buf;
}

inline std::string AmountText(std::mt19937& random) {
  const int cents = std::uniform_int_distribution<int>(1, 500000)(random);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%d.%02d", cents / 100, cents % 100);
  return buf;
}

// Adds leaf accounts below the demo parents until the chart holds scale.Accounts rows; returns
// the codes of every leaf account afterwards.
inline std::vector<std::string> AddAccounts(db::TTransaction& tr, const TScale& scale) {
  const char* const kParents[] = {"1-3", "2-1", "4", "5", "1", "2", "3"};
  db::TStatement parent(tr, "select id, acctype, orderkey from accmain where acccode = ?");
  db::TStatement insert(tr,
                        "insert into accmain (pcode, acccode, accname, acctype, description, opendb, opencr, "
                        "isenabled, orderkey) values (?, ?, ?, ?, ?, ?, ?, 1, ?)");
  std::mt19937 random(7);
  const int existing = std::stoi(*db::QueryValue(tr, "select count(*) from accmain"));
  for (int i = 0; existing + i < scale.Accounts; ++i) {
    const std::string parentCode = kParents[i % std::size(kParents)];
    parent.Open({parentCode});
    parent.Fetch();
    const std::string id = parent.Text(0), type = parent.Text(1), key = parent.Text(2);
    parent.Close();
    const int number = 100 + i / static_cast<int>(std::size(kParents));
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "%04d", number);
    const std::string code = parentCode + "-" + std::to_string(number);
    const bool debitSide = parentCode[0] == '1' || parentCode[0] == '5';
    const std::string opening = AmountText(random);
    insert.Execute({id, code, "Account " + code, type, "Scaled account " + code, debitSide ? opening : "0",
                    debitSide ? "0" : opening, key + suffix});
  }
  std::vector<std::string> leaves;
  db::TStatement list(tr, "select acccode from accmain where id not in (select pcode from accmain) order by orderkey");
  list.Open();
  while (list.Fetch()) leaves.push_back(list.Text(0));
  return leaves;
}

inline void AddVouchers(db::TTransaction& tr, const TScale& scale, const std::vector<std::string>& leaves) {
  struct TKind {
    const char* Name;
    std::unique_ptr<db::TStatement> Master, Detail;
  };
  TKind kinds[] = {{"dv", nullptr, nullptr}, {"cv", nullptr, nullptr}, {"jv", nullptr, nullptr}};
  for (TKind& k : kinds) {
    const std::string kind = k.Name;
    k.Master = std::make_unique<db::TStatement>(
        tr, "insert into " + kind + "master (voucherno, voucherdate, description) "
            "values (gen_id(" + kind + "master_ID, 1), ?, ?) returning voucherno");
    k.Detail = std::make_unique<db::TStatement>(
        tr, kind == "jv" ? std::string("insert into jvdetail (voucherno, acccode, description, debit, credit) "
                                       "values (?, ?, ?, ?, ?)")
                         : "insert into " + kind + "detail (voucherno, acccode, description, " +
                               (kind == "dv" ? "debit" : "credit") + ") values (?, ?, ?, ?)");
  }
  std::mt19937 random(42);
  std::uniform_int_distribution<std::size_t> account(0, leaves.size() - 1);
  std::uniform_int_distribution<int> day(0, scale.Days - 1);
  int linesLeft = scale.Lines;
  for (int v = 0; v < scale.Vouchers; ++v) {
    TKind& kind = kinds[v % 3];
    const std::string date = DateText(scale.FirstDay + std::chrono::days{day(random)});
    kind.Master->Execute({date, "Voucher " + std::to_string(v)});
    const std::string number = kind.Master->Text(0);
    const int lines = linesLeft / (scale.Vouchers - v);
    linesLeft -= lines;
    for (int l = 0; l < lines; ++l) {
      // Every fourth line of a debit or credit voucher is on the cash account.
      const std::string code = l % 4 == 0 && kind.Name[0] != 'j' ? "1-1" : leaves[account(random)];
      const std::string text = "Line " + std::to_string(l + 1) + " of voucher " + std::to_string(v);
      const std::string amount = AmountText(random);
      if (kind.Name[0] == 'j') {
        const bool debit = l % 2 == 0;
        kind.Detail->Execute({number, code, text, debit ? amount : "0", debit ? "0" : amount});
      } else {
        kind.Detail->Execute({number, code, text, amount});
      }
    }
  }
}

// Switches the account totals' triggers on or off (those the database has).
inline void SetTotalsTriggers(db::TAttachment& att, bool active) {
  db::TTransaction tr(att);
  for (const char* table : {"dvmaster", "dvdetail", "cvmaster", "cvdetail", "jvmaster", "jvdetail"}) {
    const std::string trigger = std::string(table) + "_acctotals";
    if (setup::TriggerExists(tr, trigger)) {
      db::TStatement(tr, "alter trigger " + trigger + (active ? " active" : " inactive")).Execute();
    }
  }
  tr.Commit();
}

// Grows the database file in one transaction, then builds the totals.
inline void ScaleDatabase(const std::filesystem::path& file, const TScale& scale = {}) {
  auto att = db::TAttachment::Open(file.string());
  SetTotalsTriggers(att, false);
  {
    db::TTransaction tr(att);
    const std::vector<std::string> leaves = AddAccounts(tr, scale);
    AddVouchers(tr, scale, leaves);
    tr.Commit();
  }
  SetTotalsTriggers(att, true);
  ledger::RebuildTotals(att);
}

}  // namespace qv::bench
