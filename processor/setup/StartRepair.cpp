/*
 * Runs the checks that follow an unclean stop at service start. ValidateAfterUncleanStop asks the
 * engine's service manager, remote or embedded, to repair the database and logs its report.
 * CheckBooksAfterUncleanStop compares full-scan and index row counts of every voucher table, then
 * runs the books check. Both only report: any std::exception becomes a log line and an event, and
 * the start goes on.
 */
#include "processor/setup/StartRepair.h"

#include <chrono>
#include <exception>
#include <vector>

#include "processor/audit/BooksCheck.h"
#include "processor/db/Attachment.h"
#include "processor/db/DatabaseAddress.h"
#include "processor/db/ServiceManager.h"
#include "processor/db/Statement.h"
#include "processor/db/Transaction.h"
#include "processor/ledger/LineIndexes.h"
#include "processor/ops/VoucherKinds.h"

namespace qv::setup {
namespace {

using TClock = std::chrono::steady_clock;

// Elapsed whole seconds, truncated, so 2.9 s shows as "2 s".
std::string Seconds(TClock::time_point since) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(TClock::now() - since).count()) + " s";
}

// The engine's report in one line for the event log: its lines joined, tabs and runs of blanks
// made single spaces.
std::string OneLine(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) {
    std::string part;
    for (char c : line) {
      const char d = (c == '\t' || c == '\n' || c == '\r') ? ' ' : c;
      // A blank is dropped when it would start the part or follow another blank, so the lines {"
      // Index\t 3 ", "", "fixed"} become "Index 3; fixed", with lines left empty skipped.
      if (d == ' ' && (part.empty() || part.back() == ' ')) continue;
      part += d;
    }
    while (!part.empty() && part.back() == ' ') part.pop_back();
    if (part.empty()) continue;
    text += (text.empty() ? "" : "; ") + part;
  }
  return text;
}

std::string DatabaseOnManager(const db::TDatabaseAddress& address) {
  // The service manager needs the database as the server names it: the database part of the
  // connection string, or else the local file path.
  return address.IsServer() ? db::SplitConnectionString(address.Server).Database : address.File.string();
}

// Rows of each voucher table that a full scan does not see but the index does.
std::vector<audit::TFinding> HiddenRows(db::TTransaction& tr) {
  std::vector<audit::TFinding> findings;
  for (const ops::TVoucherKind* kind : ops::kVoucherKinds) {
    for (const char* table : {kind->Master, kind->Detail}) {
      // A query that yields no value counts as "0"; both counts are compared as text.
      const std::string scanned = db::QueryValue(tr, ledger::FullScanCountSql(table)).value_or("0");
      const std::string indexed = db::QueryValue(tr, ledger::IndexedCountSql(tr, table)).value_or("0");
      if (scanned != indexed) {
        findings.push_back({"hidden-rows", table, "full scan " + scanned + " rows, through the index " + indexed});
      }
    }
  }
  return findings;
}

}  // namespace

void ValidateAfterUncleanStop(const db::TDatabaseAddress& address, const TStartReport& report) {
  const auto started = TClock::now();
  report.Log("The last run did not end cleanly: validating the database and mending what is found before serving");
  try {
    // A server address gets a manager on that server; otherwise the embedded engine does the work.
    const db::TServiceManager manager = address.IsServer() ? db::TServiceManager(address) : db::TServiceManager::Embedded();
    const std::vector<std::string> lines = manager.Repair(DatabaseOnManager(address), [&](int seconds) {
      report.Log("Database validation running (" + std::to_string(seconds) + " s)");
    });
    for (const std::string& line : lines) report.Log("Database validation: " + line);
    // The event summary folds the engine's lines into one with OneLine, while the main log got
    // each line separately above.
    const std::string summary = lines.empty() ? "nothing found" : "found and mended: " + OneLine(lines);
    report.Log("Database validation ended after " + Seconds(started) + ": " + summary);
    // An event is written even when nothing was found.
    report.Event("Database validated after an unclean stop (" + Seconds(started) + "): " + summary);
  } catch (const std::exception& e) {
    const std::string text = std::string("Database validation after an unclean stop could not run: ") + e.what();
    report.Log(text);
    report.Event(text);
  }
}

void CheckBooksAfterUncleanStop(db::TAttachment& attachment, const TStartReport& report) {
  const auto started = TClock::now();
  report.Log("Books check after an unclean stop: comparing full scans with index reads");
  try {
    db::TTransaction tr(attachment, true);
    std::vector<audit::TFinding> findings = HiddenRows(tr);
    report.Log("Books check after an unclean stop: checking vouchers, accounts and totals (" + Seconds(started) + ")");
    // Index findings come first, followed by the books check's own findings.
    for (audit::TFinding& f : audit::CheckBooks(tr, std::nullopt)) findings.push_back(std::move(f));
    // Only the first 100 findings are logged one by one; the summary below covers all of them.
    constexpr std::size_t kListed = 100;
    for (std::size_t i = 0; i < findings.size() && i < kListed; ++i) {
      report.Log("Books check finding: " + findings[i].Kind + " " + findings[i].Key +
                 (findings[i].Detail.empty() ? "" : ": " + findings[i].Detail));
    }
    const std::string summary = audit::FindingsSummary(findings);
    report.Log("Books check after an unclean stop ended after " + Seconds(started) + ": " + summary);
    // Unlike validation, an event is raised here only when something was found.
    if (!findings.empty()) report.Event("Books check after an unclean stop: " + summary + " (see main.log)");
  } catch (const std::exception& e) {
    const std::string text = std::string("Books check after an unclean stop could not run: ") + e.what();
    report.Log(text);
    report.Event(text);
  }
}

}  // namespace qv::setup
