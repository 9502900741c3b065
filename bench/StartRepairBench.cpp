// What a start after an unclean stop costs: the engine's full validation with repair, then the
// books check with the totals read against the lines through the indexes, on a demo database
// scaled to 100,000 and to 1,000,000 voucher lines (one voucher per ten lines, a thousand
// accounts). Prints each step's time and the database's size, and what the marker costs a clean
// start (the only extra work it does). The line counts can be given as arguments
// (StartRepairBench 100000 250000); 1,000,000 takes minutes to build and to check.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench/ScaleDatabase.h"
#include "processor/db/Attachment.h"
#include "processor/db/DatabaseAddress.h"
#include "processor/setup/SchemaUpgrade.h"
#include "processor/setup/StartRepair.h"
#include "service/RunMarker.h"
#include "tests/support/DatabaseFixture.h"
#include "tests/support/TempFolder.h"

using namespace qv;
using namespace qv::test;

namespace {

double Seconds(const std::function<void()>& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void Measure(int lines) {
  TProgramFolder folder(true);
  const auto file = folder.DatabaseFile();
  bench::TScale scale;
  scale.Lines = lines;
  scale.Vouchers = lines / 10;
  const double build = Seconds([&] { bench::ScaleDatabase(file, scale); });

  std::vector<std::string> log;
  const setup::TStartReport report{[&](const std::string& line) { log.push_back(line); }, [](const std::string&) {}};
  const double validate = Seconds([&] { setup::ValidateAfterUncleanStop(db::TDatabaseAddress::OfFile(file), report); });
  double upgrade = 0, check = 0;
  {
    auto attachment = db::TAttachment::Open(file.string());
    upgrade = Seconds([&] { setup::UpgradeSchema(attachment); });
    check = Seconds([&] { setup::CheckBooksAfterUncleanStop(attachment, report); });
  }
  const auto megabytes = static_cast<double>(std::filesystem::file_size(file)) / (1024.0 * 1024.0);
  std::printf("%9d lines (%.0f MiB, built in %.1f s): validation and repair %.2f s, books check %.2f s, "
              "after an unclean stop %.2f s in all (a clean start's schema check: %.3f s)\n",
              lines, megabytes, build, validate, check, validate + check, upgrade);
  for (const std::string& line : log) {
    if (line.find("ended after") != std::string::npos || line.find("could not") != std::string::npos) {
      std::printf("           %s\n", line.c_str());
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> counts;
  for (int i = 1; i < argc; ++i) counts.push_back(std::atoi(argv[i]));
  if (counts.empty()) counts = {100000, 1000000};

  TTempFolder folder("qvmarker");
  TRunMarker marker(folder.Path());
  const double begin = Seconds([&] { marker.Begin(); });
  const double end = Seconds([&] { marker.End(); });
  std::printf("run marker on a clean start and stop: %.2f ms and %.2f ms\n", begin * 1000, end * 1000);

  for (int lines : counts) Measure(lines);
  return 0;
}
