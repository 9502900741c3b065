#include "processor/QVProcessor.h"

#include <openssl/rand.h>

#include <array>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "processor/FailureText.h"
#include "processor/audit/AuditChain.h"
#include "processor/db/DbError.h"
#include "processor/db/Transaction.h"
#include "processor/governance/RightsCache.h"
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

// Reads run in read-only snapshot transactions: they never wait for a disk write when they start
// or end. Everything that may write runs in a read-write transaction.
enum class TAccess { Read, Write };

struct TEntry {
  std::string_view Path;
  ops::TOperation Operation;
  TAccess Access;
  TFailure Failure;
  const char* Root = nullptr;  // root of the message failure reply
  int Retries = 0;             // runs again in a new transaction when a unique key refused a row
};

using enum TAccess;
using enum TFailure;

// The dispatch table, in the order the paths are compared.
constexpr TEntry kDispatch[] = {
    {"/Login", ops::Login, Write, Empty},  // re-hashes a password stored in the clear
    {"/GetUsers", ops::GetUsers, Read, Empty},
    {"/CreateUser", ops::CreateUser, Write, Message, "CreateUserReply"},
    {"/ModifyUser", ops::ModifyUser, Read, Empty},
    {"/DeleteUser", ops::DeleteUser, Read, Empty},
    {"/GetUserRoles", ops::GetUserRoles, Read, Empty},
    {"/UpdateUserRoles", ops::UpdateUserRoles, Write, Empty},
    {"/GetOptions", ops::GetOptions, Read, Empty},
    {"/ModifyOptions", ops::ModifyOptions, Write, Empty},
    {"/ChangePassword", ops::ChangePassword, Write, Empty},
    {"/GetChartOfAccounts", ops::GetChartOfAccounts, Read, Empty},
    {"/CreateAccount", ops::CreateAccount, Write, Message, "CreateAccountReply", 32},
    {"/ModifyAccount", ops::ModifyAccount, Write, Message, "ModifyAccountReply"},
    {"/CreateDebitVoucher", ops::CreateDebitVoucher, Write, Message, "CreateDebitvoucherReply"},
    {"/CreateCreditVoucher", ops::CreateCreditVoucher, Write, Message, "CreateCreditvoucherReply"},
    {"/CreateJournalVoucher", ops::CreateJournalVoucher, Write, Message, "CreateJournalvoucherReply"},
    {"/ReportChartOfAccounts", ops::ReportChartOfAccounts, Read, Unhandled},
    {"/ReportVoucherBook", ops::ReportVoucherBook, Read, Empty},
    {"/ReportAccountLedger", ops::ReportAccountLedger, Read, Empty},
    {"/ReportCashBook", ops::ReportCashBook, Read, Empty},
    {"/ReportOpeningBalances", ops::ReportOpeningBalances, Read, Empty},
    {"/ReportAccountReceiveable", ops::ReportAccountReceiveable, Read, Empty},
    {"/ReportAccountPayable", ops::ReportAccountPayable, Read, Empty},
    {"/ReportBalanceSheet", ops::ReportBalanceSheet, Read, Empty},
    {"/ReportTrialBalanceWithBalance", ops::ReportTrialBalanceWithBalance, Read, Empty},
    {"/ReportTrialBalanceWithoutBalance", ops::ReportTrialBalanceWithoutBalance, Read, Empty},
    {"/RequestBackup", ops::RequestBackup, Write, Message, "RequestBackupReply"},  // appends its audit entry
    {"/GetBackups", ops::GetBackups, Read, Message, "RequestBackupReply"},
    {"/RequestRestore", ops::RequestRestore, Read, Message, "RequestRestoreReply"},
    {"/GetOpeningBalances", ops::GetOpeningBalances, Read, Empty},
    {"/UpdateOpeningBalances", ops::UpdateOpeningBalances, Write, Empty},
    {"/SearchVouchers", ops::SearchVouchers, Read, Empty},
    {"/FetchVoucher", ops::FetchVoucher, Read, Empty},
    {"/ModifyDebitVoucher", ops::ModifyDebitVoucher, Write, Message, "ModifyDebitvoucherReply"},
    {"/ModifyCreditVoucher", ops::ModifyCreditVoucher, Write, Message, "ModifyCreditvoucherReply"},
    {"/ModifyJournalVoucher", ops::ModifyJournalVoucher, Write, Message, "ModifyDebitvoucherReply"},
    {"/GetAuditTrail", ops::GetAuditTrail, Read, Message, "GetAuditTrailReply"},
    {"/CheckBooks", ops::CheckBooks, Read, Message, "CheckBooksReply"},
    {"/SetUserEnabled", ops::SetUserEnabled, Write, Message, "SetUserEnabledReply"},
    {"/ResetUserPassword", ops::ResetUserPassword, Write, Message, "ResetUserPasswordReply"},
    {"/GetPeriodLock", ops::GetPeriodLock, Read, Message, "GetPeriodLockReply"},
    {"/SetPeriodLock", ops::SetPeriodLock, Write, Message, "SetPeriodLockReply"},
    {"/GetRoleRights", ops::GetRoleRights, Read, Message, "GetRoleRightsReply"},
    {"/UpdateRoleRights", ops::UpdateRoleRights, Write, Message, "UpdateRoleRightsReply"},
    {"/RebuildTotals", ops::RebuildTotals, Write, Message, "RebuildTotalsReply"},
};

