// Ten-line debit vouchers created per second at 16 concurrent clients, each request over a new
// TLS connection to the service, beside the two limits of the same run:
//  (a) the database's own: the same statements straight through the db layer, 16 threads in
//      one process, each with its own attachment (a transaction and a commit per voucher);
//  (b) the network's own: new TLS connections answering "/" without a session.
// A fourth line, the operation through TQVProcessor without the network, shows how much of the
// distance is the operation's own. The service and the processor run once more with the audit
// trail off, to show what the trail costs (goal: with / without at least 0.9), and the one
// serialised step of the trail, chaining the committed entries, is timed on its own. The four are measured in alternating short rounds and each
// reported by its median round, so a change in the machine's other load hits all of them alike.
// Goal: the service reaches at least 0.8 of the lower of the two.
// The service does both kinds of work for every voucher on the same cores, so where neither
// limit is set by waiting (for the disk, for the network) the two costs add up; the line
// "both costs added" shows that bound: 1 / (1/a + 1/b).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench/BenchClients.h"
#include "bench/VoucherRequest.h"
#include "processor/audit/AuditChain.h"
#include "processor/db/Attachment.h"
#include "processor/db/Statement.h"
#include "processor/db/Transaction.h"
#include "processor/xml/ReplyDocument.h"
#include "processor/xml/RequestDocument.h"
#include "tests/support/DatabaseFixture.h"
#include "tests/support/ServerFixture.h"

using namespace qv;
using namespace qv::test;
using qv::bench::CreateRequest;
using qv::bench::RunClients;
using qv::bench::TenLines;
using qv::bench::TLineValues;
using qv::bench::TLoad;
using qv::bench::TRate;

