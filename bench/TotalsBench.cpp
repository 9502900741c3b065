// The account totals at scale: a demo database grown to 1,000,000 voucher lines over 100,000
// vouchers, 1,000 accounts and ten years (or the number of lines given), then
//  (1) every balance report through a processor beside its reference query over the lines run
//      directly and written as the same packet (checked equal), as ratios of the minimum times
//      (goal <= 0.05; <= 0.10 for periods that start and end inside a month);
//  (2) ten-line debit vouchers created per second through a processor by 8 client threads, with
//      the totals maintained and with their triggers switched off, in alternating rounds, as the
//      ratio of the medians (goal >= 0.9).
//
//   TotalsBench [lines]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/BenchClients.h"
#include "bench/ScaleDatabase.h"
#include "processor/db/Attachment.h"
#include "processor/db/Statement.h"
#include "processor/db/Transaction.h"
#include "processor/ops/DataPacket.h"
#include "processor/xml/ReplyDocument.h"
#include "tests/support/BalanceReferences.h"
#include "tests/support/DatabaseFixture.h"

using namespace qv;
using qv::bench::Median;
using namespace qv::test;

namespace {

// Each report's two times are the minimum over this many runs, so one slow run does not count.
constexpr int kReportRuns = 3;
constexpr int kClients = 8;
constexpr int kRounds = 5;
constexpr double kRoundSeconds = 3;

// Wall-clock time of the work on the steady clock, in milliseconds.
double Milliseconds(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// One report to time: From and To are sent only when From is non-empty, Reference is the query
// over the lines that must yield the same packet, and InsideMonths picks the goal of 0.10 instead
// of 0.05.
struct TCase {
  const char* Path;
  const char* From;  // empty: the report takes no period
  const char* To;
  const std::string* Reference;
  bool InsideMonths;  // the period starts and ends inside a month
};

// The periods lie within 2017 to 2026, the ten years main fills with vouchers; 2020-02-29 is a
// real day because 2020 is a leap year.
const std::vector<TCase> kCases = {
    {"/ReportAccountReceiveable", "", "", &kReceivableReference, false},
    {"/ReportAccountPayable", "", "", &kPayableReference, false},
    {"/ReportBalanceSheet", "2021-01-01", "2021-12-31", &kWithBalanceReference, false},
    {"/ReportBalanceSheet", "2017-01-01", "2026-12-31", &kWithBalanceReference, false},
    {"/ReportTrialBalanceWithBalance", "2021-01-01", "2021-12-31", &kWithBalanceReference, false},
    {"/ReportTrialBalanceWithoutBalance", "2021-01-01", "2021-12-31", &kWithoutBalanceReference, false},
    {"/ReportBalanceSheet", "2019-03-15", "2023-10-20", &kWithBalanceReference, true},
    {"/ReportTrialBalanceWithBalance", "2020-02-10", "2020-02-29", &kWithBalanceReference, true},
    {"/ReportTrialBalanceWithoutBalance", "2018-07-04", "2024-01-30", &kWithoutBalanceReference, true},
};

// Runs the reference query directly and writes its rows as a packet. The result must equal the
// processor's reply byte for byte.
std::string ReferencePacket(db::TAttachment& att, const TCase& c) {
  db::TTransaction tr(att, true);
  db::TStatement st(tr, *c.Reference);
  // *c.From is false only for an empty From, so a report without a period gets no parameters.
  st.Open(*c.From ? std::vector<db::TParam>{c.From, c.To} : std::vector<db::TParam>{});
  return ops::WriteDataPacket(st);
}

// For example, 2021-01-01 and 2021-12-31 become
// "<r><from>2021-01-01</from><to>2021-12-31</to></r>", and an empty From gives "<r/>".
std::string Request(const TCase& c) {
  return *c.From ? std::string("<r><from>") + c.From + "</from><to>" + c.To + "</to></r>" : "<r/>";
}

void MeasureReports(const std::filesystem::path& file) {
  auto att = db::TAttachment::Open(file.string());
  TProcessorClient client(file, 2);
  std::printf("\n  %-34s %-24s %11s %11s %7s %6s\n", "report", "period", "lines ms", "totals ms", "ratio", "goal");
  for (const TCase& c : kCases) {
    std::string reference, report;
    // Both start huge so the first run's time becomes the minimum.
    double referenceMs = 1e300, reportMs = 1e300;
    for (int i = 0; i < kReportRuns; ++i) {
      referenceMs = std::min(referenceMs, Milliseconds([&] { reference = ReferencePacket(att, c); }));
      reportMs = std::min(reportMs, Milliseconds([&] { report = client.Call(c.Path, Request(c)); }));
    }
    // Only the last run's two outputs are compared; a difference stops the benchmark with an
    // exception.
    if (report != reference) throw std::runtime_error(std::string(c.Path) + " differs from its reference");
    const std::string period = *c.From ? std::string(c.From) + ".." + c.To : "all";
    // The ratio is totals time over lines time: 2.0 ms against 80 ms gives 0.025, within the goal
    // of 0.05.
    std::printf("  %-34s %-24s %11.1f %11.2f %7.4f %6.2f\n", c.Path, period.c_str(), referenceMs, reportMs,
                reportMs / referenceMs, c.InsideMonths ? 0.10 : 0.05);
  }
}

// The same ten-line debit voucher for every call, with amounts 100.25 to 109.25 on fixed accounts
// and a fixed date.
std::string VoucherRequest() {
  static const char* kCodes[] = {"1-1", "1-2", "1-3-1", "1-3-2", "1-4", "2-1-1", "2-1-2", "4-1", "5-1", "5-2"};
  std::string xml = "<r><date>2026-08-14</date><description>Benchmark voucher</description><details>";
  for (int i = 0; i < 10; ++i) {
    xml += std::string("<detail><acccode>") + kCodes[i] + "</acccode><description>Line</description><amount>" +
           std::to_string(100 + i) + ".25</amount></detail>";
  }
  return xml + "</details></r>";
}

// Uses two fresh demo databases, not the scaled one, so that both settings start from the same
// data.
void MeasureCreation() {
  TProgramFolder withFolder(true), withoutFolder(true);
  {
    // The attachment is scoped so it is closed before the processor clients open the file with the
    // triggers off.
    auto att = db::TAttachment::Open(withoutFolder.DatabaseFile().string());
    bench::SetTotalsTriggers(att, false);
  }
  TProcessorClient with(withFolder.DatabaseFile(), kClients), without(withoutFolder.DatabaseFile(), kClients);
  const std::string request = VoucherRequest();
  // A call counts as done only when the reply equals the fixed success document.
  auto load = [&](TProcessorClient& client) {
    return [&client, &request](int) { return client.Call("/CreateDebitVoucher", request) == xml::kSuccessFixed; };
  };
  std::vector<double> withRates, withoutRates;
  long failed = 0;
  for (int round = 0; round < kRounds; ++round) {
    for (int k = 0; k < 2; ++k) {
      // The order swaps each round (with-totals first in even rounds, without first in odd ones),
      // so load drift falls on both settings alike.
      const bool totals = (round + k) % 2 == 0;
      const bench::TRate rate = bench::RunClients(kClients, kRoundSeconds, load(totals ? with : without));
      (totals ? withRates : withoutRates).push_back(rate.PerSecond);
      failed += rate.Failed;
    }
  }
  const double a = Median(withRates), b = Median(withoutRates);
  std::printf("\n  vouchers of 10 lines created per second, %d clients, median of %d rounds of %.0f s (%ld failed)\n",
              kClients, kRounds, kRoundSeconds, failed);
  std::printf("  with the totals maintained %9.1f /s\n  without                    %9.1f /s\n  ratio %.3f (goal >= 0.9)\n",
              a, b, a / b);
}

}  // namespace

// With an argument of 250000, the database gets 25000 vouchers of ten lines each; at least one
// voucher is made even for a tiny count.
int main(int argc, char** argv) {
  bench::TScale scale;
  scale.Lines = argc > 1 ? std::atoi(argv[1]) : 1000000;
  scale.Vouchers = std::max(1, scale.Lines / 10);
  scale.Accounts = 1000;
  scale.FirstDay = std::chrono::sys_days{std::chrono::year{2017} / 1 / 1};
  // 3652 days are ten years from 2017, counting the leap days of 2020 and 2024.
  scale.Days = 3652;

  TProgramFolder folder(true);
  const double loadMs = Milliseconds([&] { bench::ScaleDatabase(folder.DatabaseFile(), scale); });
  std::printf("  %d lines over %d vouchers and %d accounts, ten years from 2017: generated in %.1f s\n", scale.Lines,
              scale.Vouchers, scale.Accounts, loadMs / 1000);
  // The count of totals rows comes back as text in the first cell of the first row.
  std::printf("  totals rows: %s\n", QueryRows(folder.DatabaseFile(), "select count(*) from acctotals")[0][0].c_str());
  MeasureReports(folder.DatabaseFile());
  MeasureCreation();
  return 0;
}
