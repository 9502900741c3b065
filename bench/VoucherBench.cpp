// Ten-line debit vouchers created per second at 16 concurrent clients, each request over a new
// TLS connection to the service, beside the two limits of the same run:
//  (a) the database's own: the same statements straight through the db layer, 16 threads in
//      one process, each with its own attachment (a transaction and a commit per voucher);
//  (b) the network's own: new TLS connections answering "/" without a session.
// A fourth line, the operation through TQVProcessor without the network, shows how much of the
// distance is the operation's own.
// Goal: the service reaches at least 0.8 of the lower of the two.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench/BenchClients.h"
#include "processor/db/Attachment.h"
#include "processor/db/Statement.h"
#include "processor/db/Transaction.h"
#include "processor/xml/ReplyDocument.h"
#include "processor/xml/RequestDocument.h"
#include "tests/support/DatabaseFixture.h"
#include "tests/support/ServerFixture.h"

using namespace qv;
using namespace qv::test;
using qv::bench::PrintRate;
using qv::bench::RunClients;

namespace {

constexpr int kClients = 16;
constexpr int kLines = 10;
constexpr double kSeconds = 8;

struct TLineValues {
  std::string AccCode, Description, Amount;
};

std::vector<TLineValues> TenLines() {
  static const char* kCodes[] = {"1-1", "1-2", "1-3-1", "1-3-2", "1-4", "2-1-1", "2-1-2", "4-1", "5-1", "5-2"};
  std::vector<TLineValues> lines;
  for (int i = 0; i < kLines; ++i) lines.push_back({kCodes[i], "Line " + std::to_string(i + 1), std::to_string(100 + i) + ".25"});
  return lines;
}

std::string CreateRequest(const std::string& session) {
  std::string xml = "<CreateDebitVoucher><sessionid>" + session +
                    "</sessionid><date>2026-08-14</date><description>Benchmark voucher</description><details>";
  for (const TLineValues& l : TenLines()) {
    xml += "<detail><acccode>" + l.AccCode + "</acccode><description>" + l.Description + "</description><amount>" +
           l.Amount + "</amount></detail>";
  }
  return xml + "</details></CreateDebitVoucher>";
}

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

long StoredLines(const std::filesystem::path& db) {
  return std::stol(QueryRows(db, "select count(*) from dvdetail")[0][0]);
}

}  // namespace

int main() {
  std::printf("  %d clients, %d lines per voucher, %.0f s per measurement\n", kClients, kLines, kSeconds);

  // (b) the TLS-connection baseline and the service, on one server.
  TProgramFolder folder(true);
  TServerFixture server(folder.Home());
  server.Start();
  const auto tls = RunClients(kClients, kSeconds, [&](int) { return server.Post("/", "<r/>").Status == 200; });
  PrintRate("TLS connection, \"/\" without a session", tls);

  const std::string request = CreateRequest(Login(server));
  const long linesBefore = StoredLines(folder.DatabaseFile());
  const auto service = RunClients(kClients, kSeconds, [&](int) {
    const THttpResult r = server.Post("/CreateDebitVoucher", request);
    return r.Status == 200 && r.Body == xml::kSuccessFixed;
  });
  PrintRate("vouchers through the service (new TLS each)", service);
  server.Stop();
  const long serviceLines = StoredLines(folder.DatabaseFile()) - linesBefore;
  if (serviceLines != service.Done * kLines) {
    std::printf("  !! %ld lines stored for %ld acknowledged vouchers\n", serviceLines, service.Done);
  }

  // (a) the database's own limit, on a fresh copy of the same database.
  TProgramFolder directFolder(true);
  std::vector<std::unique_ptr<db::TAttachment>> attachments;
  for (int c = 0; c < kClients; ++c) {
    attachments.push_back(std::make_unique<db::TAttachment>(db::TAttachment::Open(directFolder.DatabaseFile().string())));
  }
  const auto direct = RunClients(kClients, kSeconds, [&](int c) {
    try {
      return CreateDirectly(*attachments[c]);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "direct: %s\n", e.what());
      return false;
    }
  });
  PrintRate("vouchers straight through the db layer", direct);
  attachments.clear();

  TProgramFolder processorFolder(true);
  TProcessorClient processor(processorFolder.DatabaseFile(), kClients);
  const std::string processorRequest = CreateRequest("");
  const auto operation = RunClients(kClients, kSeconds, [&](int) {
    return processor.Call("/CreateDebitVoucher", processorRequest) == xml::kSuccessFixed;
  });
  PrintRate("vouchers through the processor, no network", operation);

  const double lower = std::min(direct.PerSecond, tls.PerSecond);
  std::printf("\n  service / db layer:            %.2f\n", service.PerSecond / direct.PerSecond);
  std::printf("  service / TLS connections:     %.2f\n", service.PerSecond / tls.PerSecond);
  std::printf("  service / lower of the two:    %.2f  (goal >= 0.80)\n", service.PerSecond / lower);
  std::printf("  processor / db layer:          %.2f\n", operation.PerSecond / direct.PerSecond);
  return 0;
}
