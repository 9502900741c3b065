#include "processor/QVProcessor.h"

#include <openssl/rand.h>

#include <stdexcept>
#include <string_view>

#include "processor/db/DbError.h"
#include "processor/ops/Operations.h"
#include "processor/xml/ReplyDocument.h"

namespace qv {
namespace {

// How an operation's failure becomes its reply.
enum class TFailure {
  Empty,      // the empty text
  Message,    // <root><isSuccess>0</isSuccess><error>message</error></root>
  Unhandled,  // the failure leaves Dispatch; the request intake answers 500
};

struct TEntry {
  std::string_view Path;
  ops::TOperation Operation;
  TFailure Failure;
  const char* Root = nullptr;  // root of the message failure reply
  int Retries = 0;             // runs again in a new transaction when a unique key refused a row
};

// The dispatch table, in the order the paths are compared.
constexpr TEntry kDispatch[] = {
    {"/Login", ops::Login, TFailure::Empty},
    {"/GetUsers", ops::GetUsers, TFailure::Empty},
    {"/CreateUser", ops::CreateUser, TFailure::Message, "CreateUserReply"},
    {"/ModifyUser", ops::ModifyUser, TFailure::Empty},
    {"/DeleteUser", ops::DeleteUser, TFailure::Empty},
    {"/GetUserRoles", ops::GetUserRoles, TFailure::Empty},
    {"/UpdateUserRoles", ops::UpdateUserRoles, TFailure::Empty},
    {"/GetOptions", ops::GetOptions, TFailure::Empty},
    {"/ModifyOptions", ops::ModifyOptions, TFailure::Empty},
    {"/ChangePassword", ops::ChangePassword, TFailure::Empty},
    {"/GetChartOfAccounts", ops::GetChartOfAccounts, TFailure::Empty},
    {"/CreateAccount", ops::CreateAccount, TFailure::Message, "CreateAccountReply", 32},
    {"/ModifyAccount", ops::ModifyAccount, TFailure::Message, "ModifyAccountReply"},
    {"/CreateDebitVoucher", ops::CreateDebitVoucher, TFailure::Message, "CreateDebitvoucherReply"},
    {"/CreateCreditVoucher", ops::CreateCreditVoucher, TFailure::Message, "CreateCreditvoucherReply"},
    {"/CreateJournalVoucher", ops::CreateJournalVoucher, TFailure::Message, "CreateJournalvoucherReply"},
    {"/ReportChartOfAccounts", ops::ReportChartOfAccounts, TFailure::Unhandled},
    {"/ReportVoucherBook", ops::ReportVoucherBook, TFailure::Empty},
    {"/ReportAccountLedger", ops::ReportAccountLedger, TFailure::Empty},
    {"/ReportCashBook", ops::ReportCashBook, TFailure::Empty},
    {"/ReportOpeningBalances", ops::ReportOpeningBalances, TFailure::Empty},
    {"/ReportAccountReceiveable", ops::ReportAccountReceiveable, TFailure::Empty},
    {"/ReportAccountPayable", ops::ReportAccountPayable, TFailure::Empty},
    {"/ReportBalanceSheet", ops::ReportBalanceSheet, TFailure::Empty},
    {"/ReportTrialBalanceWithBalance", ops::ReportTrialBalanceWithBalance, TFailure::Empty},
    {"/ReportTrialBalanceWithoutBalance", ops::ReportTrialBalanceWithoutBalance, TFailure::Empty},
    {"/RequestBackup", ops::RequestBackup, TFailure::Message, "RequestBackupReply"},
    {"/GetBackups", ops::GetBackups, TFailure::Message, "RequestBackupReply"},
    {"/RequestRestore", ops::RequestRestore, TFailure::Message, "RequestRestoreReply"},
    {"/GetOpeningBalances", ops::GetOpeningBalances, TFailure::Empty},
    {"/UpdateOpeningBalances", ops::UpdateOpeningBalances, TFailure::Empty},
    {"/SearchVouchers", ops::SearchVouchers, TFailure::Empty},
    {"/FetchVoucher", ops::FetchVoucher, TFailure::Empty},
    {"/ModifyDebitVoucher", ops::ModifyDebitVoucher, TFailure::Message, "ModifyDebitvoucherReply"},
    {"/ModifyCreditVoucher", ops::ModifyCreditVoucher, TFailure::Message, "ModifyCreditvoucherReply"},
    {"/ModifyJournalVoucher", ops::ModifyJournalVoucher, TFailure::Message, "ModifyDebitvoucherReply"},
};

const TEntry* FindEntry(std::string_view path) {
  for (const TEntry& e : kDispatch) {
    if (e.Path == path) return &e;
  }
  return nullptr;
}

}  // namespace

TQVProcessor::TQVProcessor(db::TAttachmentPool& pool) : pool_(pool), lease_(pool.Acquire()) {}

TQVProcessor::~TQVProcessor() = default;

std::string TQVProcessor::Dispatch(const std::string& path, const std::string& requestXml,
                                   const std::string& sessionUserId, const std::shared_ptr<TUser>& /*session*/,
                                   ISessionRegistry* server, const std::string& peerAddress) {
  if (path == "/") return xml::kNotAuthorized;
  const TEntry* entry = FindEntry(path);
  if (!entry) return {};

  for (int attempt = 0;; ++attempt) {
    db::TTransaction transaction(*lease_);
    ops::TContext ctx{requestXml, sessionUserId, server, peerAddress, pool_, &transaction, nullptr};
    ctx.ReleaseDatabase = [&] {
      if (transaction.Active()) transaction.Rollback();
      lease_.Release();
    };
    std::string reply;
    try {
      reply = entry->Operation(ctx);
    } catch (const db::TDbError& e) {
      if (e.IsConnectionLost()) lease_.MarkBroken();
      if (e.IsUniqueViolation() && attempt < entry->Retries && !e.IsConnectionLost()) continue;  // rolled back by ~TTransaction
      if (transaction.Active()) transaction.Rollback();
      if (entry->Failure == TFailure::Unhandled) throw;
      return entry->Failure == TFailure::Empty ? std::string() : xml::MessageFailure(entry->Root, e.what());
    } catch (const std::exception& e) {
      if (transaction.Active()) transaction.Rollback();
      if (entry->Failure == TFailure::Unhandled) throw;
      return entry->Failure == TFailure::Empty ? std::string() : xml::MessageFailure(entry->Root, e.what());
    }
    // The operation completed: its changes take effect together. A refused commit leaves Dispatch.
    if (transaction.Active()) transaction.Commit();
    return reply;
  }
}

std::string TQVProcessor::NewSessionId() {
  static constexpr char kAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  static_assert(sizeof(kAlphabet) - 1 == 62);
  std::string id;
  id.reserve(120);
  unsigned char buf[160];
  while (id.size() < 120) {
    if (RAND_bytes(buf, sizeof buf) != 1) throw std::runtime_error("The random source failed");
    for (unsigned char b : buf) {
      // 248 = 4 * 62: taking only bytes below it makes every character equally likely.
      if (b < 248 && id.size() < 120) id += kAlphabet[b % 62];
    }
  }
  return id;
}

}  // namespace qv