const TEntry* FindEntry(std::string_view path) {
  for (const TEntry& e : kDispatch) {
    if (e.Path == path) return &e;
  }
  return nullptr;
}

constexpr auto kPaths = [] {
  std::array<std::string_view, std::size(kDispatch)> paths{};
  for (std::size_t i = 0; i < paths.size(); ++i) paths[i] = kDispatch[i].Path;
  return paths;
}();

}  // namespace

std::span<const std::string_view> TQVProcessor::OperationPaths() { return kPaths; }

// The rights check, before the operation runs: a session user none of whose roles is granted
// the path (while rights are enforced) gets the fixed "Not permitted" reply.
bool TQVProcessor::Permitted(std::size_t index, const std::string& sessionUserId) {
  if (governance::AlwaysAllowed(kPaths[index])) return true;
  return pool_.Shared<governance::TRightsCache>().Permits(lease_, sessionUserId, index);
}

TQVProcessor::TQVProcessor(db::TAttachmentPool& pool, audit::IHeadJournal* journal, audit::TSealer* sealer)
    : pool_(pool), journal_(journal), sealer_(sealer), lease_(pool.Acquire()) {}

TQVProcessor::~TQVProcessor() = default;

std::string TQVProcessor::Dispatch(const std::string& path, const std::string& requestXml,
                                   const std::string& sessionUserId, const std::shared_ptr<TUser>& /*session*/,
                                   ISessionRegistry* server, const std::string& peerAddress) {
  if (path == "/") return xml::kNotAuthorized;
  const TEntry* entry = FindEntry(path);
  if (!entry) return {};

  for (int attempt = 0;; ++attempt) {
    std::optional<db::TTransaction> transaction;
    audit::TRecorder recorder(path, sessionUserId, peerAddress);
    std::string reply;
    std::vector<std::function<void()>> afterCommit;
    try {
      Begin(transaction, entry->Access == TAccess::Read);
      if (!Permitted(static_cast<std::size_t>(entry - kDispatch), sessionUserId)) {
        RollBackQuietly(transaction);
        return xml::kNotPermitted;
      }
      ops::TContext ctx{requestXml, sessionUserId, server, peerAddress, pool_, &*transaction, nullptr};
      ctx.ReleaseDatabase = [&] {
        if (transaction->Active()) transaction->Rollback();
        lease_.Release();
      };
      ctx.Audit = &recorder;
      ctx.Journal = journal_;
      reply = entry->Operation(ctx);
      // The entries go into the same transaction as the change they record.
      if (transaction->Active() && auditTrail_) recorder.Append(*transaction);
      afterCommit = std::move(ctx.AfterCommit);
    } catch (const db::TDbError& e) {
      if (e.IsConnectionLost()) Abandon();
      if (e.IsUniqueViolation() && attempt < entry->Retries && !e.IsConnectionLost()) continue;  // rolled back by ~TTransaction
      RollBackQuietly(transaction);
      if (entry->Failure == Unhandled) throw;
      return entry->Failure == Empty ? std::string() : xml::MessageFailure(entry->Root, FailureText(e, journal_));
    } catch (const std::exception& e) {
      RollBackQuietly(transaction);
      if (entry->Failure == Unhandled) throw;
      return entry->Failure == Empty ? std::string() : xml::MessageFailure(entry->Root, FailureText(e, journal_));
    }
    // The operation completed: its changes take effect together. A refused commit leaves Dispatch.
    try {
      if (transaction->Active()) transaction->Commit();
    } catch (const db::TDbError& e) {
      if (e.IsConnectionLost()) Abandon();
      // A full disk refuses the commit like the operation itself: nothing of it stands.
      if (!e.IsOutOfSpace() || entry->Failure == Unhandled) throw;
      RollBackQuietly(transaction);
      return entry->Failure == Empty ? std::string() : xml::MessageFailure(entry->Root, FailureText(e, journal_));
    }
    for (const auto& action : afterCommit) action();
    if (auditTrail_ && !recorder.Entries().empty()) Chain();
    return reply;
  }
}

// The request's entries are committed; the sealer chains them, or, where there is none, this
// request does before it answers. The change stands either way: entries not chained now are
// chained by the next round or reader.
void TQVProcessor::Chain() {
  if (sealer_) {
    sealer_->Notify();
    return;
  }
  try {
    audit::SealPending(*lease_);
  } catch (const std::exception& e) {
    if (journal_) journal_->Note(std::string("Audit entries not chained yet: ") + e.what());
  }
}

// An attachment kept from an earlier request may have been cut off since (the database server
// restarted, an administrator ended it): the request then starts over on a fresh attachment, and
// the idle ones, which most likely share its fate, are dropped.
void TQVProcessor::Begin(std::optional<db::TTransaction>& transaction, bool readOnly) {
  try {
    transaction.emplace(*lease_, readOnly);
  } catch (const db::TDbError& e) {
    if (!e.IsConnectionLost()) throw;
    Abandon();
    lease_.Release();
    lease_ = pool_.Acquire();
    transaction.emplace(*lease_, readOnly);
  }
}

void TQVProcessor::Abandon() {
  lease_.MarkBroken();
  pool_.DropIdle();
}

// After a failure the transaction is rolled back; where even that fails, the attachment is in no
// state to serve another request and is dropped instead of kept.
void TQVProcessor::RollBackQuietly(std::optional<db::TTransaction>& transaction) {
  if (!transaction || !transaction->Active()) return;
  try {
    transaction->Rollback();
  } catch (const std::exception&) {
    lease_.MarkBroken();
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
