/*
 * Runs the audit comparison at Start, then on its own thread every interval_ until EndTimer sets
 * stopping_, and once more at Stop. Each look seals pending entries, compares the chain with
 * TAuditHeadLog's trusted head and, when writing, hands the current head to WriteHead, which
 * decides whether it is written.
 */
#include "service/AuditWatch.h"

#include "platform/EventLog.h"
#include "processor/audit/AuditChain.h"
#include "processor/audit/ChainKey.h"
#include "processor/db/Transaction.h"

namespace qv {

TAuditWatch::TAuditWatch(TAuditHeadLog& log, std::shared_ptr<db::TAttachmentPool> pool, std::chrono::seconds interval)
    : log_(log), pool_(std::move(pool)), interval_(interval) {}

TAuditWatch::~TAuditWatch() { EndTimer(); }

void TAuditWatch::Start() {
  // The look at activation only compares and writes no head.
  Look(false);
  timer_ = std::thread([this] { Run(); });
}

void TAuditWatch::Stop() {
  EndTimer();
  // The final look comes after the join, so it never runs alongside a timer look.
  Look(true);
}

void TAuditWatch::EndTimer() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (timer_.joinable()) timer_.join();
}

void TAuditWatch::Run() {
  std::unique_lock<std::mutex> hold(lock_);
  // wait_for returns false on timeout, which triggers a look, and true once stopping_ is set. The
  // lock is released during Look so EndTimer can set stopping_ meanwhile.
  while (!wake_.wait_for(hold, interval_, [this] { return stopping_; })) {
    hold.unlock();
    Look(true);
    hold.lock();
  }
}

void TAuditWatch::Look(bool write) {
  try {
    db::TLease lease = pool_->Acquire();
    try {
      // Entries committed but not chained yet (the last run's, too, and changes made meanwhile
      // around the service).
      audit::SealPending(*lease, &pool_->Shared<audit::TChainKey>());
    } catch (const std::exception& e) {
      // A sealing failure is only noted, and the comparison still runs.
      log_.Note(std::string("Audit entries not chained yet: ") + e.what());
    }
    db::TTransaction tr(*lease, true);
    if (const auto trusted = log_.TrustedHead()) {
      if (const auto problem = audit::CompareHead(tr, *trusted)) {
        const std::string warning = "Audit trail warning: the chain no longer holds the head main.log names (" + *problem + ")";
        log_.Note(warning);
        WriteEvent(EventType::Warning, 0, 2, warning);
        log_.Distrust(*problem);
      }
    }
    if (write) log_.WriteHead(audit::ReadHead(tr), false);
  } catch (const std::exception& e) {
    log_.Note(std::string("Audit chain head not read: ") + e.what());
  }
}

}  // namespace qv
