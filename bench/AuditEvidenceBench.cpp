// What the audit trail's evidence costs the service's own work:
//  (a) ten-line debit vouchers created per second through the processor (no network, 4 clients)
//      on a database with the outside-change triggers beside one whose triggers are dropped, in
//      alternating rounds, each reported by its median round. The service's own attachments carry
//      the mark the triggers let pass, so what they pay is one context lookup per row.
//      Goal: with / without at least 0.95.
//  (b) the sealer's round of 100 entries with the HMAC-SHA-256 under the audit key beside the plain
//      SHA-256 of an unkeyed chain, alternating, by the median round: the key's cost in the one
//      serialised step of the trail.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/BenchClients.h"
#include "bench/VoucherRequest.h"
#include "processor/audit/AuditChain.h"
#include "processor/audit/ChainKey.h"
#include "processor/db/Attachment.h"
#include "processor/db/Transaction.h"
#include "processor/xml/ReplyDocument.h"
#include "tests/support/DatabaseFixture.h"

using namespace qv;
using qv::bench::Median;
using namespace qv::test;
using qv::bench::CreateRequest;
using qv::bench::RunClients;
using qv::bench::TLoad;

namespace {

constexpr int kClients = 4;
constexpr int kRounds = 7;
constexpr double kRoundSeconds = 2;
constexpr int kSealSamples = 21;
constexpr int kSealEntries = 100;

void DropOutsideTriggers(const std::filesystem::path& db) {
  const TRows triggers = QueryRows(db, "select trim(rdb$trigger_name) from rdb$triggers where rdb$trigger_name like '%_OUTSIDE'");
  for (const auto& row : triggers) ExecuteSql(db, "drop trigger " + row[0]);
}

double SealRoundMs(db::TAttachment& attachment, const audit::TChainKey* key) {
  const audit::TEntryText entry{"voucher", "DV-0", std::string(1400, 'x')};  // a ten-line voucher's changes
  {
    db::TTransaction tr(attachment);
    for (int i = 0; i < kSealEntries; ++i) audit::AppendEntries(tr, {"1", "admin", "127.0.0.1", "/CreateDebitVoucher"}, {&entry, 1});
    tr.Commit();
  }
  const auto start = std::chrono::steady_clock::now();
  audit::SealPending(attachment, key);
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
  std::printf("  vouchers: %d clients, %d lines each, %d alternating rounds of %.0f s\n", kClients, bench::kVoucherLines,
              kRounds, kRoundSeconds);
  TProgramFolder watchedFolder(true);
  TProgramFolder plainFolder(true);
  DropOutsideTriggers(plainFolder.DatabaseFile());
  TProcessorClient watched(watchedFolder.DatabaseFile(), kClients);
  TProcessorClient plain(plainFolder.DatabaseFile(), kClients);
  const std::string request = CreateRequest("");
  TLoad with{"vouchers, outside-change triggers in place", [&](int) {
               return watched.Call("/CreateDebitVoucher", request) == xml::kSuccessFixed;
             }};
  TLoad without{"vouchers, triggers dropped", [&](int) {
                  return plain.Call("/CreateDebitVoucher", request) == xml::kSuccessFixed;
                }};
  for (int round = 0; round < kRounds; ++round) {
    for (TLoad* load : {&with, &without}) {
      load->Rounds.push_back(RunClients(kClients, kRoundSeconds, load->Request));
      load->Done += load->Rounds.back().Done;
    }
  }
  with.Print();
  without.Print();
  const auto outside = QueryRows(watchedFolder.DatabaseFile(), "select count(*) from auditlog where entity = 'outside-change'");
  std::printf("  outside-change entries written for the service's own vouchers: %s\n", outside.at(0).at(0).c_str());

  TProgramFolder keyedFolder;
  TProgramFolder unkeyedFolder;
  auto keyed = db::TAttachment::Open(keyedFolder.DatabaseFile().string());
  auto unkeyed = db::TAttachment::Open(unkeyedFolder.DatabaseFile().string());
  const audit::TChainKey key(audit::NewChainKeyBytes());
  std::vector<double> hmac, sha;
  for (int i = 0; i < kSealSamples; ++i) {
    hmac.push_back(SealRoundMs(keyed, &key));
    sha.push_back(SealRoundMs(unkeyed, nullptr));
  }
  std::printf("  sealer, a round of %d entries: %.2f ms with HMAC-SHA-256, %.2f ms with SHA-256 (median of %d)\n",
              kSealEntries, Median(hmac), Median(sha), kSealSamples);

  std::printf("\n  vouchers with the outside-change triggers / without:  %.3f  (goal >= 0.95)\n",
              with.Median() / without.Median());
  std::printf("  sealer with the HMAC / with SHA-256:                  %.3f\n", Median(hmac) / Median(sha));
  return 0;
}
