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
#include "processor/audit/ChainKey.h"
#include "processor/db/DbError.h"
#include "processor/db/Transaction.h"
#include "processor/governance/PeriodLock.h"
#include "processor/governance/Refusal.h"
#include "processor/governance/RightsCache.h"
#include "processor/ops/Operations.h"
#include "processor/xml/ReplyDocument.h"
#include "processor/xml/RequestDocument.h"

namespace qv {
namespace {

// How an operation's failure becomes its reply.
enum class TFailure {
  Empty,      // the empty text
  Message,    // <root><isSuccess>0</isSuccess><error>message</error></root>
  Unhandled,  // the failure leaves Dispatch; the request intake answers 500
};

// Reads run in read-only snapshot transactions: they never wait for a disk write when they start
// or end. Everything that may write runs in a read-write transaction: a snapshot, or (WriteInTurn)
// a read-committed one for an operation that must take rows other writers hold, one after another
// as they end (the period lock's setter, PeriodLock.h).
enum class TAccess { Read, Write, WriteInTurn };

// Who may run an operation while operation rights are off (with rights on, the rights decide).
enum class TRightsOff {
  Everyone,
  Administrators,  // holders of the Administrator role only; anyone else gets "Not permitted"
};

struct TEntry {
  std::string_view Path;
  ops::TOperation Operation;
  TAccess Access;
  TFailure Failure;
  const char* Root = nullptr;  // root of the message failure reply
  int Retries = 0;             // runs again in a new transaction when a unique key refused a row
  TRightsOff RightsOff = TRightsOff::Everyone;
};

using enum TAccess;
using enum TFailure;
using enum TRightsOff;

// How often a writer that found the period lock changed under it runs again (PeriodLock.h).
constexpr int kPeriodBusyRetries = 16;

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
    {"/GetAuditTrail", ops::GetAuditTrail, Read, Message, "GetAuditTrailReply", 0, Administrators},
    {"/CheckBooks", ops::CheckBooks, Read, Message, "CheckBooksReply", 0, Administrators},
    {"/SetUserEnabled", ops::SetUserEnabled, Write, Message, "SetUserEnabledReply", 0, Administrators},
    {"/ResetUserPassword", ops::ResetUserPassword, Write, Message, "ResetUserPasswordReply", 0, Administrators},
    {"/GetPeriodLock", ops::GetPeriodLock, Read, Message, "GetPeriodLockReply"},
    {"/SetPeriodLock", ops::SetPeriodLock, WriteInTurn, Message, "SetPeriodLockReply", 0, Administrators},
    {"/GetRoleRights", ops::GetRoleRights, Read, Message, "GetRoleRightsReply"},
    {"/UpdateRoleRights", ops::UpdateRoleRights, Write, Message, "UpdateRoleRightsReply", 0, Administrators},
    {"/RebuildTotals", ops::RebuildTotals, Write, Message, "RebuildTotalsReply", 0, Administrators},
    {"/Logout", ops::Logout, Read, Message, "LogoutReply"},  // ends the caller's session
    {"/AcknowledgeAuditFinding", ops::AcknowledgeAuditFinding, Write, Message, "AcknowledgeAuditFindingReply", 0, Administrators},
};

void StartTransaction(std::optional<db::TTransaction>& transaction, db::TAttachment& attachment, TAccess access) {
  switch (access) {
    case Read: transaction.emplace(attachment, true); break;
    case Write: transaction.emplace(attachment, false); break;
    case WriteInTurn: transaction.emplace(attachment, db::TWriteCommitted{}); break;
  }
}

// What a refused request aimed at, for the audit trail: its "userid" (the operations on users
// name one), or nothing.
std::string RequestTarget(const std::string& requestXml) {
  try {
    xml::TRequestDocument doc(requestXml);
    return xml::ReadOptional(doc.Root(), "userid").value_or("");
  } catch (const std::exception&) {
    return {};
  }
}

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
// the path (while rights are enforced), or who does not hold the Administrator role for an
// administrative operation (while they are not), gets the fixed "Not permitted" reply.
bool TQVProcessor::Permitted(std::size_t index, const std::string& sessionUserId) {
  if (governance::AlwaysAllowed(kPaths[index])) return true;
  return pool_.Shared<governance::TRightsCache>().Permits(lease_, sessionUserId, index,
                                                          kDispatch[index].RightsOff == Administrators);
}

TQVProcessor::TQVProcessor(db::TAttachmentPool& pool, audit::IHeadJournal* journal, audit::TSealer* sealer)
    : pool_(pool), journal_(journal), sealer_(sealer), lease_(pool.Acquire()) {}

TQVProcessor::~TQVProcessor() = default;

std::string TQVProcessor::Dispatch(const std::string& path, const std::string& requestXml,
                                   const std::string& sessionUserId, const std::shared_ptr<TUser>& session,
                                   ISessionRegistry* server, const std::string& peerAddress) {
  if (path == "/") return xml::kNotAuthorized;
  const TEntry* entry = FindEntry(path);
  if (!entry) return {};
  auto failure = [entry](const std::string& message) {
    return entry->Failure == Empty ? std::string() : xml::MessageFailure(entry->Root, message);
  };

  for (int attempt = 0;; ++attempt) {
    std::optional<db::TTransaction> transaction;
    audit::TRecorder recorder(path, sessionUserId, peerAddress);
    std::string reply;
    std::vector<std::function<void()>> afterCommit;
    try {
      Begin([&] { StartTransaction(transaction, *lease_, entry->Access); });
      if (!Permitted(static_cast<std::size_t>(entry - kDispatch), sessionUserId)) {
        throw governance::TNotPermitted("");
      }
      ops::TContext ctx{requestXml, sessionUserId, server, peerAddress, pool_, &*transaction, nullptr};
      ctx.ReleaseDatabase = [&] {
        if (transaction->Active()) transaction->Rollback();
        lease_.Release();
      };
      ctx.Audit = &recorder;
      ctx.Session = session;
      ctx.Journal = journal_;
      reply = entry->Operation(ctx);
      // The entries go into the same transaction as the change they record.
      if (transaction->Active() && auditTrail_) recorder.Append(*transaction);
      afterCommit = std::move(ctx.AfterCommit);
    } catch (const governance::TRefusal& refusal) {
      RollBackQuietly(transaction);
      RecordRefusal(path, sessionUserId, peerAddress, requestXml, refusal);
      return refusal.NotPermitted() ? std::string(xml::kNotPermitted) : failure(refusal.what());
    } catch (const governance::TPeriodBusy& e) {
      if (attempt < kPeriodBusyRetries) continue;  // rolled back by ~TTransaction
      RollBackQuietly(transaction);
      return failure(e.what());
    } catch (const db::TDbError& e) {
      if (e.IsConnectionLost()) Abandon();
      if (e.IsUniqueViolation() && attempt < entry->Retries && !e.IsConnectionLost()) continue;  // rolled back by ~TTransaction
      RollBackQuietly(transaction);
      if (entry->Failure == Unhandled) throw;
      return failure(FailureText(e, journal_));
    } catch (const std::exception& e) {
      RollBackQuietly(transaction);
      if (entry->Failure == Unhandled) throw;
      return failure(FailureText(e, journal_));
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

// A refusal changed nothing, and its transaction is rolled back: its entry (the caller, the
// operation, the user or role it aimed at, why it was refused) goes into the trail in a small
// transaction of its own. Where that fails the refusal is still answered; main.log says why.
void TQVProcessor::RecordRefusal(const std::string& path, const std::string& sessionUserId,
                                 const std::string& peerAddress, const std::string& requestXml,
                                 const governance::TRefusal& refusal) {
  if (!auditTrail_) return;
  try {
    const audit::TActor actor{sessionUserId, std::nullopt, peerAddress, path};
    const audit::TEntryText entry{"refusal", refusal.Target().empty() ? RequestTarget(requestXml) : refusal.Target(),
                                  audit::TChanges().Added("refused", refusal.what()).Xml()};
    std::optional<db::TTransaction> transaction;
    Begin([&] { transaction.emplace(*lease_); });
    audit::AppendEntries(*transaction, actor, std::span(&entry, 1));
    transaction->Commit();
    Chain();
  } catch (const std::exception& e) {
    if (journal_) journal_->Note(std::string("Refusal of ") + path + " not recorded in the audit trail: " + e.what());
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
    audit::SealPending(*lease_, &pool_.Shared<audit::TChainKey>());
  } catch (const std::exception& e) {
    if (journal_) journal_->Note(std::string("Audit entries not chained yet: ") + e.what());
  }
}

// An attachment kept from an earlier request may have been cut off since (the database server
// restarted, an administrator ended it): the request then starts over on a fresh attachment, and
// the idle ones, which most likely share its fate, are dropped. start begins the transaction on
// *lease_.
void TQVProcessor::Begin(const std::function<void()>& start) {
  try {
    start();
  } catch (const db::TDbError& e) {
    if (!e.IsConnectionLost()) throw;
    Abandon();
    lease_.Release();
    lease_ = pool_.Acquire();
    start();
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
