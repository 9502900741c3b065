// "/CheckBooks" on a demo database scaled to 100,000 voucher lines over 10,000 vouchers and 1,000
// accounts, whose audit trail holds one creation entry per voucher with all its lines (as the
// service writes them), so the chain the check walks is as long and as large as the books.
// Prints the time of the check straight through the database layer and through the real service
// over HTTPS (min and median of several runs). Goal: under 2 s through the service.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "bench/ScaleDatabase.h"
#include "processor/audit/AuditChain.h"
#include "processor/audit/BooksCheck.h"
#include "processor/audit/Changes.h"
#include "processor/db/Attachment.h"
#include "processor/db/Statement.h"
#include "processor/db/Transaction.h"
#include "processor/xml/RequestDocument.h"
#include "tests/support/AuditTrailReader.h"
#include "tests/support/DatabaseFixture.h"
#include "tests/support/ServerFixture.h"

using namespace qv;
using namespace qv::test;

namespace {

// Seven runs per route; the median that PrintTimes and the closing ratio take is index 3 of the
// seven sorted times.
constexpr int kRuns = 7;
// AddTrail writes the trail in batches of this many entries; with 2,500 entries the batches are
// 1000, 1000 and 500.
constexpr std::size_t kEntriesPerTransaction = 1000;

// Wall-clock time on the monotonic clock, so a clock change during a run cannot skew it.
double Milliseconds(const std::function<void()>& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// One voucher kind: its master and detail tables, and each detail amount column paired with the
// field name it gets in an entry.
struct TKind {
  const char* Code;
  const char* Master;
  const char* Detail;
  std::vector<std::pair<const char*, const char*>> Amounts;  // request name, column
};

// JV lines carry two amount columns, so each JV line gets two amount fields.
const TKind kKinds[] = {
    {"DV", "dvmaster", "dvdetail", {{"amount", "debit"}}},
    {"CV", "cvmaster", "cvdetail", {{"amount", "credit"}}},
    {"JV", "jvmaster", "jvdetail", {{"amountdb", "debit"}, {"amountcr", "credit"}}},
};

// One creation entry per voucher of the kind, with the fields the service records.
std::vector<audit::TEntryText> CreationEntries(db::TTransaction& tr, const TKind& kind) {
  // Columns 0 to 4 are fixed and the amount columns follow from index 5, which is what rows.Text(5
  // + i) reads; ordering by voucher number keeps each voucher's lines together, which the
  // change-of-number test below relies on.
  std::string sql = "select m.voucherno, m.voucherdate, m.description, d.acccode, d.description";
  for (const auto& a : kind.Amounts) sql += std::string(", d.") + a.second;
  sql += std::string(" from ") + kind.Master + " m join " + kind.Detail + " d on d.voucherno = m.voucherno order by m.voucherno";
  db::TStatement rows(tr, sql);
  rows.Open();
  std::vector<audit::TEntryText> entries;
  std::string number;
  audit::TFields fields;
  int line = 0;
  // Emits the voucher gathered so far, with its fields compared against an empty set, as for a
  // creation; an empty number means nothing has been read yet, so a kind with no rows adds no
  // entry.
  auto flush = [&] {
    if (!number.empty()) entries.push_back({"voucher", std::string(kind.Code) + "-" + number, audit::TChanges().Compare({}, fields).Xml()});
  };
  while (rows.Fetch()) {
    // A new voucher number closes the previous entry and restarts the fields with the master's
    // date and description, and the line count at zero.
    if (rows.Text(0) != number) {
      flush();
      number = rows.Text(0);
      fields = {{"date", rows.Text(1)}, {"description", rows.Text(2)}};
      line = 0;
    }
    // Field names carry the line number; the second JV line gives line2.acccode,
    // line2.description, line2.amountdb and line2.amountcr.
    const std::string prefix = "line" + std::to_string(++line) + ".";
    fields.emplace_back(prefix + "acccode", rows.Text(3));
    fields.emplace_back(prefix + "description", rows.Text(4));
    for (std::size_t i = 0; i < kind.Amounts.size(); ++i) fields.emplace_back(prefix + kind.Amounts[i].first, rows.Text(5 + i));
  }
  flush();
  return entries;
}

// Returns the number of entries and the bytes of their changes.
std::pair<std::size_t, std::size_t> AddTrail(const std::filesystem::path& file) {
  auto attachment = db::TAttachment::Open(file.string());
  std::vector<audit::TEntryText> entries;
  {
    // All entries are read in one read-only transaction, which ends before any of them is written.
    db::TTransaction read(attachment, true);
    for (const TKind& kind : kKinds) {
      auto some = CreationEntries(read, kind);
      entries.insert(entries.end(), some.begin(), some.end());
    }
  }
  // Sum of the changes' sizes, which main prints in MB.
  std::size_t bytes = 0;
  for (const auto& e : entries) bytes += e.Changes.size();
  // The last batch is cut short by the min; each batch is committed before SealPending runs over
  // the attachment.
  for (std::size_t at = 0; at < entries.size(); at += kEntriesPerTransaction) {
    db::TTransaction tr(attachment);
    const std::size_t n = std::min(kEntriesPerTransaction, entries.size() - at);
    audit::AppendEntries(tr, {"1", "admin", "127.0.0.1", "/CreateDebitVoucher"}, {entries.data() + at, n});
    tr.Commit();
    audit::SealPending(attachment);
  }
  return {entries.size(), bytes};
}

// Sorts a copy, so the caller's times keep their run order.
void PrintTimes(const char* what, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  std::printf("  %-44s min %8.1f ms   median %8.1f ms\n", what, ms.front(), ms[ms.size() / 2]);
}

}  // namespace

int main() {
  TProgramFolder folder(true);
  const double scaleMs = Milliseconds([&] { bench::ScaleDatabase(folder.DatabaseFile()); });
  std::pair<std::size_t, std::size_t> trail;
  const double trailMs = Milliseconds([&] { trail = AddTrail(folder.DatabaseFile()); });
  // Lines are counted over all three detail tables after scaling, so the printed figure is what
  // the check actually walks.
  const auto lines = QueryRows(folder.DatabaseFile(),
                               "select (select count(*) from dvdetail) + (select count(*) from cvdetail) + "
                               "(select count(*) from jvdetail) from rdb$database");
  std::printf("  database: %s voucher lines (scaled in %.0f ms); trail: %zu entries, %.1f MB of changes (written in %.0f ms)\n",
              lines[0][0].c_str(), scaleMs, trail.first, trail.second / 1e6, trailMs);

  std::vector<double> direct;
  std::size_t findings = 0;
  {
    auto attachment = db::TAttachment::Open(folder.DatabaseFile().string());
    // Each run opens a fresh read-only transaction; findings keeps the count of the last run.
    for (int i = 0; i < kRuns; ++i) {
      direct.push_back(Milliseconds([&] {
        db::TTransaction tr(attachment, true);
        findings = audit::CheckBooks(tr, std::nullopt).size();
      }));
    }
  }

  // The service starts only after the direct attachment above has gone out of scope.
  TServerFixture server(folder.Home());
  server.Start();
  // One login; every timed request reuses the same session.
  const std::string session = ServiceLogin(server, kAdminUser, kAdminPassword);
  std::vector<double> service;
  TBooksCheck check;
  for (int i = 0; i < kRuns; ++i) {
    // Each timed run includes the HTTPS request and the parsing of its reply.
    service.push_back(Milliseconds([&] { check = ParseBooksCheck(server.Post("/CheckBooks", InSession(session, "")).Body); }));
  }
  server.Stop();

  std::printf("  findings: %zu direct, %zu through the service (ok = %s)\n", findings, check.Findings.size(), check.Ok.c_str());
  PrintTimes("books check straight through the db layer", direct);
  PrintTimes("\"/CheckBooks\" through the service", service);
  // Sorted here because PrintTimes sorted only its copy; a median of 1500 ms prints 0.75.
  std::sort(service.begin(), service.end());
  std::printf("\n  \"/CheckBooks\" median / 2 s:    %.2f  (goal < 1.00)\n", service[service.size() / 2] / 2000.0);
  return 0;
}