namespace {

constexpr int kClients = 16;
constexpr int kRounds = 5;
constexpr double kRoundSeconds = 3;

std::string Login(TServerFixture& server) {
  const THttpResult r =
      server.Post("/Login", std::string("<r><user>") + kAdminUser + "</user><password>" + kAdminPassword + "</password></r>");
  xml::TRequestDocument doc(r.Body);
  return xml::ReadRequired(doc.Root(), "sessionid");
}

// What the creation runs, without the service around it.
bool CreateDirectly(db::TAttachment& attachment) {
  static const std::vector<TLineValues> lines = TenLines();
  db::TTransaction tr(attachment);
  const std::string number = *db::QueryValue(tr, "select gen_id(dvmaster_ID, 1) from rdb$database");
  db::TStatement(tr, "insert into dvmaster (voucherno, voucherdate, description) values (?, ?, ?)")
      .Execute({number, "2026-08-14", "Benchmark voucher"});
  db::TStatement insert(tr, "insert into dvdetail (voucherno, acccode, description, debit) values (?, ?, ?, ?)");
  for (const TLineValues& l : lines) insert.Execute({number, l.AccCode, l.Description, l.Amount});
  tr.Commit();
  return true;
}

// The one serialised step of the trail, chaining committed entries (SealPending), timed on its
// own: a round that chains a single entry (one round per request, the most it can cost) and a
// round that chains a hundred. Requests never wait for it; it must only keep up with them.
double SealRoundMs(db::TAttachment& attachment, int entries) {
  const audit::TEntryText entry{"voucher", "DV-0", std::string(1400, 'x')};  // a ten-line voucher's changes
  {
    db::TTransaction tr(attachment);
    for (int i = 0; i < entries; ++i) audit::AppendEntries(tr, {"1", "admin", "127.0.0.1", "/CreateDebitVoucher"}, {&entry, 1});
    tr.Commit();
  }
  const auto start = std::chrono::steady_clock::now();
  audit::SealPending(attachment);
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

void PrintSerialisedStep(const std::filesystem::path& db, double reached) {
  constexpr int kSamples = 20;
  auto attachment = db::TAttachment::Open(db.string());
  double single = 0, hundred = 0;
  for (int i = 0; i < kSamples; ++i) {
    single += SealRoundMs(attachment, 1) / kSamples;
    hundred += SealRoundMs(attachment, 100) / kSamples;
  }
  std::printf("  chaining, the one serialised step: %.1f ms a round of 1 entry, %.1f ms of 100 entries\n", single, hundred);
  std::printf("  so it keeps up with %.0f to %.0f entries /s; the service wrote %.0f /s\n", 1000 / single,
              100 * 1000 / hundred, reached);
}

long StoredLines(const std::filesystem::path& db) {
  return std::stol(QueryRows(db, "select count(*) from dvdetail")[0][0]);
}

}  // namespace

int main() {
  std::printf("  %d clients, %d lines per voucher, %d alternating rounds of %.0f s\n", kClients, bench::kVoucherLines,
              kRounds, kRoundSeconds);

  TProgramFolder folder(true);
  TServerFixture server(folder.Home());
  server.Start();
  const std::string request = CreateRequest(Login(server));

  TProgramFolder directFolder(true);
  std::vector<std::unique_ptr<db::TAttachment>> attachments;
  for (int c = 0; c < kClients; ++c) {
    attachments.push_back(std::make_unique<db::TAttachment>(db::TAttachment::Open(directFolder.DatabaseFile().string())));
  }

  TProgramFolder processorFolder(true);
  TProcessorClient processor(processorFolder.DatabaseFile(), kClients);
  const std::string processorRequest = CreateRequest("");

  // The same service and processor without the audit trail: what the trail costs.
  TProgramFolder untrailedFolder(true);
  TServerFixture untrailed(untrailedFolder.Home());
  untrailed.Server().SetAuditTrail(false);
  untrailed.Start();
  const std::string untrailedRequest = CreateRequest(Login(untrailed));
  TProgramFolder untrailedProcessorFolder(true);
  TProcessorClient untrailedProcessor(untrailedProcessorFolder.DatabaseFile(), kClients);
  untrailedProcessor.AuditTrail = false;

  TLoad tls{"TLS connection, \"/\" without a session", [&](int) { return server.Post("/", "<r/>").Status == 200; }};
  TLoad service{"vouchers through the service (new TLS each)", [&](int) {
                  const THttpResult r = server.Post("/CreateDebitVoucher", request);
                  return r.Status == 200 && r.Body == xml::kSuccessFixed;
                }};
  TLoad direct{"vouchers straight through the db layer", [&](int c) {
                 try {
                   return CreateDirectly(*attachments[c]);
                 } catch (const std::exception& e) {
                   std::fprintf(stderr, "direct: %s\n", e.what());
                   return false;
                 }
               }};
  TLoad operation{"vouchers through the processor, no network", [&](int) {
                    return processor.Call("/CreateDebitVoucher", processorRequest) == xml::kSuccessFixed;
                  }};
  TLoad serviceUntrailed{"vouchers through the service, trail off", [&](int) {
                           const THttpResult r = untrailed.Post("/CreateDebitVoucher", untrailedRequest);
                           return r.Status == 200 && r.Body == xml::kSuccessFixed;
                         }};
  TLoad operationUntrailed{"vouchers through the processor, trail off", [&](int) {
                             return untrailedProcessor.Call("/CreateDebitVoucher", processorRequest) == xml::kSuccessFixed;
                           }};
  const std::vector<TLoad*> loads{&tls, &service, &serviceUntrailed, &direct, &operation, &operationUntrailed};

  const long linesBefore = StoredLines(folder.DatabaseFile());
  for (int round = 0; round < kRounds; ++round) {
    for (TLoad* load : loads) {
      load->Rounds.push_back(RunClients(kClients, kRoundSeconds, load->Request));
      load->Done += load->Rounds.back().Done;
    }
  }
  for (const TLoad* load : loads) load->Print();

  server.Stop();
  const long serviceLines = StoredLines(folder.DatabaseFile()) - linesBefore;
  if (serviceLines != service.Done * bench::kVoucherLines) {
    std::printf("  !! %ld lines stored for %ld acknowledged vouchers\n", serviceLines, service.Done);
  }

  const double t = tls.Median(), d = direct.Median(), v = service.Median(), p = operation.Median();
  const double both = 1 / (1 / t + 1 / d);
  std::printf("  %-48s %9.1f /s\n", "both costs added, 1 / (1/db + 1/TLS)", both);
  std::printf("\n  service / db layer:            %.2f\n", v / d);
  std::printf("  service / TLS connections:     %.2f\n", v / t);
  std::printf("  service / lower of the two:    %.2f  (goal >= 0.80)\n", v / std::min(d, t));
  std::printf("  service / both costs added:    %.2f\n", v / both);
  std::printf("  processor / db layer:          %.2f\n", p / d);
  std::printf("\n  service with the trail / without:    %.2f  (goal >= 0.90)\n", v / serviceUntrailed.Median());
  std::printf("  processor with the trail / without:  %.2f\n", p / operationUntrailed.Median());
  PrintSerialisedStep(processorFolder.DatabaseFile(), std::max(v, p));
  untrailed.Stop();
  return 0;
}
