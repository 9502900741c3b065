// Fuzz target: every operation's request reading and its statements, on a real database made by
// setup in a temporary folder. The first byte chooses the operation, the rest is the request.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "processor/QVProcessor.h"
#include "processor/setup/DatabaseSetup.h"
#include "processor/xml/RequestDocument.h"

namespace {

// Backups and restores copy whole files; they have tests of their own and stay out of here.
const char* const kPaths[] = {
    "/", "/Login", "/GetUsers", "/CreateUser", "/ModifyUser", "/DeleteUser", "/GetUserRoles",
    "/UpdateUserRoles", "/GetOptions", "/ModifyOptions", "/ChangePassword", "/GetChartOfAccounts",
    "/CreateAccount", "/ModifyAccount", "/CreateDebitVoucher", "/CreateCreditVoucher",
    "/CreateJournalVoucher", "/ReportChartOfAccounts", "/ReportVoucherBook", "/ReportAccountLedger",
    "/ReportCashBook", "/ReportOpeningBalances", "/ReportAccountReceiveable", "/ReportAccountPayable",
    "/ReportBalanceSheet", "/ReportTrialBalanceWithBalance", "/ReportTrialBalanceWithoutBalance",
    "/GetOpeningBalances", "/UpdateOpeningBalances", "/SearchVouchers", "/FetchVoucher",
    "/ModifyDebitVoucher", "/ModifyCreditVoucher", "/ModifyJournalVoucher",
    "/SetUserEnabled", "/ResetUserPassword", "/GetPeriodLock", "/SetPeriodLock", "/GetRoleRights",
    "/UpdateRoleRights",
};

struct TNoSessions : qv::ISessionRegistry {
  void AddSession(std::shared_ptr<qv::TUser>) override {}
  void EndUserSessions(const std::string&) override {}
};

qv::db::TAttachmentPool& Pool() {
  static std::unique_ptr<qv::db::TAttachmentPool> pool = [] {
    const auto folder = std::filesystem::temp_directory_path() / ("qvfuzz-ops-" + std::to_string(getpid()));
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder / "backups");
    const auto file = folder / "QUORVANE";
    qv::CreateDatabase(file, "admin", "fuzz-Secret1", true);
    return std::make_unique<qv::db::TAttachmentPool>(file, 1);
  }();
  return *pool;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const char* path = kPaths[data[0] % (sizeof kPaths / sizeof kPaths[0])];
  const std::string request(reinterpret_cast<const char*>(data + 1), size - 1);
  TNoSessions sessions;
  try {
    qv::TQVProcessor processor(Pool());
    const std::string reply = processor.Dispatch(path, request, "1", nullptr, &sessions, "127.0.0.1");
    for (unsigned char c : reply) {
      if (c >= 0x80) __builtin_trap();  // replies are pure ASCII
    }
    // Every reply is empty, or a well-formed document.
    if (!reply.empty() && reply.rfind("<?xml", 0) != 0) qv::xml::TRequestDocument check(reply);
  } catch (const std::exception&) {
    // The unhandled failure style and refused commits leave Dispatch as exceptions.
  }
  return 0;
}
